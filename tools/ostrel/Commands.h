// Commands.h: the subcommands of the ostrel front end and how they declare their
// command lines.
//
// Each Add...Command function declares one subcommand with its options on a
// CommandLine and returns what runs it once that subcommand was chosen; the runner
// returns the exit status. CommandLine is a small front of the argument parser
// (CLI11), which only CommandLine.cpp includes: the parser is large, and one source
// that compiles it keeps the program's build short. main.cpp holds the program itself.
#ifndef OSTREL_TOOL_COMMANDS_H
#define OSTREL_TOOL_COMMANDS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tool {

class CommandLine;

// One subcommand's declaration: options are added in the order they show in its help.
// Names are as the parser writes them ("-o,--output", "--json"); valueName is what the
// help shows for the value. Options given more than once collect every value, one per
// use.
class CommandSpec {
public:
    // Arguments that are not options; required ones must appear at least once.
    CommandSpec& Arguments(const char* name, std::vector<std::string>& values, const char* help,
                           bool required);
    CommandSpec& Text(const char* names, std::string& value, const char* valueName, const char* help);
    CommandSpec& Texts(const char* names, std::vector<std::string>& values, const char* valueName,
                       const char* help, bool required = false);
    // A number of 0 or more.
    CommandSpec& Amount(const char* names, double& value, const char* valueName, const char* help);
    // A whole number of 1 or more.
    CommandSpec& Count(const char* names, unsigned& value, const char* valueName, const char* help);
    CommandSpec& Flag(const char* names, bool& value, const char* help);
    // Text shown after the options in the help.
    CommandSpec& Footer(const char* text);

private:
    friend class CommandLine;
    explicit CommandSpec(void* command) : m_command(command) {}
    void* m_command; // the parser's subcommand
};

struct Command {
    std::string name;
    std::function<int()> run;
};

// The program's command line: subcommands, help, version, parsing and dispatch.
class CommandLine {
public:
    CommandLine(const char* description, const std::string& version, const char* footer);
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    CommandSpec Add(const char* name, const char* description);
    void Register(Command command);

    // Parses, then runs the chosen command (or help); returns the exit status.
    // Before a command runs, prepare is called.
    int Run(int argc, char** argv, const std::function<void()>& prepare);

private:
    struct Parser;
    std::unique_ptr<Parser> m_parser;
    std::vector<Command> m_commands;
};

Command AddRunCommand(CommandLine& program);
Command AddSaveCommand(CommandLine& program);
Command AddAttribCommand(CommandLine& program);
Command AddCheckCommand(CommandLine& program);
Command AddGraphCommand(CommandLine& program);
Command AddMapCommand(CommandLine& program);

} // namespace Tool

#endif
