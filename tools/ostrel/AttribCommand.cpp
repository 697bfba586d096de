// AttribCommand.cpp: `ostrel attrib', attribute files loaded and their tables shown.
//
//   ostrel attrib --root DIR [--root DIR]... NAME... [--json] [--trust] [limits]
//
// Loads each named file with LuaGameData::Loader into one state (so a file that
// several names build on is read once) and prints its resolved table, as the loader
// keeps it, and its metadata, both as saved text with the keys sorted; then the CRC-32
// of every file read, in the order read. A file that fails prints its chain of files
// and lines on standard error and makes the exit status 1; the other names are still
// shown. With --json the same as one JSON document.
//
// What it does not do: check a whole tree (ostrel check) or draw it (ostrel graph).
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AttribTree.h"
#include "Commands.h"
#include "Lua/lua.h"
#include "Ostrel/OstrelSave.h"
#include "Platform/DataStream.h"
#include "Session.h"

namespace Tool {

namespace {

struct AttribOptions {
    TreeOptions tree;
    std::vector<std::string> names;
    bool json = false;
};

// "LABEL =  \n{\n" and the entries of the table held by the global `global', in the
// writer's own layout; "LABEL = nil\n" when there is no such table.
std::string TableAsText(Ostrel& config, const char* label, const std::string& global) {
    MemoryStream stream;
    stream.Open(0, STREAM_MODE_WRITE);
    if (!OstrelSave::WriteLuaTableContents(config, global.c_str(), true, true, stream)) {
        return std::string(label) + " = nil\n";
    }
    return std::string(label) + " =  \n{\n" + std::string(stream.GetBuffer(), stream.GetLen()) + "}\n";
}

nlohmann::json GlobalAsJson(Ostrel& config, const std::string& global) {
    lua_State* L = config.GetState();
    lua_pushlstring(L, global.data(), global.size());
    lua_rawget(L, LUA_GLOBALSINDEX);
    nlohmann::json value = ValueToJson(L);
    lua_pop(L, 1);
    return value;
}

int RunAttrib(const AttribOptions& options) {
    std::vector<std::string> searchRoots;
    if (!OpenTree(options.tree, searchRoots)) {
        return kExitFailure;
    }
    LimitPool(InterpreterPool(), options.tree.Effective());
    AttribSession session(searchRoots, options.tree.trust, InterpreterPool());
    Ostrel& config = session.Config();

    bool allLoaded = true;
    nlohmann::json files = nlohmann::json::array();
    for (const std::string& name : options.names) {
        std::string error;
        const bool loaded = session.Load(name, options.tree.Effective(), error);
        error = NameFilesInMessage(error, options.tree.roots);
        allLoaded = allLoaded && loaded;
        if (options.json) {
            nlohmann::json entry{{"name", name}, {"ok", loaded}};
            if (loaded) {
                entry["GameData"] = GlobalAsJson(config, name);
                entry["MetaData"] = GlobalAsJson(config, name + "_meta");
            } else {
                entry["error"] = error;
            }
            files.push_back(entry);
            continue;
        }
        if (!loaded) {
            Message(error);
            continue;
        }
        const std::string text = "-- " + name + "\n" + TableAsText(config, "GameData", name) +
                                 TableAsText(config, "MetaData", name + "_meta");
        std::fputs(text.c_str(), stdout);
    }
    const unsigned long crc = session.Loader().GetCRC();
    if (options.json) {
        PrintJson(nlohmann::json{{"files", files}, {"crc", crc}});
    } else {
        std::printf("-- CRC-32 of the files read: 0x%08lx\n", crc);
        FlushOutput();
    }
    return allLoaded ? kExitSuccess : kExitFailure;
}

} // namespace

Command AddAttribCommand(CommandLine& program) {
    auto options = std::make_shared<AttribOptions>();
    CommandSpec command =
        program.Add("attrib", "Load attribute files and show their resolved tables and CRC");
    AddTreeOptions(command, options->tree);
    command.Arguments("NAME", options->names, "Files to load, named below the root (units/scout.lua)", true)
        .Flag("--json", options->json, "Write the tables, failures and CRC as JSON")
        .Footer("A file that fails shows its chain of files and lines on standard error.\n"
                "Exit status: 0 when every file loaded, 1 when one failed, 2 for a wrong command line.");
    return Command{"attrib", [options] { return RunAttrib(*options); }};
}

} // namespace Tool
