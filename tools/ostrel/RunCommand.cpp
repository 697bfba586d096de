// RunCommand.cpp: `ostrel run', configuration scripts run in one state.
//
//   ostrel run FILE... [--set NAME=VALUE]... [--get PATH]...
//
// The files run in order in one configuration state (defaults first, overrides after),
// each as a chunk named after its file, so messages read FILE:LINE. Imports are read
// from files through the file service. Then every --set is applied, and every --get
// prints its value. The first failing file ends the run with status 1.
//
// What it does not do: save the state (ostrel save) or load attribute files (ostrel
// attrib).
#include <string>
#include <vector>

#include "Commands.h"
#include "Ostrel/OstrelSave.h"
#include "Platform/DataStream.h"
#include "Session.h"

namespace Tool {

namespace {

struct RunOptions {
    ScriptOptions scripts;
    std::vector<std::string> paths;
};

// "PATH = value" as saved text (tables whole, keys sorted, one tab per level), "PATH =
// nil" for nothing, and a comment for a value that saved text cannot hold.
std::string DescribeValue(Ostrel& config, const std::string& path) {
    const std::vector<std::string> parts = SplitPath(path);
    const size_t entered = EnterPath(config, parts, false);
    std::string text = path + " = nil\n";
    if (entered + 1 == parts.size()) {
        const std::string& name = parts.back();
        const Ostrel::LuaType type = config.GetType(name.c_str());
        MemoryStream stream;
        stream.Open(0, STREAM_MODE_WRITE);
        if (OstrelSave::SaveLuaVar(config, name.c_str(), true, true, stream)) {
            std::string saved(stream.GetBuffer(), stream.GetLen());
            // The entry is written as an assignment, "NAME = value", or for a name of
            // digits "getfenv()[NAME] = value"; the path takes the place of either.
            for (const std::string& key : {name + " = ", "getfenv()[" + name + "] = "}) {
                if (saved.compare(0, key.size(), key) == 0) {
                    saved.erase(0, key.size());
                    break;
                }
            }
            text = path + " = " + saved;
        } else if (type != Ostrel::LUATYPE_NIL) {
            text = "-- " + path + " holds a value that saved text cannot hold\n";
        }
    }
    LeavePath(config, entered);
    return text;
}

} // namespace

Command AddRunCommand(CommandLine& program) {
    auto options = std::make_shared<RunOptions>();
    CommandSpec command =
        program.Add("run", "Run configuration scripts in order in one state and print values from it");
    AddScriptOptions(command, options->scripts);
    command.Texts("--get", options->paths, "PATH", "Print the value at PATH (a.b.c) at the end");
    AddLimitOptions(command, options->scripts.limits);
    command.Footer("VALUE is true, false, nil, a number, \"quoted text\" or any other text.\n"
                   "Exit status: 0 when every script ran, 1 when one failed, 2 for a wrong command line.");
    return Command{"run", [options] {
                       ScriptState state(options->scripts.files.front().c_str());
                       if (!state.Run(options->scripts)) {
                           return kExitFailure;
                       }
                       for (const std::string& path : options->paths) {
                           const std::string text = DescribeValue(state.Config(), path);
                           std::fputs(text.c_str(), stdout);
                       }
                       FlushOutput();
                       return kExitSuccess;
                   }};
}

} // namespace Tool
