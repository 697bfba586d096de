// ostrel: the command-line front end of the configuration library.
//
//   ostrel [options] PATH...
//
// Each PATH is a Lua script or a folder; a folder stands for every *.lua file directly
// in it (not in its sub-folders), in the sorted order of their names. Every script runs
// in a configuration state of its own, named after the script's path, with the standard
// libraries (io, string, table, math, debug) registered next to the base library that
// every state has. Script output (print) goes to standard output; script errors (the
// alert callback) go to standard error as "error: PATH: message".
//
// Options:
//   -e NAME   after each script, print the value of the global NAME as "NAME = value",
//             read with the library's typed accessors; NAME may be a dotted path into
//             tables (unit.weapons.1.damage). May be given more than once.
//   --help    print this text and exit.
//   --        end of options.
//
// Exit status: 0 when every script ran, 1 when one failed or could not be read, 2 for a
// wrong command line.
//
// What it does not do: it offers no interactive mode, passes no arguments to scripts,
// does not descend into sub-folders and saves nothing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "Ostrel/Ostrel.h"

namespace {

namespace fs = std::filesystem;

const char* const kProgramName = "ostrel";
const char* const kScriptExtension = ".lua";

void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: %s [options] PATH...\n"
                 "Runs each Lua script, or every *.lua file of each folder (sorted, not recursive),\n"
                 "in a configuration state of its own with the standard libraries.\n"
                 "  -e NAME   after each script, print the global NAME (a.b.c reads into tables)\n"
                 "  --help    print this text\n"
                 "  --        end of options\n"
                 "Exit status 1 when a script fails, 2 for a wrong command line.\n",
                 kProgramName);
}

void ReportError(const std::string& path, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s: %s\n", path.c_str(), message.c_str());
    std::fflush(stderr);
}

struct CommandLine {
    std::vector<std::string> paths;
    std::vector<std::string> namesToPrint;
    bool showHelp = false;
};

// False, after a message, for a command line that cannot be used.
bool ParseCommandLine(int argc, char** argv, CommandLine& commandLine) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded || argument.empty() || argument[0] != '-') {
            commandLine.paths.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--help" || argument == "-h") {
            commandLine.showHelp = true;
        } else if (argument == "-e") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr, "%s: -e needs a name\n", kProgramName);
                return false;
            }
            commandLine.namesToPrint.push_back(argv[++i]);
        } else {
            std::fprintf(stderr, "%s: unknown option %s\n", kProgramName, argument.c_str());
            return false;
        }
    }
    if (!commandLine.showHelp && commandLine.paths.empty()) {
        std::fprintf(stderr, "%s: no script or folder given\n", kProgramName);
        return false;
    }
    return true;
}

// The scripts a PATH stands for, appended to scripts; false after a message when the
// path names neither a file nor a readable folder.
bool CollectScripts(const std::string& path, std::vector<std::string>& scripts) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) {
        ReportError(path, "no such file or folder");
        return false;
    }
    if (!fs::is_directory(status)) {
        scripts.push_back(path);
        return true;
    }
    std::vector<std::string> found;
    for (fs::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code typeError;
        if (entry->path().extension() == kScriptExtension && entry->is_regular_file(typeError)) {
            found.push_back(entry->path().string());
        }
    }
    if (error) {
        ReportError(path, "cannot list the folder: " + error.message());
        return false;
    }
    std::sort(found.begin(), found.end());
    scripts.insert(scripts.end(), found.begin(), found.end());
    return true;
}

bool ReadText(const std::string& path, std::string& text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

std::string QuoteString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\n':
            quoted += "\\n";
            break;
        default:
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string FormatNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.14g", value);
    return text;
}

