// StandaloneTest.cpp: ostrel-lua used the way a Lua 5.0 user uses `lua'.
//
// Each test starts the installed-in-the-build program with real arguments, standard
// input (piped or a pseudo-terminal) and environment, and checks what a user sees:
// standard output, the messages on standard error and the exit status.
#include <gtest/gtest.h>

#include <string>

#include "ProgramRunner.h"

namespace {

using ToolTest::ProgramResult;
using ToolTest::ProgramRun;
using ToolTest::RunProgram;
using ToolTest::RunUnderTerminal;
using ToolTest::ScratchFolder;

const std::string kLua = OSTREL_LUA_PROGRAM;

ProgramResult Lua(std::vector<std::string> arguments, const std::string& folder,
                  const std::string& input = "", std::map<std::string, std::string> env = {}) {
    ProgramRun run;
    run.arguments = {kLua};
    run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
    run.folder = folder;
    run.input = input;
    run.setEnv = std::move(env);
    run.unsetEnv = {"LUA_INIT", "LUA_PATH"};
    return RunProgram(run);
}

class StandaloneTest : public ::testing::Test {
protected:
    StandaloneTest() {
        scratch.Write("args.lua", "io.write(arg.n, ' [', arg[-1] or '', '] [', arg[0], ']')\n"
                                  "for i = 1, arg.n do io.write(' ', arg[i]) end\n"
                                  "io.write('\\n')\n");
        scratch.Write("fails.lua", "local function inner()\n"
                                   "  error('it broke')\n"
                                   "end\n"
                                   "inner()\n");
        scratch.Write("module.lua", "loaded_module = 'yes'\n");
        scratch.Write("bad_syntax.lua", "x = = 1\n");
    }

    ScratchFolder scratch;
};

TEST_F(StandaloneTest, OptionsRunInOrderAndTheScriptSeesArg) {
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        std::string out;
    };
    const Case cases[] = {
        // arg: script at 0, the program and options below it, n counts the script's own
        {{"args.lua"}, "", "0 [" + kLua + "] [args.lua]\n"},
        {{"args.lua", "one", "two"}, "", "2 [" + kLua + "] [args.lua] one two\n"},
        {{"-e", "x = 1", "args.lua", "-e"}, "", "1 [x = 1] [args.lua] -e\n"},
        {{"--", "args.lua", "--"}, "", "1 [--] [args.lua] --\n"},
        // -e statements run in order, before the script
        {{"-e", "io.write('a')", "-eio.write('b')", "-e", "print(arg)"}, "", "abnil\n"},
        // -l requires a package from the working folder
        {{"-l", "module", "-e", "print(loaded_module)"}, "", "yes\n"},
        // - runs standard input as a file, and options go on after it
        {{"-", "-e", "print('after')"}, "print('from stdin')\n", "from stdin\nafter\n"},
        // no arguments and no terminal: standard input runs as a chunk
        {{}, "print(1 + 2)\n", "3\n"},
        // -i with piped input still prompts, and "=expr" prints the value
        {{"-i"}, "x = 6 * 7\n=x\n", "> > 42\n> \n"},
    };
    for (const Case& c : cases) {
        const ProgramResult result = Lua(c.arguments, scratch.Path(), c.input);
        EXPECT_EQ(result.status, 0) << c.arguments.size() << " arguments: " << result.err;
        EXPECT_EQ(result.out, c.out) << result.err;
    }
}

TEST_F(StandaloneTest, ErrorsCarryTheProgramNameAndATraceback) {
    ProgramResult result = Lua({"fails.lua"}, scratch.Path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, kLua + ": fails.lua:2: it broke\n"
                                 "stack traceback:\n"
                                 "\t[C]: in function `error'\n"
                                 "\tfails.lua:2: in function `inner'\n"
                                 "\tfails.lua:4: in main chunk\n"
                                 "\t[C]: ?\n");

    // Compile errors have no traceback; the statements before the failure have run.
    result = Lua({"-e", "print('first')", "bad_syntax.lua", "ignored"}, scratch.Path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "first\n");
    EXPECT_EQ(result.err, kLua + ": bad_syntax.lua:1: unexpected symbol near `='\n");

    // A failing -e stops everything after it.
    result = Lua({"-e", "error('stop')", "-e", "print('never')"}, scratch.Path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind(kLua + ": <command line>:1: stop\nstack traceback:\n", 0), 0u) << result.err;

    result = Lua({"missing.lua"}, scratch.Path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind(kLua + ": cannot ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(" missing.lua"), std::string::npos) << result.err;

    result = Lua({"-"}, scratch.Path(), "error({})\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, kLua + ": (error with no message)\n");
}

TEST_F(StandaloneTest, LuaInitRunsFirstAsTextOrAsAFile) {
    scratch.Write("init.lua", "greeting = 'from the init file'\n");
    ProgramResult result =
        Lua({"-e", "print(greeting)"}, scratch.Path(), "", {{"LUA_INIT", "greeting = 'hi'"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "hi\n");

    result = Lua({"-e", "print(greeting)"}, scratch.Path(), "", {{"LUA_INIT", "@init.lua"}});
    EXPECT_EQ(result.out, "from the init file\n");

    // A failing LUA_INIT stops the program before its arguments.
    result = Lua({"-e", "print('never')"}, scratch.Path(), "", {{"LUA_INIT", "error('init failed')"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind(kLua + ": LUA_INIT:1: init failed\n", 0), 0u) << result.err;
}

TEST_F(StandaloneTest, UsageVersionAndHelp) {
    ProgramResult result = Lua({"-x"}, scratch.Path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("usage: " + kLua + " [options] [script [args]].\n", 0), 0u) << result.err;

    result = Lua({"-e"}, scratch.Path());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("usage: "), std::string::npos);

    // -v writes the version and the one line on what differs from stock Lua 5.0.
    result = Lua({"-v"}, scratch.Path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err.rfind("Lua 5.0", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("\nDiffers from stock Lua 5.0 by design:"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("os.exit"), std::string::npos);

    result = Lua({"--help"}, scratch.Path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("usage: ", 0), 0u);
    EXPECT_NE(result.out.find("\nDiffers from stock Lua 5.0 by design:"), std::string::npos);
}

TEST_F(StandaloneTest, PromptOnATerminal) {
    ProgramRun run;
    run.arguments = {kLua};
    run.folder = scratch.Path();
    run.unsetEnv = {"LUA_INIT"};
    // A statement over two lines, a value, an error that the session survives.
    run.input = "function twice(x)\nreturn 2 * x end\n=twice(21)\nerror('oops')\nprint('still here')\n";
    const ProgramResult result = RunUnderTerminal(run);
    EXPECT_EQ(result.status, 0);
    // The terminal echoes nothing: the screen is the banner, the prompts and the
    // output, with CR LF line ends.
    const std::string::size_type banner = result.out.find("Lua 5.0  ");
    ASSERT_EQ(banner, 0u) << result.out;
    const std::string screen = result.out.substr(banner);
    EXPECT_NE(screen.find("\r\n> >> > 42\r\n"), std::string::npos) << screen;
    // At the prompt Lua 5.0 names no program, but gives the traceback.
    EXPECT_NE(screen.find("\r\n> stdin:1: oops\r\nstack traceback:\r\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find(kLua + ": "), std::string::npos) << screen;
    EXPECT_NE(screen.find("\r\n> still here\r\n> \r\n"), std::string::npos) << screen;
}

} // namespace
