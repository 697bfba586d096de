// MapCommand.cpp: `ostrel map', the directory mapper's table for folders.
//
//   ostrel map DIR... [--json]
//
// Adds each folder to one LuaGameData::DirMapper, in order, and prints its table: for
// every attribute file (.lua, .nil) the lower-cased path below the folder it was found
// in, and the full path it maps to. A name found in two folders keeps the first. With
// --json the table is one JSON object.
//
// What it does not do: run any file, or look names up (a host's Mapper call does).
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AttribTree.h"
#include "Commands.h"
#include "Session.h"
#include "Platform/VirtualFiles.h"

namespace Tool {

namespace {

struct MapOptions {
    std::vector<std::string> folders;
    bool json = false;
};

int RunMap(const MapOptions& options) {
    LuaGameData::DirMapper mapper;
    for (const std::string& folder : options.folders) {
        if (VirtualFiles::GetFileType(folder.c_str()) != FILE_TYPE_FOLDER) {
            ToolMessage(folder + ": no such folder");
            return kExitFailure;
        }
        // With a "/" at its end every full path of the folder uses "/" as well.
        const std::string directory = folder.back() == '/' || folder.back() == '\\' ? folder : folder + "/";
        mapper.AddDirectoryToMap(directory.c_str());
    }
    if (options.json) {
        nlohmann::json table = nlohmann::json::object();
        for (auto entry = mapper.Begin(); entry != mapper.End(); ++entry) {
            table[entry->first] = entry->second;
        }
        PrintJson(table);
        return kExitSuccess;
    }
    size_t width = 0;
    for (auto entry = mapper.Begin(); entry != mapper.End(); ++entry) {
        width = std::max(width, entry->first.size());
    }
    for (auto entry = mapper.Begin(); entry != mapper.End(); ++entry) {
        std::printf("%-*s  %s\n", static_cast<int>(width), entry->first.c_str(), entry->second.c_str());
    }
    FlushOutput();
    return kExitSuccess;
}

} // namespace

Command AddMapCommand(CommandLine& program) {
    auto options = std::make_shared<MapOptions>();
    CommandSpec command =
        program.Add("map", "Print the directory mapper's table for folders of attribute files");
    command.Arguments("DIR", options->folders, "Folders, in order; a name found in two keeps the first", true)
        .Flag("--json", options->json, "Write the table as one JSON object");
    return Command{"map", [options] { return RunMap(*options); }};
}

} // namespace Tool