// The value under name in the current table, as text for "NAME = value".
std::string DescribeValue(Ostrel& config, const char* name) {
    double number = 0;
    std::string text;
    bool boolean = false;
    switch (config.GetType(name)) {
    case Ostrel::LUATYPE_NIL:
        return "nil";
    case Ostrel::LUATYPE_BOOLEAN:
        return config.GetBoolean(name, boolean) ? (boolean ? "true" : "false") : "nil";
    case Ostrel::LUATYPE_NUMBER:
        return config.GetNumber(name, number) ? FormatNumber(number) : "nil";
    case Ostrel::LUATYPE_STRING:
        return config.GetString(name, text) ? QuoteString(text) : "nil";
    case Ostrel::LUATYPE_TABLE:
        return "table";
    case Ostrel::LUATYPE_FUNCTION:
        return "function";
    case Ostrel::LUATYPE_USERDATA:
        return "userdata";
    case Ostrel::LUATYPE_BOUNDVAR:
        // A bound variable reads through its getter, whose type GetType does not tell;
        // a getter that gives text of digits therefore shows as a number.
        if (config.GetNumber(name, number)) {
            return FormatNumber(number);
        }
        if (config.GetString(name, text)) {
            return QuoteString(text);
        }
        if (config.GetBoolean(name, boolean)) {
            return boolean ? "true" : "false";
        }
        return "bound variable";
    }
    return "nil";
}

// Reads a dotted path: each part but the last must name a table, which is entered
// without changing anything (PushTable of an existing table creates nothing).
std::string DescribePath(Ostrel& config, const std::string& path) {
    std::vector<std::string> parts;
    std::stringstream stream(path);
    for (std::string part; std::getline(stream, part, '.');) {
        parts.push_back(part);
    }
    if (parts.empty()) {
        parts.push_back(path);
    }
    std::string description = "nil";
    std::size_t entered = 0;
    while (entered + 1 < parts.size() && config.GetType(parts[entered].c_str()) == Ostrel::LUATYPE_TABLE) {
        config.PushTable(parts[entered].c_str());
        ++entered;
    }
    if (entered + 1 == parts.size()) {
        description = DescribeValue(config, parts.back().c_str());
    }
    for (; entered > 0; --entered) {
        config.PopTable();
    }
    return description;
}

const char* const kStandardLibraries[] = {Ostrel::STDLIB_IO, Ostrel::STDLIB_STRING, Ostrel::STDLIB_TABLE,
                                          Ostrel::STDLIB_MATH, Ostrel::STDLIB_DEBUG};

// Runs one script in a state of its own; true when it was read and ran without error.
bool RunScript(const std::string& path, const std::vector<std::string>& namesToPrint) {
    std::string text;
    if (!ReadText(path, text)) {
        ReportError(path, "cannot read the file");
        return false;
    }
    if (text.find('\0') != std::string::npos) {
        ReportError(path, "the file holds a zero byte; scripts are text");
        return false;
    }

    Ostrel config(path.c_str());
    config.SetOnPrint([](const char* output) { std::fputs(output, stdout); });
    config.SetOnAlert([&path](const char* message) { ReportError(path, message); });
    bool ok = true;
    for (const char* library : kStandardLibraries) {
        if (!config.RegisterLibrary(library)) {
            ReportError(path, std::string("the library ") + library + " is not available");
            ok = false;
        }
    }
    if (ok) {
        ok = config.RunString(text.c_str(), false);
    }
    for (const std::string& name : namesToPrint) {
        std::printf("%s = %s\n", name.c_str(), DescribePath(config, name).c_str());
    }
    std::fflush(stdout);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    CommandLine commandLine;
    if (!ParseCommandLine(argc, argv, commandLine)) {
        PrintUsage(stderr);
        return 2;
    }
    if (commandLine.showHelp) {
        PrintUsage(stdout);
        return 0;
    }

    bool allRan = true;
    std::vector<std::string> scripts;
    for (const std::string& path : commandLine.paths) {
        allRan = CollectScripts(path, scripts) && allRan;
    }
    for (const std::string& script : scripts) {
        try {
            allRan = RunScript(script, commandLine.namesToPrint) && allRan;
        } catch (const std::bad_alloc&) {
            ReportError(script, "out of memory");
            allRan = false;
        }
    }
    return allRan ? 0 : 1;
}
