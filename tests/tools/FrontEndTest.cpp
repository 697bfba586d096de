// FrontEndTest.cpp: the ostrel front end used as a user uses it.
//
// Commands run on the example files of the tree and on broken files written for the
// test; the checks are what a user sees: standard output, messages on standard error
// with FILE:LINE, exit statuses (0 done, 1 the work failed, 2 a wrong command line).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "ProgramRunner.h"

namespace {

using ToolTest::ProgramResult;
using ToolTest::ProgramRun;
using ToolTest::RunProgram;
using ToolTest::ScratchFolder;

// Starts the ostrel program with one command line after another and compares exit status, standard
// output and standard error with what a user should see. Ostrel() hands the arguments to
// ToolTest::RunOstrel, which waits for the program to end, so the checks look at a finished run.
// Tests that need their own scripts write them into a ScratchFolder first and run there, which
// keeps the names in messages short, as in broken.lua:2. Tests on the examples and the README
// start from the source tree held here.
const std::string kSourceDir = OSTREL_SOURCE_DIR;

// The default folder makes relative paths such as examples/config/unit.lua resolve; a test with a
// ScratchFolder must pass its Path(), or its scripts are not found.
ProgramResult Ostrel(const std::vector<std::string>& arguments, const std::string& folder = kSourceDir) {
    return ToolTest::RunOstrel(arguments, folder);
}

bool StartsWith(const std::string& text, const std::string& start) {
    // compare() looks at no more than start.size() characters, and a text shorter than start
    // simply compares unequal.
    return text.compare(0, start.size(), start) == 0;
}

TEST(FrontEndTest, HelpVersionAndWrongCommandLines) {
    ProgramResult result = Ostrel({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(StartsWith(result.out, "ostrel ")) << result.out;

    result = Ostrel({"help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("run"), std::string::npos);
    // Both ways of asking for a command's help must give the same text, so the two outputs are
    // compared with each other and only one is searched for an option.
    const ProgramResult viaHelp = Ostrel({"help", "run"});
    const ProgramResult viaOption = Ostrel({"run", "--help"});
    EXPECT_EQ(viaHelp.status, 0);
    EXPECT_EQ(viaOption.status, 0);
    EXPECT_EQ(viaHelp.out, viaOption.out);
    EXPECT_NE(viaHelp.out.find("--timeout"), std::string::npos);

    // Each entry is wrong in its own way: no command, an unknown command, a missing file, an
    // unknown option, help on an unknown command, and a timeout that is not a number. All must end
    // with 2, not 1, since no work was started.
    for (const std::vector<std::string>& wrong :
         std::vector<std::vector<std::string>>{{},
                                               {"frobnicate"},
                                               {"run"},
                                               {"run", "--no-such-option", "x.lua"},
                                               {"help", "frobnicate"},
                                               {"run", "--timeout", "soon", "x.lua"}}) {
        result = Ostrel(wrong);
        EXPECT_EQ(result.status, 2) << (wrong.empty() ? "" : wrong[0]);
        EXPECT_NE(result.err, "");
    }
}

// The README shows each command's help as a block "$ ostrel COMMAND --help" and its
// text; the text must be what the program prints.
TEST(FrontEndTest, TheReadmeShowsEachCommandsOwnHelp) {
    std::ifstream file(kSourceDir + "/README.md");
    ASSERT_TRUE(file) << "no README.md";
    const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The opening fence is part of the search text, so a prompt line in the middle of another
    // block is not taken for a help block.
    const std::string start = "```text\n$ ostrel ";
    int blocks = 0;
    for (std::string::size_type at = readme.find(start); at != std::string::npos;
         at = readme.find(start, at + 1)) {
        // The search text is 17 characters long, so for "run --help" the command starts at at + 17
        // and lineEnd is at + 27.
        const std::string::size_type lineEnd = readme.find('\n', at + start.size());
        // Searching from lineEnd skips the opening fence; the next fence found is the closing one.
        const std::string::size_type end = readme.find("```", lineEnd);
        ASSERT_NE(end, std::string::npos);
        const std::string command = readme.substr(at + start.size(), lineEnd - at - start.size());
        // The newline before the closing fence stays in the text, because the program's output
        // ends with one too and the comparison is exact.
        const std::string shown = readme.substr(lineEnd + 1, end - lineEnd - 1);
        std::vector<std::string> arguments;
        // Words are split at white space only, so a README command with quoted arguments would be
        // cut apart.
        std::istringstream words(command);
        for (std::string word; words >> word;) {
            arguments.push_back(word);
        }
        const ProgramResult result = Ostrel(arguments);
        EXPECT_EQ(result.status, 0) << command;
        EXPECT_EQ(result.out, shown) << "README block of \"ostrel " << command << "\"";
        ++blocks;
    }
    // Without this the test would pass when the README's layout changes and the loop finds no
    // block at all.
    EXPECT_GE(blocks, 2);
}

TEST(FrontEndTest, RunPrintsValuesAfterTheFilesAndTheSettings) {
    // The quotes inside settings.mode="true" make the value a string, while extra.deep.flag=true
    // gives a boolean; the output must keep the two apart. The flag also needs tables that the
    // path itself brings into being, and a missing value is asked for to show that it is no
    // failure.
    const ProgramResult result = Ostrel(
        {"run", "examples/config/settings.lua", "examples/config/unit.lua", "--set", "unit.cost=95", "--set",
         "settings.mode=\"true\"", "--set", "extra.deep.flag=true", "--get", "unit.cost", "--get",
         "unit.armour.kind", "--get", "settings.mode", "--get", "extra.deep.flag", "--get", "missing.value"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // the script's own print first, then the values in the order asked
    EXPECT_TRUE(StartsWith(result.out, "scout: 120 health")) << result.out;
    // The newlines on both sides tie each match to a whole line, so a longer name or value cannot
    // pass for the expected one.
    EXPECT_NE(result.out.find("\nunit.armour.kind = \"light\"\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nsettings.mode = \"true\"\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nextra.deep.flag = true\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nmissing.value = nil\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nunit.cost = 95\n"), std::string::npos) << result.out;
}

TEST(FrontEndTest, GetShowsValuesAsSavedTextWithTablesWhole) {
    ScratchFolder scratch;
    // The keys are written out of alphabetical order and the expected text has them sorted. The
    // function is added to see what happens to a value that has no text form.
    scratch.Write("gear.lua",
                  "gear = { name = 'cloak', weight = 2, slots = { 'back', 'head' }, magic = true }\n"
                  "gear.use = function() end\n");
    const ProgramResult result = Ostrel({"run", "gear.lua", "--get", "gear", "--get", "gear.slots.2", "--get",
                                         "gear.use", "--get", "gear.name.deeper"},
                                        scratch.Path());
    EXPECT_EQ(result.status, 0) << result.err;
    // Inside the whole table the function is left out without a word, but asking for gear.use
    // directly gives a comment line. The 2 in gear.slots.2 is an array index and finds "head";
    // going on below the string gear.name gives nil rather than an error.
    EXPECT_EQ(result.out, "gear =  \n"
                          "{\n"
                          "\tmagic = true,\n"
                          "\tname = \"cloak\",\n"
                          "\tslots =  \n"
                          "\t{\n"
                          "\t\t\"back\",\n"
                          "\t\t\"head\",\n"
                          "\t},\n"
                          "\tweight = 2,\n"
                          "}\n"
                          "gear.slots.2 = \"head\"\n"
                          "-- gear.use holds a value that saved text cannot hold\n"
                          "gear.name.deeper = nil\n");
}

TEST(FrontEndTest, SaveWritesTheStateAsTextOrAsABlockContainerThatRunReadsBack) {
    ScratchFolder scratch;
    scratch.Write("a.lua", "print('saving')\nlevel = { name = 'forest', size = 3 }\n");
    // The size of 3 set by the script must come out as 4, which shows that --set acts after the
    // file has run.
    ProgramResult result = Ostrel({"save", "a.lua", "--sort", "--set", "level.size=4"}, scratch.Path());
    EXPECT_EQ(result.status, 0) << result.err;
    // The text alone on standard output; what the script printed goes to standard error.
    EXPECT_EQ(result.out, "level =  \n{\nname = \"forest\",\nsize = 4,\n}\n\n");
    EXPECT_EQ(result.err, "saving\n");

    // The output name comes last in both lists, so save.back() below is the file to read again.
    // With -o the state goes to the file, and the script's print stays on standard output.
    for (const std::vector<std::string>& save : std::vector<std::vector<std::string>>{
             {"save", "a.lua", "-o", "saved.lua"}, {"save", "a.lua", "--parcel", "-o", "saved.parcel"}}) {
        result = Ostrel(save, scratch.Path());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "saving\n");
        result = Ostrel({"run", save.back(), "--get", "level.name"}, scratch.Path());
        EXPECT_EQ(result.status, 0) << result.err;
        // The word "saving" must not appear here: the saved file holds the values, not the
        // statements that made them.
        EXPECT_EQ(result.out, "level.name = \"forest\"\n") << save.back();
    }

    // A container without a file name is a wrong command line and gives 2; the unwritable path
    // after it is a proper command whose work fails and gives 1.
    result = Ostrel({"save", "a.lua", "--parcel"}, scratch.Path());
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("--parcel needs -o"), std::string::npos);
    result = Ostrel({"save", "a.lua", "-o", "no/such/folder/out.lua"}, scratch.Path());
    EXPECT_EQ(result.status, 1);
}

TEST(FrontEndTest, ScriptErrorsNameFileAndLineAfterTheOutputSoFar) {
    ScratchFolder scratch;
    // The second write leaves its line open, so the test notices output that is lost when a later
    // script fails.
    scratch.Write("first.lua", "print('first ran')\nio.write('no newline yet')\n");
    scratch.Write("broken.lua", "local t = {}\n"
                                "local function deeper() return t.missing.field end\n"
                                "deeper()\n");
    scratch.Write("syntax.lua", "x = = 2\n");
    scratch.Write("never.lua", "print('never')\n");

    ProgramResult result = Ostrel({"run", "first.lua", "broken.lua", "never.lua"}, scratch.Path());
    EXPECT_EQ(result.status, 1);
    // The exact match also proves that never.lua did not run after the failure.
    EXPECT_EQ(result.out, "first ran\nno newline yet");
    // Only the start is compared, which leaves open what the traceback says below the main chunk.
    EXPECT_TRUE(StartsWith(result.err, "broken.lua:2: attempt to index field `missing' (a nil value)\n"
                                       "stack traceback:\n"
                                       "\tbroken.lua:2: in function `deeper'\n"
                                       "\tbroken.lua:3: in main chunk"))
        << result.err;

    result = Ostrel({"run", "syntax.lua"}, scratch.Path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "syntax.lua:1: unexpected symbol near `='\n");

    result = Ostrel({"run", "absent.lua"}, scratch.Path());
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(StartsWith(result.err, "ostrel: cannot open absent.lua")) << result.err;
    // A folder is there but cannot be read as a script, so its message differs from that of an
    // absent file.
    result = Ostrel({"run", "."}, scratch.Path());
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(StartsWith(result.err, "ostrel: cannot read .: ")) << result.err;
}

TEST(FrontEndTest, RunImportsFilesAndReadsFilesWithAByteOrderMark) {
    ScratchFolder scratch;
    // A hex escape takes in any hex digits that follow it; splitting the literal keeps the mark
    // apart from the script text.
    scratch.Write("lib/common.lua", "\xEF\xBB\xBF"
                                    "shared = 'from common'\n");
    // The same file is imported twice to show that a repeated import does no harm.
    scratch.Write("main.lua", "\xEF\xBB\xBF"
                              "import('lib/common.lua')\nimport('lib/common.lua')\n"
                              "value = shared .. '!'\n");
    const ProgramResult result = Ostrel({"run", "main.lua", "--get", "value"}, scratch.Path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "value = \"from common!\"\n");
}

TEST(FrontEndTest, LimitsEndRunawayScriptsWithAMessage) {
    ScratchFolder scratch;
    scratch.Write("talks.lua", "print('before the loop')\nio.write('unfinished line')\n");
    scratch.Write("loops.lua", "while true do end\n");
    // An ordinary error would be caught by pcall and the outer loop would start again, so the
    // limit has to get past pcall.
    scratch.Write("catches.lua", "while true do pcall(function() while true do end end) end\n");
    // The loop runs in a coroutine, a Lua thread of its own, where the limit must hold as well.
    scratch.Write("coroutine.lua", "coroutine.wrap(function() while true do end end)()\n");
    scratch.Write("grows.lua", "local t = {}\nfor i = 1, 100000000 do t[i] = {i} end\n");

    ProgramResult result = Ostrel({"run", "talks.lua", "loops.lua", "--timeout", "0.2"}, scratch.Path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "before the loop\nunfinished line");
    EXPECT_TRUE(StartsWith(result.err, "loops.lua:1: time limit of 0.2 s exceeded\n")) << result.err;

    for (const char* file : {"catches.lua", "coroutine.lua"}) {
        result = Ostrel({"run", file, "--timeout", "0.2"}, scratch.Path());
        EXPECT_EQ(result.status, 1) << file;
        EXPECT_NE(result.err.find("time limit of 0.2 s exceeded"), std::string::npos) << result.err;
    }

    // Without a limit, Ctrl-C ends the loop the same way, the output so far intact.
    ProgramRun interrupted;
    // The run is filled in by hand because Ostrel() has no way to ask for an interrupt. The
    // command has no --timeout, so only the runner's own 30 seconds stand behind the signal.
    interrupted.arguments = {OSTREL_TOOL_PROGRAM, "run", "talks.lua", "loops.lua"};
    interrupted.folder = scratch.Path();
    interrupted.interruptAfterSeconds = 0.3;
    result = RunProgram(interrupted);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "before the loop\nunfinished line");
    EXPECT_TRUE(StartsWith(result.err, "loops.lua:1: interrupted\n")) << result.err;

    result = Ostrel({"run", "grows.lua", "--max-memory", "16"}, scratch.Path());
    EXPECT_EQ(result.status, 1);
    // Unlike the time limit, this message names the file without a line.
    EXPECT_EQ(result.err, "grows.lua: not enough memory (the memory limit of 16 MB was reached)\n");
}

} // namespace
