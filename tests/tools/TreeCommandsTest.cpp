// TreeCommandsTest.cpp: ostrel attrib, check, graph and map on attribute trees.
//
// The example tree of examples/attrib, and trees written by the test: a generated one
// of a few hundred files with chains of Inherit and shared References, and files
// broken in every way a stranger's file can be (syntax, run-time error, a missing
// parent, a cycle, an endless loop, a reach for os). Checks are what a user sees, and
// the JSON output parsed back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "ProgramRunner.h"

namespace {

using ToolTest::ProgramResult;
using ToolTest::ProgramRun;
using ToolTest::RunProgram;
using ToolTest::ScratchFolder;

// Runs the ostrel commands that work on folders of attribute files and checks their text, their
// JSON and their exit status. A test takes the example tree or fills a ScratchFolder, often
// through WriteGeneratedTree, then calls Ostrel() with --root naming that folder; the map test
// passes its folders directly. JSON goes through ParseJson, whose result must be tested with
// is_discarded() before anything is read from it. Several expected counts and line numbers depend
// on the exact files WriteGeneratedTree writes, so a change there has to be carried into the
// tests.
const std::string kSourceDir = OSTREL_SOURCE_DIR;
const std::string kExampleTree = kSourceDir + "/examples/attrib";

ProgramResult Ostrel(const std::vector<std::string>& arguments, const std::string& folder = kSourceDir) {
    return ToolTest::RunOstrel(arguments, folder);
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

nlohmann::json ParseJson(const std::string& text) {
    // The false turns off exceptions, so text that is not JSON gives a discarded value and the
    // test can fail with the text in its message.
    return nlohmann::json::parse(text, nullptr, false);
}

// A tree of bases (each inheriting the one before), gear files and units that
// inherit a base and reference gear, plus the broken files.
void WriteGeneratedTree(const ScratchFolder& tree, int units) {
    // The end of the inheritance chain; it is also the file whose metadata the units take with
    // InheritMeta.
    tree.Write("base/b0.lua", "GameData = { level = 0, health = 100, tags = { 'base' } }\n"
                              "MetaData = { health = { min = 1 } }\n");
    // Each base takes its parent's health and adds 10, so b3 has level 3 and health 130, which
    // needs b2, b1 and b0 to be loaded.
    for (int i = 1; i < 8; ++i) {
        tree.Write("base/b" + std::to_string(i) + ".lua", "GameData = Inherit('base/b" +
                                                              std::to_string(i - 1) +
                                                              ".lua')\n"
                                                              "GameData.level = " +
                                                              std::to_string(i) +
                                                              "\n"
                                                              "GameData.health = GameData.health + 10\n");
    }
    for (int i = 0; i < 5; ++i) {
        tree.Write("gear/g" + std::to_string(i) + ".lua", "GameData = { weight = " + std::to_string(i + 1) +
                                                              ", name = 'gear " + std::to_string(i) +
                                                              "' }\n");
    }
    // The three remainders spread the units over folders, bases and gear: unit 9 goes to group2,
    // inherits b1 and refers to g4. As 7, 8 and 5 share no factor, a combination returns only
    // after 280 units.
    for (int i = 0; i < units; ++i) {
        tree.Write("units/group" + std::to_string(i % 7) + "/u" + std::to_string(i) + ".lua",
                   "GameData = Inherit('base/b" + std::to_string(i % 8) +
                       ".lua')\n"
                       "GameData.id = " +
                       std::to_string(i) +
                       "\n"
                       "GameData.gear = Reference('gear/g" +
                       std::to_string(i % 5) +
                       ".lua')\n"
                       "local list = {}\nfor k = 1, 20 do list[k] = k * " +
                       std::to_string(i) +
                       " end\n"
                       "GameData.list = list\n"
                       "MetaData = InheritMeta('base/b0.lua')\n");
    }
    tree.Write("broken/syntax.lua", "GameData = {\n  health = = 3,\n}\n");
    tree.Write("broken/runtime.lua", "local parent = nil\nGameData = { health = parent.health }\n");
    tree.Write("broken/orphan.lua", "GameData = Inherit('base/none.lua')\n");
    tree.Write("broken/inherits_syntax.lua", "\n\nGameData = Inherit('broken/syntax.lua')\n");
    // Each file of the pair inherits the other, and both count as failed.
    tree.Write("broken/cycle_a.lua", "GameData = Inherit('broken/cycle_b.lua')\n");
    tree.Write("broken/cycle_b.lua", "GameData = Inherit('broken/cycle_a.lua')\n");
    // This file never finishes by itself, so a command that loads the whole tree should be given a
    // short --timeout.
    tree.Write("broken/loops.lua", "GameData = {}\nwhile true do end\n");
    tree.Write("broken/reaches.lua", "GameData = { out = os.getenv('HOME') }\n");
    // The file runs without an error and still fails, since GameData is not a table.
    tree.Write("broken/no_table.lua", "GameData = 5\n");
}

TEST(TreeCommandsTest, AttribShowsResolvedTablesMetadataAndTheCrc) {
    ProgramResult text = Ostrel({"attrib", "--root", kExampleTree, "units/scout.lua"});
    EXPECT_EQ(text.status, 0) << text.err;
    // The two spaces after the equals sign belong to the saved text form and have to match
    // exactly.
    EXPECT_TRUE(Contains(text.out, "-- units/scout.lua\nGameData =  \n{\n")) << text.out;
    EXPECT_TRUE(Contains(text.out, "\t[\"$INHERIT\"] = \"base/unit.lua\",\n")) << text.out;
    EXPECT_TRUE(Contains(text.out, "\t\t[\"$REF\"] = \"gear/cloak.lua\",\n")) << text.out;
    EXPECT_TRUE(Contains(text.out, "\nMetaData =  \n{\n")) << text.out;

    const ProgramResult json = Ostrel({"attrib", "--root", kExampleTree, "units/scout.lua", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    const nlohmann::json report = ParseJson(json.out);
    ASSERT_FALSE(report.is_discarded()) << json.out;
    // The report has one entry for each name asked for, and only one was given.
    const nlohmann::json& scout = report["files"][0];
    EXPECT_EQ(scout["name"], "units/scout.lua");
    EXPECT_EQ(scout["ok"], true);
    EXPECT_EQ(scout["GameData"]["health"], 80);
    EXPECT_EQ(scout["GameData"]["$INHERIT"], "base/unit.lua");
    EXPECT_EQ(scout["GameData"]["gear"]["$REF"], "gear/cloak.lua");
    EXPECT_TRUE(scout["GameData"]["weapons"].is_array());
    EXPECT_EQ(scout["MetaData"]["health"]["tip"], "hit points");
    // the same CRC in both forms
    char crcText[32];
    // JSON carries the CRC as a plain number, while the text shows eight hex digits with leading
    // zeros, so the number is formatted the same way before the search.
    std::snprintf(crcText, sizeof crcText, "0x%08lx", report["crc"].get<unsigned long>());
    EXPECT_TRUE(Contains(text.out, std::string("-- CRC-32 of the files read: ") + crcText + "\n"))
        << text.out;
}

TEST(TreeCommandsTest, AttribFailuresShowTheChainWithFilesAndLines) {
    ScratchFolder tree;
    WriteGeneratedTree(tree, 3);
    // One name fails and one loads: the failure decides the exit status but must not keep the
    // second name from being shown.
    const ProgramResult result =
        Ostrel({"attrib", "--root", tree.Path(), "broken/inherits_syntax.lua", "base/b1.lua"}, tree.Path());
    EXPECT_EQ(result.status, 1);
    // The file that failed and where, then the cause in the inherited file, named by
    // its path so that an editor opens it.
    EXPECT_TRUE(Contains(result.err, "broken/inherits_syntax.lua:3: Failed to load \"broken/syntax.lua\"\n"))
        << result.err;
    EXPECT_TRUE(Contains(result.err, tree.Path() + "/broken/syntax.lua:2: unexpected symbol near `='"))
        << result.err;
    // the other name is still shown
    EXPECT_TRUE(Contains(result.out, "-- base/b1.lua\n")) << result.out;

    // With --json the failure is reported on standard output as an entry of its own, so only that
    // output is parsed.
    const nlohmann::json report =
        ParseJson(Ostrel({"attrib", "--root", tree.Path(), "broken/orphan.lua", "--json"}, tree.Path()).out);
    ASSERT_FALSE(report.is_discarded());
    EXPECT_EQ(report["files"][0]["ok"], false);
    EXPECT_TRUE(Contains(report["files"][0]["error"].get<std::string>(), "base/none.lua"));
}

TEST(TreeCommandsTest, CheckGivesTheSameResultWhateverTheNumberOfThreads) {
    ScratchFolder tree;
    WriteGeneratedTree(tree, 120);
    // The short limit is for broken/loops.lua, which would otherwise hold up each of the three
    // checks until the default limit.
    const std::vector<std::string> check = {"check", "--root", tree.Path(), "--timeout", "0.5"};
    std::vector<std::string> single = check;
    single.insert(single.end(), {"-j", "1"});
    std::vector<std::string> eight = check;
    eight.insert(eight.end(), {"-j", "8"});
    const ProgramResult one = Ostrel(single, tree.Path());
    const ProgramResult many = Ostrel(eight, tree.Path());
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(many.status, 1);
    // The whole text is compared, so results listed in the order in which threads finish would
    // fail here.
    EXPECT_EQ(one.out, many.out);
    // The total is 8 bases, 5 gear files, 120 units and 9 broken files, which makes 142.
    EXPECT_TRUE(Contains(one.out, "9 of 142 files failed\n")) << one.out;
    // every failure with its chain, in name order
    EXPECT_TRUE(Contains(one.out, "FAILED broken/cycle_a.lua\n")) << one.out;
    // The chain starts and ends with the file being checked, so the message for cycle_b is a
    // different one.
    EXPECT_TRUE(
        Contains(one.out, "Inherit cycle: broken/cycle_a.lua -> broken/cycle_b.lua -> broken/cycle_a.lua"))
        << one.out;
    EXPECT_TRUE(Contains(one.out, "FAILED broken/loops.lua\n  " + tree.Path() +
                                      "/broken/loops.lua:2: time limit of 0.5 s exceeded\n"))
        << one.out;
    // untrusted by default: no os for a stranger's file
    EXPECT_TRUE(Contains(one.out, "FAILED broken/reaches.lua\n  " + tree.Path() +
                                      "/broken/reaches.lua:1: attempt to index global `os' (a nil value)\n"))
        << one.out;
    // The time taken varies from run to run; it goes to standard error, which keeps the outputs
    // compared above equal.
    EXPECT_TRUE(Contains(one.err, "checked 142 files in ")) << one.err;

    std::vector<std::string> asJson = eight;
    asJson.push_back("--json");
    const nlohmann::json report = ParseJson(Ostrel(asJson, tree.Path()).out);
    ASSERT_FALSE(report.is_discarded());
    EXPECT_EQ(report["files"], 142);
    EXPECT_EQ(report["failed"], 9);
    ASSERT_EQ(report["results"].size(), 142u);
    // Results are in name order, and "base" sorts before "broken", "gear" and "units".
    EXPECT_EQ(report["results"][0]["name"], "base/b0.lua");
    int failures = 0;
    for (const nlohmann::json& entry : report["results"]) {
        failures += entry["ok"] == false ? 1 : 0;
        // An error text must be there exactly when the entry failed, so both directions are
        // checked at once.
        EXPECT_EQ(entry["ok"] == false, entry.contains("error")) << entry.dump();
    }
    EXPECT_EQ(failures, 9);
}

TEST(TreeCommandsTest, CheckShowsProgressOnATerminalOnly) {
    ScratchFolder tree;
    tree.Write("fine.lua", "GameData = {}\n");
    // With one thread and fine.lua done first, this file keeps the check busy for half a second,
    // long enough for the line with 1/2 to be seen.
    tree.Write("slow.lua", "GameData = {}\nwhile true do end\n");
    ProgramRun run;
    run.arguments = {OSTREL_TOOL_PROGRAM, "check", "--root", tree.Path(), "-j", "1", "--timeout", "0.5"};
    run.folder = tree.Path();
    // On the terminal both streams arrive in out, so the progress is looked for there; in the
    // piped run it would be in err.
    const ProgramResult terminal = ToolTest::RunUnderTerminal(run);
    EXPECT_EQ(terminal.status, 1);
    EXPECT_TRUE(Contains(terminal.out, "\r  1/2 files  0 failed  ")) << terminal.out;
    EXPECT_TRUE(Contains(terminal.out, "1 of 2 files failed")) << terminal.out;
    const ProgramResult piped = RunProgram(run);
    EXPECT_FALSE(Contains(piped.err, "\r")) << piped.err;
    EXPECT_EQ(piped.out.rfind("FAILED slow.lua\n", 0), 0u) << piped.out;
}

TEST(TreeCommandsTest, TrustLetsAFileReachOsAndCleanTreesPass) {
    ScratchFolder tree;
    // type() turns the result into a string whether or not HOME is set, so the test does not
    // depend on the environment.
    tree.Write("reaches.lua", "GameData = { home = type(os.getenv('HOME')) }\n");
    ProgramResult result = Ostrel({"check", "--root", tree.Path(), "--trust"}, tree.Path());
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "all 1 files loaded\n");

    // No --trust here: the example tree has to load under the restrictions and limits for
    // strangers' files.
    result = Ostrel({"check", "--root", kExampleTree});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "all 8 files loaded\n");

    result = Ostrel({"check", "--root", tree.Path() + "/no-such-folder"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(Contains(result.err, "no such folder")) << result.err;
}

// Untrusted trees have limits even when the command line names none (the JSON report
// says which applied); a limit on the command line replaces the default, and --trust
// drops the defaults.
TEST(TreeCommandsTest, UntrustedTreesHaveDefaultLimits) {
    ScratchFolder tree;
    tree.Write("greedy.lua", "local s = string.rep('x', 10000000)\nGameData = { size = string.len(s) }\n");
    // The options are added to a common command line; the two numbers are the limits the report
    // must then name, with 0 for no limit.
    struct Case {
        std::vector<std::string> options;
        double timeout;
        double memory;
    };
    const Case cases[] = {
        {{}, 10, 2048},
        {{"--timeout", "3"}, 3, 2048},
        {{"--max-memory", "0"}, 10, 0},
        {{"--trust"}, 0, 0},
        {{"--trust", "--max-memory", "8"}, 0, 8},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"check", "--root", tree.Path(), "--json", "-j", "1"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        // Only the reported limits matter in this loop. With the 8 MB limit greedy.lua fails, so
        // the exit status is left unchecked.
        const nlohmann::json report = ParseJson(Ostrel(arguments, tree.Path()).out);
        ASSERT_FALSE(report.is_discarded());
        EXPECT_EQ(report["limits"]["timeoutSeconds"].get<double>(), c.timeout);
        EXPECT_EQ(report["limits"]["maxMemoryMB"].get<double>(), c.memory);
    }
    // The limit is the one that applies: 10 MB do not fit in 8.
    const ProgramResult result =
        Ostrel({"check", "--root", tree.Path(), "-j", "1", "--max-memory", "8"}, tree.Path());
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_TRUE(Contains(result.out, "the memory limit of 8 MB was reached")) << result.out << result.err;
}

// Looks for an executable named dot in the folders of PATH without starting it, so that the graph
// test knows which of two outcomes to expect.
bool GraphvizInstalled() {
    const char* path = std::getenv("PATH");
    // An unset PATH is treated as an empty one and gives false.
    std::string folders = path != nullptr ? path : "";
    // The text is cut at each colon: "/usr/bin::/bin" gives "/usr/bin", an empty part that is
    // skipped, and "/bin". The last part has no colon after it and ends the loop.
    for (std::string::size_type start = 0; start <= folders.size();) {
        const std::string::size_type end = folders.find(':', start);
        const std::string folder =
            folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty() && access((folder + "/dot").c_str(), X_OK) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

TEST(TreeCommandsTest, GraphDrawsLabelledEdgesAndMarksFailedFiles) {
    ScratchFolder tree;
    // Three units are enough, as u2 falls into group2 with base b2 and gear g2, the names used
    // below.
    WriteGeneratedTree(tree, 3);
    const ProgramResult result =
        Ostrel({"graph", "--root", tree.Path(), "units/group2/u2.lua", "broken/orphan.lua"}, tree.Path());
    // A file that fails to load is drawn as failed and does not make the command fail.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("digraph attributes {\n", 0), 0u) << result.out;
    EXPECT_TRUE(Contains(result.out, "\"units/group2/u2.lua\" -> \"base/b2.lua\" [label=\"Inherit\"];"))
        << result.out;
    // This base was not named on the command line; its edge shows that the graph follows parents
    // further than one step.
    EXPECT_TRUE(Contains(result.out, "\"base/b2.lua\" -> \"base/b1.lua\" [label=\"Inherit\"];"))
        << result.out;
    EXPECT_TRUE(Contains(result.out,
                         "\"units/group2/u2.lua\" -> \"gear/g2.lua\" [label=\"Reference\", style=dashed];"))
        << result.out;
    EXPECT_TRUE(Contains(result.out, "\"broken/orphan.lua\" [color=red")) << result.out;
    // The parent does not exist, yet it gets a node so that the broken link can be seen.
    EXPECT_TRUE(Contains(result.out, "\"base/none.lua\" [style=dashed")) << result.out;

    // Without names the graph covers the whole tree, including the endless loop, hence the short
    // limit.
    ProgramResult written =
        Ostrel({"graph", "--root", tree.Path(), "-o", "tree.dot", "--timeout", "0.2"}, tree.Path());
    EXPECT_EQ(written.status, 0) << written.err;
    std::ifstream dot(tree.Path() + "/tree.dot");
    const std::string dotText((std::istreambuf_iterator<char>(dot)), std::istreambuf_iterator<char>());
    // Both files of the cycle fail, but the edge between them must still be in the drawing.
    EXPECT_TRUE(Contains(dotText, "\"broken/cycle_a.lua\" -> \"broken/cycle_b.lua\"")) << dotText;

    // The .svg ending asks for a finished picture, which needs the dot program of Graphviz.
    written = Ostrel({"graph", "--root", tree.Path(), "base/b3.lua", "-o", "tree.svg"}, tree.Path());
    struct stat svg;
    // Both outcomes are checked, so the test is useful on machines without Graphviz too.
    if (GraphvizInstalled()) {
        EXPECT_EQ(written.status, 0) << written.err;
        EXPECT_EQ(stat((tree.Path() + "/tree.svg").c_str(), &svg), 0);
    } else {
        EXPECT_EQ(written.status, 1);
        EXPECT_TRUE(Contains(written.err, "cannot run dot")) << written.err;
    }
}

TEST(TreeCommandsTest, MapListsTheMappersTableFirstFolderFirst) {
    ScratchFolder first;
    ScratchFolder second;
    // This file and the one in the second folder differ only in case and stand for the same name;
    // the first folder's file must win. The text file must not be listed at all.
    first.Write("Units/Scout.lua", "");
    first.Write("notes.txt", "");
    second.Write("units/scout.lua", "");
    second.Write("gear/cloak.nil", "");
    ProgramResult result = Ostrel({"map", first.Path(), second.Path()});
    EXPECT_EQ(result.status, 0) << result.err;
    // Names appear in lower case and sorted, but paths keep the case found on disk. The first
    // column is as wide as the longest name, 15 characters, plus two spaces, so the 14 characters
    // of gear/cloak.nil are followed by three.
    EXPECT_EQ(result.out, "gear/cloak.nil   " + second.Path() +
                              "/gear/cloak.nil\n"
                              "units/scout.lua  " +
                              first.Path() + "/Units/Scout.lua\n");

    const nlohmann::json table = ParseJson(Ostrel({"map", first.Path(), "--json"}).out);
    ASSERT_FALSE(table.is_discarded());
    // A list of pairs that begin with a string becomes a JSON object, here with one name and its
    // path.
    EXPECT_EQ(table, (nlohmann::json{{"units/scout.lua", first.Path() + "/Units/Scout.lua"}}));

    result = Ostrel({"map", first.Path() + "/missing"});
    EXPECT_EQ(result.status, 1);
}

} // namespace
