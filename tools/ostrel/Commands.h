// Commands.h: the subcommands of the ostrel front end.
//
// Each Add...Command function adds one subcommand with its options to the program's
// command line and returns what runs it once that subcommand was chosen; the runner
// returns the exit status. main.cpp holds the program itself and the help command.
#ifndef OSTREL_TOOL_COMMANDS_H
#define OSTREL_TOOL_COMMANDS_H

#include <functional>

namespace CLI {
class App;
}

namespace Tool {

struct Command {
    CLI::App* app;
    std::function<int()> run;
};

Command AddRunCommand(CLI::App& program);
Command AddSaveCommand(CLI::App& program);
Command AddAttribCommand(CLI::App& program);
Command AddCheckCommand(CLI::App& program);
Command AddGraphCommand(CLI::App& program);
Command AddMapCommand(CLI::App& program);

} // namespace Tool

#endif
