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
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "Commands.h"
#include "Session.h"

namespace Tool {

namespace {

struct RunOptions {
    std::vector<std::string> files;
    std::vector<std::string> settings;
    std::vector<std::string> paths;
    Limits limits;
};

// "PATH = value" for a value that is a boolean, number or string, "PATH = nil" for
// nothing, and a comment for what has no text.
std::string DescribeValue(Ostrel& config, const std::string& path) {
    const std::vector<std::string> parts = SplitPath(path);
    const size_t entered = EnterPath(config, parts, false);
    std::string text = path + " = nil\n";
    if (entered + 1 == parts.size()) {
        double number = 0;
        bool boolean = false;
        std::string string;
        const char* name = parts.back().c_str();
        switch (config.GetType(name)) {
        case Ostrel::LUATYPE_BOOLEAN:
            config.GetBoolean(name, boolean);
            text = path + " = " + (boolean ? "true" : "false") + "\n";
            break;
        case Ostrel::LUATYPE_NUMBER:
            config.GetNumber(name, number);
            text = path + " = " + std::to_string(number) + "\n";
            break;
        case Ostrel::LUATYPE_STRING:
            config.GetString(name, string);
            text = path + " = \"" + string + "\"\n";
            break;
        case Ostrel::LUATYPE_NIL:
            break;
        default:
            text = "-- " + path + " holds a value that has no text\n";
        }
    }
    LeavePath(config, entered);
    return text;
}

} // namespace

// Runs the files and the settings of a run or save command in state; false after a
// message when something failed.
bool RunConfiguration(ScriptState& state, const std::vector<std::string>& files,
                      const std::vector<std::string>& settings, const Limits& limits) {
    LimitPool(InterpreterPool(), limits);
    for (const std::string& file : files) {
        if (!state.RunFile(file, limits)) {
            return false;
        }
    }
    for (const std::string& setting : settings) {
        std::string error;
        if (!ApplySetting(state.Config(), setting, error)) {
            ToolMessage(error);
            return false;
        }
    }
    return true;
}

Command AddRunCommand(CLI::App& program) {
    auto options = std::make_shared<RunOptions>();
    CLI::App* command = program.add_subcommand(
        "run", "Run configuration scripts in order in one state and print values from it");
    command->add_option("FILE", options->files, "Scripts to run, in order")->required();
    command->add_option("--set", options->settings, "After the scripts, set NAME (a.b.c) to VALUE")
        ->option_text("NAME=VALUE");
    command->add_option("--get", options->paths, "Print the value at PATH (a.b.c) at the end")
        ->option_text("PATH");
    AddLimitOptions(*command, options->limits);
    command->footer("VALUE is true, false, nil, a number, \"quoted text\" or any other text.\n"
                    "Exit status: 0 when every script ran, 1 when one failed, 2 for a wrong command line.");
    return Command{command, [options] {
                       ScriptState state(options->files.front().c_str());
                       if (!RunConfiguration(state, options->files, options->settings, options->limits)) {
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
