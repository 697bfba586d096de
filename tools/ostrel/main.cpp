// ostrel: the command-line front end of the configuration library.
//
//   ostrel COMMAND [options] [arguments]
//   ostrel help [COMMAND]      ostrel COMMAND --help      ostrel --version
//
// One program with a subcommand per job (see Commands.h): run and save for
// configuration scripts, attrib, check, graph and map for attribute-file trees. Every
// command takes the limits for files from strangers (--timeout, --max-memory). Exit
// status 0 on success, 1 when the work failed, 2 for a command line that cannot be
// used. Program output goes to standard output; messages, progress and summaries of
// timing to standard error, after standard output is flushed.
//
// What it does not do: this file only parses the command line and dispatches; the
// commands live in their own files.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "Commands.h"
#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"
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
    CLI::App program("Runs configuration scripts and checks attribute-file trees with the Ostrel library.",
                     "ostrel");
    program.set_version_flag("--version", std::string("ostrel " OSTREL_VERSION ", ") + LUA_VERSION);
    program.require_subcommand(0, 1);
    program.footer("Run \"ostrel COMMAND --help\" for the options of a command.\n"
                   "Exit status: 0 success, 1 the work failed, 2 a wrong command line.");

    std::vector<Tool::Command> commands;
    commands.push_back(Tool::AddRunCommand(program));
    commands.push_back(Tool::AddSaveCommand(program));
    commands.push_back(Tool::AddAttribCommand(program));
    commands.push_back(Tool::AddCheckCommand(program));
    commands.push_back(Tool::AddGraphCommand(program));
    commands.push_back(Tool::AddMapCommand(program));

    std::string helpTopic;
    CLI::App* help = program.add_subcommand("help", "Show the help of the program or of one command");
    help->add_option("COMMAND", helpTopic, "The command to explain");

    try {
        program.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return program.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return program.exit(e);
    } catch (const CLI::ParseError& e) {
        program.exit(e);
        return Tool::kExitUsage;
    }

    // The formatter directly: App::help shows the chosen subcommand's help instead.
    const auto helpOf = [&program](CLI::App* app) {
        const std::string usage =
            app == &program ? app->get_name() : program.get_name() + " " + app->get_name();
        return program.get_formatter()->make_help(app, usage, CLI::AppFormatMode::Normal);
    };
    if (help->parsed()) {
        if (helpTopic.empty()) {
            std::fputs(helpOf(&program).c_str(), stdout);
            return Tool::kExitSuccess;
        }
        for (const Tool::Command& command : commands) {
            if (command.app->get_name() == helpTopic) {
                std::fputs(helpOf(command.app).c_str(), stdout);
                return Tool::kExitSuccess;
            }
        }
        Tool::ToolMessage("no command \"" + helpTopic + "\"; see \"ostrel help\"");
        return Tool::kExitUsage;
    }

    DiagSetFatalHandler(FlushThenReportFatal);
    Tool::CatchInterrupts();
    for (const Tool::Command& command : commands) {
        if (!command.app->parsed()) {
            continue;
        }
        try {
            return command.run();
        } catch (const std::bad_alloc&) {
            Tool::ToolMessage("out of memory");
        } catch (const std::exception& e) {
            Tool::ToolMessage(e.what());
        }
        return Tool::kExitFailure;
    }
    std::fputs(helpOf(&program).c_str(), stderr);
    return Tool::kExitUsage;
}
