// CommandLine.cpp: the front end's command line on top of CLI11 (see Commands.h).
//
// The only source of the program that includes the parser. Help comes in three
// spellings that print the same text: "ostrel help", "ostrel help COMMAND" and
// "ostrel COMMAND --help". A command line that cannot be used gets the parser's message
// and the exit status 2.
//
// What it does not do: know any command; each declares itself through CommandSpec.
#include "Commands.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <new>

#include "Session.h"

namespace Tool {

namespace {

// Builds the program's command line on CLI11 and runs the chosen command. Add creates a
// subcommand, and the CommandSpec it returns ties options to the caller's variables; Register
// stores what to run, and Run parses, fills those variables and dispatches. The variables must
// therefore outlive the parse. The header knows the parser's subcommand only as an untyped
// pointer, which is turned back into its real type here.
CLI::App& AppOf(void* command) {
    return *static_cast<CLI::App*>(command);
}

} // namespace

CommandSpec& CommandSpec::Arguments(const char* name, std::vector<std::string>& values, const char* help,
                                    bool required) {
    CLI::Option* option = AppOf(m_command).add_option(name, values, help);
    if (required) {
        option->required();
    }
    return *this;
}

CommandSpec& CommandSpec::Text(const char* names, std::string& value, const char* valueName,
                               const char* help) {
    AppOf(m_command).add_option(names, value, help)->option_text(valueName);
    return *this;
}

// Repeated uses add up: --root a --root b collects both, while in --root a b the option takes only
// a.
CommandSpec& CommandSpec::Texts(const char* names, std::vector<std::string>& values, const char* valueName,
                                const char* help, bool required) {
    // One value per use: what follows belongs to the command.
    CLI::Option* option =
        AppOf(m_command).add_option(names, values, help)->option_text(valueName)->allow_extra_args(false);
    if (required) {
        option->required();
    }
    return *this;
}

// Since the check refuses negative input, a caller can preset a negative value to tell "not given"
// from 0, as TreeOptions does.
CommandSpec& CommandSpec::Amount(const char* names, double& value, const char* valueName, const char* help) {
    AppOf(m_command).add_option(names, value, help)->option_text(valueName)->check(CLI::NonNegativeNumber);
    return *this;
}

// 0 is refused on the command line, so a preset 0 can mean "not given", as in CheckOptions.
CommandSpec& CommandSpec::Count(const char* names, unsigned& value, const char* valueName, const char* help) {
    AppOf(m_command).add_option(names, value, help)->option_text(valueName)->check(CLI::PositiveNumber);
    return *this;
}

CommandSpec& CommandSpec::Flag(const char* names, bool& value, const char* help) {
    AppOf(m_command).add_flag(names, value, help);
    return *this;
}

CommandSpec& CommandSpec::Footer(const char* text) {
    AppOf(m_command).footer(text);
    return *this;
}

// Defined here so that the header needs no CLI11 types. help stays null until Run adds that
// subcommand.
struct CommandLine::Parser {
    CLI::App program;
    CLI::App* help = nullptr;
    std::string helpTopic;

    Parser(const char* description) : program(description, "ostrel") {}

    // The formatter directly: App::help shows the chosen subcommand's help instead.
    std::string HelpOf(CLI::App* app) {
        // The usage line of a subcommand needs the program's name in front, as in "ostrel check";
        // the program itself shows just "ostrel".
        const std::string usage =
            app == &program ? app->get_name() : program.get_name() + " " + app->get_name();
        return program.get_formatter()->make_help(app, usage, CLI::AppFormatMode::Normal);
    }
};

CommandLine::CommandLine(const char* description, const std::string& version, const char* footer)
    : m_parser(std::make_unique<Parser>(description)) {
    CLI::App& program = m_parser->program;
    program.set_version_flag("--version", version);
    // The minimum of 0 lets a bare "ostrel" pass the parse and reach the end of Run, which prints
    // the help.
    program.require_subcommand(0, 1);
    program.footer(footer);
}

// Defaulted here, where Parser is complete; unique_ptr cannot delete it from the header's forward
// declaration.
CommandLine::~CommandLine() = default;

CommandSpec CommandLine::Add(const char* name, const char* description) {
    return CommandSpec(m_parser->program.add_subcommand(name, description));
}

// The name must be one that was given to Add: Run looks it up in the parser, and CLI11 throws for
// an unknown subcommand.
void CommandLine::Register(Command command) {
    m_commands.push_back(std::move(command));
}

int CommandLine::Run(int argc, char** argv, const std::function<void()>& prepare) {
    Parser& parser = *m_parser;
    CLI::App& program = parser.program;
    // Added at this point, help comes after the commands declared earlier. A second Run on the
    // same object would add the name again, which CLI11 rejects.
    parser.help = program.add_subcommand("help", "Show the help of the program or of one command");
    parser.help->add_option("COMMAND", parser.helpTopic, "The command to explain");
    try {
        // CLI11 reports help and version requests as exceptions derived from ParseError, so their
        // handlers must come first; otherwise they would end with the usage status.
        program.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return program.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return program.exit(e);
    } catch (const CLI::ParseError& e) {
        program.exit(e);
        return kExitUsage;
    }

    if (parser.help->parsed()) {
        if (parser.helpTopic.empty()) {
            std::fputs(parser.HelpOf(&program).c_str(), stdout);
            return kExitSuccess;
        }
        // Searching the registered commands lets a mistyped topic end in a message, where
        // get_subcommand would throw.
        for (const Command& command : m_commands) {
            if (command.name == parser.helpTopic) {
                std::fputs(parser.HelpOf(program.get_subcommand(command.name)).c_str(), stdout);
                return kExitSuccess;
            }
        }
        ToolMessage("no command \"" + parser.helpTopic + "\"; see \"ostrel help\"");
        return kExitUsage;
    }

    for (const Command& command : m_commands) {
        if (!program.get_subcommand(command.name)->parsed()) {
            continue;
        }
        // Reached only for a chosen command, so help, version and usage errors do without the
        // preparation.
        prepare();
        try {
            // An exception from the command ends as a message and the failure status, distinct
            // from the status for a wrong command line.
            return command.run();
        } catch (const std::bad_alloc&) {
            ToolMessage("out of memory");
        } catch (const std::exception& e) {
            ToolMessage(e.what());
        }
        return kExitFailure;
    }
    // No subcommand was given. The help goes to standard error because this counts as wrong usage,
    // unlike "ostrel help".
    std::fputs(parser.HelpOf(&program).c_str(), stderr);
    return kExitUsage;
}

} // namespace Tool
