// ostrel: the command-line front end of the configuration library.
//
//   ostrel COMMAND [options] [arguments]
//   ostrel help [COMMAND]      ostrel COMMAND --help      ostrel --version
//
// One program with a subcommand per job (see Commands.h): run and save for
// configuration scripts, attrib, check, graph and map for attribute-file trees. Every
// command that runs scripts takes the limits for files from strangers (--timeout,
// --max-memory). Exit status 0 on success, 1 when the work failed, 2 for a command
// line that cannot be used. Program output goes to standard output; messages, progress
// and timing to standard error, after standard output is flushed.
//
// What it does not do: this file only assembles the program; the command line lives in
// CommandLine.cpp and each command in a file of its own.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "Lua/lua.h"
#include "Platform/Diag.h"
#include "Session.h"

namespace {

// Fatal diagnostics end the program at once: what was printed so far gets out first.
void FlushThenReportFatal(const char* file, int line, const char* message) {
    Tool::FlushOutput();
    std::fprintf(stderr, "FATAL %s:%d: %s\n", file, line, message);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv) {
    Tool::CommandLine program(
        "Runs configuration scripts and checks attribute-file trees with the Ostrel library.",
        std::string("ostrel " OSTREL_VERSION ", ") + LUA_VERSION,
        "Run \"ostrel COMMAND --help\" for the options of a command.\n"
        "Exit status: 0 success, 1 the work failed, 2 a wrong command line.");
    for (auto add : {Tool::AddRunCommand, Tool::AddSaveCommand, Tool::AddAttribCommand, Tool::AddCheckCommand,
                     Tool::AddGraphCommand, Tool::AddMapCommand}) {
        program.Register(add(program));
    }
    return program.Run(argc, argv, [] {
        DiagSetFatalHandler(FlushThenReportFatal);
        Tool::CatchInterrupts();
    });
}
