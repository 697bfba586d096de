// LuaGameDataTest.cpp: the attribute file loader and the directory mapper, on real files
// in a scratch folder mounted as DATA: (attribute root DATA:Attrib).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../Platform/TempFolder.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"
#include "Ostrel/LuaBinding.h"
#include "Ostrel/LuaGameData.h"
#include "Ostrel/Ostrel.h"
#include "OstrelTestSupport.h"
#include "Platform/Diag.h"
#include "Platform/VirtualFiles.h"

namespace {

using LuaGameData::DirMapper;
using LuaGameData::Loader;

// The standard CRC-32 bit by bit, independent of the loader's table-driven one.
unsigned long Crc32(const std::string& bytes) {
    // Starting from all ones and inverting at the end are both part of the standard. Together they
    // give 0 for no bytes at all, the value a loader reports before it has read anything.
    unsigned long crc = 0xFFFFFFFFul;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // If the lowest bit is 1, the subtraction gives a mask of all ones and the polynomial
            // is applied; if it is 0, the mask is 0 and only the shift remains. Where unsigned
            // long has 64 bits, the polynomial constant cuts the mask to 32, so crc never grows
            // beyond 32 bits.
            crc = (crc >> 1) ^ (0xEDB88320ul & (0ul - (crc & 1ul)));
        }
    }
    return crc ^ 0xFFFFFFFFul;
}

// Keeps the last 400 characters of a long message chain for the test output. The chain runs from
// the outermost file to the cause, so the end is the part worth reading.
std::string Tail(const std::string& text) {
    return text.size() > 400 ? "..." + text.substr(text.size() - 400) : text;
}

// The trace handler is a plain function without a context argument, so it reaches the running
// fixture through this pointer. While it is null, messages are dropped.
std::vector<std::string>* g_traces = nullptr;
void RecordTrace(const char* message) {
    if (g_traces != nullptr) {
        g_traces->push_back(message);
    }
}

// The worked example's three files.
const char* const kBaseUnit = "GameData = { health = 100, armour = { kind = \"light\" } }\n"
                              "MetaData = { health = \"hit points\" }\n";
const char* const kCloak = "GameData = { weight = 2 }\n";
// Uses all three script functions: a copy of the base with one value changed, a referenced table
// placed inside it, and the base's meta table. The unit file is named twice, but its bytes may be
// read only once.
const char* const kScout = "GameData = Inherit(\"base/unit.lua\")\n"
                           "GameData.health = 80\n"
                           "GameData.gear = Reference(\"gear/cloak.lua\")\n"
                           "MetaData = InheritMeta(\"base/unit.lua\")\n";

class GameDataTest : public OstrelFixture {
protected:
    GameDataTest() {
        // The folder is a member and exists before the body of the constructor runs. The
        // destructor body unmounts it before the members are destroyed, so the mount never points
        // at a folder that has been deleted.
        VirtualFiles::Mount("DATA", folder.Path().c_str());
        ostrel.RegisterLibrary(Ostrel::STDLIB_STRING); // for the look at the temporaries
        // Temporaries needs string.find inside the state.
        g_traces = &traces;
        DiagSetTraceHandler(&RecordTrace);
    }
    ~GameDataTest() override {
        // The handler is removed before the pointer is cleared and before traces is destroyed, so
        // no later message can reach a fixture that has ended.
        DiagSetTraceHandler(nullptr);
        g_traces = nullptr;
        VirtualFiles::Unmount("DATA");
    }

    void Write(const std::string& name, const std::string& content) {
        folder.WriteFile("Attrib/" + name, content);
    }
    std::string Read(const std::string& name) { return folder.ReadFile("Attrib/" + name); }
    void WriteWorkedExample() {
        Write("base/unit.lua", kBaseUnit);
        Write("gear/cloak.lua", kCloak);
        Write("units/scout.lua", kScout);
    }

    // Globals named like the loader's temporaries.
    std::string Temporaries() {
        // Walks all globals and collects the names t_N and tm_N, under which a running load parks
        // its caller's GameData and MetaData. The empty text means that every level has cleaned up
        // after itself. Only string keys are passed to string.find, which would raise an error for
        // a key such as a table.
        return Eval("(function() local found = '' "
                    "for k in pairs(_G) do if type(k) == 'string' and "
                    "(string.find(k, '^t_%d+$') or string.find(k, '^tm_%d+$')) then found = found .. k .. ' "
                    "' end end "
                    "return found end)()");
    }
    std::string AllTraces() const {
        std::string text;
        for (const std::string& trace : traces) {
            text += trace + "\n";
        }
        return text;
    }
    // Sets GameData and MetaData to marker tables, kept under other names as well.
    void SetMarkers() {
        // The second names hold the same tables, so a later check can tell the original table from
        // an equal copy.
        Run("GameData = { marker = 'data' }; MetaData = { marker = 'meta' }; "
            "keptData = GameData; keptMeta = MetaData");
    }
    void ExpectMarkersBack() {
        // rawequal compares identity: the host must get its own tables back, not tables that
        // merely have the same content.
        EXPECT_EQ("true", Eval("rawequal(GameData, keptData)"));
        EXPECT_EQ("true", Eval("rawequal(MetaData, keptMeta)"));
        EXPECT_EQ("", Temporaries());
    }

    std::vector<std::string> roots{"DATA:Attrib"};
    TempFolder folder;
    std::vector<std::string> traces;
};

TEST_F(GameDataTest, WorkedExampleComesOutExactly) {
    WriteWorkedExample();
    Loader loader(ostrel, roots);
    ASSERT_TRUE(loader.Load("units/scout.lua")) << AllTraces() << AllAlerts() << printed;

    // Loaded files are globals named by their path. Such a name is no Lua identifier, so it has to
    // be read with rawget and a string.
    const std::string scout = "rawget(_G, 'units/scout.lua')";
    EXPECT_EQ("80", Eval(scout + ".health"));
    EXPECT_EQ("light", Eval(scout + ".armour.kind"));
    // A table made by Inherit records its source under '$INHERIT', one made by Reference under
    // '$REF'. The gear table carries only the second mark.
    EXPECT_EQ("base/unit.lua", Eval(scout + "['$INHERIT']"));
    EXPECT_EQ("2", Eval(scout + ".gear.weight"));
    EXPECT_EQ("gear/cloak.lua", Eval(scout + ".gear['$REF']"));
    EXPECT_EQ("nil", Eval(scout + ".gear['$INHERIT']"));
    EXPECT_EQ("hit points", Eval("rawget(_G, 'units/scout.lua_meta').health"));
    EXPECT_EQ("100", Eval("rawget(_G, 'base/unit.lua').health"));
    EXPECT_EQ("hit points", Eval("rawget(_G, 'base/unit.lua_meta').health"));
    EXPECT_EQ("2", Eval("rawget(_G, 'gear/cloak.lua').weight"));
    // The cloak sets no MetaData, yet gets an empty meta table. The call of next proves that,
    // since it would raise an error for nil.
    EXPECT_EQ("nil", Eval("next(rawget(_G, 'gear/cloak.lua_meta'))"));
    // copies, not shared tables
    EXPECT_EQ("false", Eval("rawequal(" + scout + ".armour, rawget(_G, 'base/unit.lua').armour)"));
    EXPECT_EQ("nil", Eval("GameData"));
    EXPECT_EQ("nil", Eval("MetaData"));
    EXPECT_EQ("", Temporaries());
    EXPECT_TRUE(traces.empty()) << AllTraces();

    // The order is that of reading: the scout comes first, then the base for Inherit, then the
    // cloak. InheritMeta finds the base already loaded and adds no bytes. The checksum depends on
    // this order.
    const std::string bytes = std::string(kScout) + kBaseUnit + kCloak;
    EXPECT_EQ(Crc32(bytes), loader.GetCRC());
    EXPECT_EQ(0xCBF43926ul, Crc32("123456789")); // the reference itself is the standard CRC-32

    // A further load finds the table and reads nothing.
    EXPECT_TRUE(loader.Load("base/unit.lua"));
    EXPECT_EQ(Crc32(bytes), loader.GetCRC());
    EXPECT_EQ(0, lua_gettop(L()) - 1); // only the current table
}

TEST_F(GameDataTest, NestedLoadsParkTheCallersTablesAndPutThemBack) {
    // Each level sees its caller's GameData under its own t_N while GameData is nil.
    Write("outer.lua", "GameData = { name = 'outer' }\n"
                       "GameData.inner = Reference('inner.lua')\n"
                       "GameData.after = GameData.name\n");
    // At this point t_1 holds the host's marker table and t_2 the GameData of outer.lua, one slot
    // for each load that is waiting.
    Write("inner.lua", "GameData = { sawNil = (MetaData == nil), parked = t_2 and t_2.name, "
                       "hostParked = t_1 and t_1.marker }\n");
    SetMarkers();
    Loader loader(ostrel, roots);
    ASSERT_TRUE(loader.Load("outer.lua")) << AllAlerts();
    EXPECT_EQ("outer", Eval("rawget(_G, 'outer.lua').inner.parked"));
    EXPECT_EQ("data", Eval("rawget(_G, 'outer.lua').inner.hostParked"));
    EXPECT_EQ("true", Eval("rawget(_G, 'outer.lua').inner.sawNil"));
    // Set after Reference returned, from GameData.name. It is 'outer' only if the nested load had
    // put the caller's table back by then.
    EXPECT_EQ("outer", Eval("rawget(_G, 'outer.lua').after"));
    ExpectMarkersBack();
}

TEST_F(GameDataTest, ScriptFunctionsFollowTheirRules) {
    WriteWorkedExample();
    // An empty name, or one without a dot, gives a new empty table without looking for a file. The
    // number 5 arrives as the text "5", which has no dot, and ends the same way. Changing first
    // must not show in second, because each Inherit returns a deep copy of the loaded table.
    Write("rules.lua",
          "local a = Inherit('')\n"
          "local b = Inherit('nodot')\n"
          "local c = InheritMeta('')\n"
          "local first = Inherit('base/unit.lua')\n"
          "first.health = 1; first.armour.kind = 'heavy'\n"
          "local second = Inherit('base/unit.lua')\n"
          "GameData = { emptyA = next(a) == nil, emptyB = next(b) == nil, emptyC = next(c) == nil,\n"
          "             secondHealth = second.health, secondKind = second.armour.kind,\n"
          "             number = next(Inherit(5)) == nil }\n");
    Loader loader(ostrel, roots);
    ASSERT_TRUE(loader.Load("rules.lua")) << AllAlerts();
    for (const char* field : {"emptyA", "emptyB", "emptyC", "number"}) {
        EXPECT_EQ("true", Eval(std::string("rawget(_G, 'rules.lua').") + field)) << field;
    }
    EXPECT_EQ("100", Eval("rawget(_G, 'rules.lua').secondHealth"));
    EXPECT_EQ("light", Eval("rawget(_G, 'rules.lua').secondKind"));
    EXPECT_EQ("100", Eval("rawget(_G, 'base/unit.lua').health"));
    // The shortcut for names without a dot must not register a table under that name.
    EXPECT_EQ("nil", Eval("rawget(_G, 'nodot')"));
    EXPECT_EQ("", Temporaries());
}

TEST_F(GameDataTest, RootsAreTriedInOrder) {
    folder.WriteFile("First/unit.lua", "GameData = { from = 'first' }");
    folder.WriteFile("Second/unit.lua", "GameData = { from = 'second' }");
    folder.WriteFile("Second/only.lua", "GameData = { from = 'second' }");
    // unit.lua exists under both roots and the earlier root wins; only.lua is found because the
    // search goes on to the second root.
    Loader loader(ostrel, {"DATA:First", "DATA:Second"});
    ASSERT_TRUE(loader.Load("unit.lua"));
    ASSERT_TRUE(loader.Load("only.lua"));
    EXPECT_EQ("first", Eval("rawget(_G, 'unit.lua').from"));
    EXPECT_EQ("second", Eval("rawget(_G, 'only.lua').from"));

    // Without roots there is nowhere to look, so the load fails as not found and does not fall
    // back to the bare name.
    Loader rootless(ostrel, {});
    EXPECT_FALSE(rootless.Load("another.lua"));
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ("LUAGAMEDATA -- Could not find another.lua", traces.back());
}

// One row per failure of a single file loaded by the host: the trace, the result, the
// checksum and the working globals afterwards.
TEST_F(GameDataTest, FailuresTraceRestoreAndCountTheBytesRead) {
    // bytesCounted tells whether the content enters the checksum. It does as soon as the bytes are
    // read, even if the file then fails to compile or to run. The missing and the empty file have
    // no bytes to add.
    struct Case {
        const char* name;
        const char* content; // null: no such file
        const char* trace;
        const char* lastError; // how the failure chain starts
        bool bytesCounted;
    } const cases[] = {
        {"missing.lua", nullptr, "LUAGAMEDATA -- Could not find missing.lua", "Could not find missing.lua",
         false},
        {"syntax.lua", "GameData = = 1\n", "LUAGAMEDATA -- Could not Load DATA:Attrib/syntax.lua",
         "[string \"DATA:Attrib/syntax.lua\"]:1:", true},
        {"raises.lua", "GameData = {}\nMetaData = {}\nerror('broken on purpose')\n",
         "LUAGAMEDATA -- Could not Load DATA:Attrib/raises.lua",
         "[string \"DATA:Attrib/raises.lua\"]:3:", true},
        {"number.lua", "GameData = 5\n",
         "LUAGAMEDATA -- Could not find GameData table 'DATA:Attrib/number.lua'",
         "Could not find GameData table 'DATA:Attrib/number.lua'", true},
        {"empty.lua", "", "LUAGAMEDATA -- Could not find GameData table 'DATA:Attrib/empty.lua'",
         "Could not find GameData table", false},
        {"illegal.lua", "GameData = Reference('nodot')\n",
         "LUAGAMEDATA -- Could not Load DATA:Attrib/illegal.lua", "Found illegal reference \"nodot\"", true},
        {"nometa.lua", "MetaData = InheritMeta('never/loaded.lua')\n",
         "LUAGAMEDATA -- Could not Load DATA:Attrib/nometa.lua",
         "Failed to load meta table for 'never/loaded.lua_meta'", true},
        {"deep.lua", "local t = {} GameData = t for i = 1, 250 do t.x = {} t = t.x end\n",
         "LUAGAMEDATA -- Could not Load DATA:Attrib/deep.lua", "luax_tableclone: tables nested more than",
         true},
    };
    // One loader serves all rows, so its checksum runs over the bytes of every row so far.
    // allBytes has to grow along with it.
    Loader loader(ostrel, roots);
    std::string allBytes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content != nullptr) {
            Write(c.name, c.content);
        }
        // New markers for each row, so that the check at the end of the row covers this failure
        // alone.
        SetMarkers();
        traces.clear();
        alerts.clear();
        printed.clear();
        EXPECT_FALSE(loader.Load(c.name));
        // One failed file gives exactly one trace, whichever stage it failed in.
        ASSERT_EQ(1u, traces.size()) << AllTraces();
        EXPECT_EQ(c.trace, traces[0]);
        // A result of 0 from find means that the message starts with the expected text; the
        // details behind it are left open.
        EXPECT_EQ(0u, loader.GetLastError().find(c.lastError)) << loader.GetLastError();
        if (c.bytesCounted) {
            allBytes += c.content;
        }
        EXPECT_EQ(Crc32(allBytes), loader.GetCRC());
        // A failed file must leave no table under its name. A later load would find it there and
        // take the file as loaded.
        EXPECT_EQ(Ostrel::LUATYPE_NIL, ostrel.GetType(c.name));
        ExpectMarkersBack();
    }
    // Where the messages went: a compile error is printed, a run error is alerted.
    loader.Load("syntax.lua");
    EXPECT_NE(std::string::npos, printed.find("syntax.lua\"]:1:")) << printed;
    alerts.clear();
    loader.Load("raises.lua");
    ASSERT_EQ(1u, alerts.size());
    EXPECT_NE(std::string::npos, alerts[0].find("broken on purpose"));
}

TEST_F(GameDataTest, NullAndEmptyNamesChangeNothing) {
    // Looks for the slot that its own load occupies. A slot is visible only if the parked table is
    // not nil, which is why the markers are set before the load. Had the two refused names each
    // used up a number, the slot would be t_3.
    Write("probe.lua",
          "local slot = 0\n"
          "for k in pairs(_G) do if k == 't_1' then slot = 1 elseif k == 't_3' then slot = 3 end end\n"
          "GameData = { slot = slot }\n");
    SetMarkers();
    Loader loader(ostrel, roots);
    // A null or empty name is refused without a trace, unlike a name for which no file is found.
    EXPECT_FALSE(loader.Load(nullptr));
    EXPECT_FALSE(loader.Load(""));
    EXPECT_TRUE(traces.empty());
    ASSERT_TRUE(loader.Load("probe.lua"));
    EXPECT_EQ("1", Eval("rawget(_G, 'probe.lua').slot")); // the counter had not moved
}

// A failing file nested two levels down: every level fails, each with its own trace, the
// host's and each level's working globals come back, and the message chain names the
// files and lines from the outermost call down to the cause.
TEST_F(GameDataTest, NestedFailureChainsAndRestoresEveryLevel) {
    Write("units/scout.lua", "GameData = { own = true }\n"
                             "MetaData = { own = true }\n"
                             "GameData.base = Inherit('base/unit.lua')\n");
    Write("base/unit.lua", "GameData = Inherit('core/root.lua')\n");
    Write("core/root.lua", "GameData = { x = }\n");
    SetMarkers();
    Loader loader(ostrel, roots);
    EXPECT_FALSE(loader.Load("units/scout.lua"));

    // A reference to the loader's own text. It changes with the next load, so all checks on the
    // chain come before that.
    const std::string& chain = loader.GetLastError();
    const std::string expectedStart = "units/scout.lua:3: Failed to load \"base/unit.lua\"\n"
                                      "base/unit.lua:1: Failed to load \"core/root.lua\"\n"
                                      "[string \"DATA:Attrib/core/root.lua\"]:1:";
    EXPECT_EQ(0u, chain.find(expectedStart)) << chain;
    EXPECT_EQ(std::string::npos, chain.find("  Lua ")) << "no call stacks in the chain: " << chain;

    // One alert per failed level, innermost first, each starting with its own level.
    ASSERT_EQ(2u, alerts.size()) << AllAlerts();
    EXPECT_EQ(0u, alerts[0].find("base/unit.lua:1: Failed to load \"core/root.lua\"\n[string")) << alerts[0];
    EXPECT_EQ(0u, alerts[1].find(expectedStart)) << alerts[1];
    // Traces come from the inside out, as each level reports when it gives up. The message chain
    // runs the other way, from the host's file to the cause.
    ASSERT_EQ(3u, traces.size()) << AllTraces();
    EXPECT_EQ("LUAGAMEDATA -- Could not Load DATA:Attrib/core/root.lua", traces[0]);
    EXPECT_EQ("LUAGAMEDATA -- Could not Load DATA:Attrib/base/unit.lua", traces[1]);
    EXPECT_EQ("LUAGAMEDATA -- Could not Load DATA:Attrib/units/scout.lua", traces[2]);
    ExpectMarkersBack();

    // A file that catches the failure keeps its own GameData and loads.
    Write("units/careful.lua", "GameData = { own = true }\n"
                               "local ok, message = pcall(Inherit, 'base/unit.lua')\n"
                               "GameData.ok = ok\n"
                               "GameData.stillOwn = GameData.own\n");
    // pcall catches the failure of the nested load. The file can only go on if its own GameData
    // was put back before the error reached it, which stillOwn records.
    ASSERT_TRUE(loader.Load("units/careful.lua")) << AllAlerts();
    EXPECT_EQ("false", Eval("rawget(_G, 'units/careful.lua').ok"));
    EXPECT_EQ("true", Eval("rawget(_G, 'units/careful.lua').stillOwn"));
    // A load that succeeds leaves no error text, even when a nested load failed on the way and was
    // caught.
    EXPECT_EQ("", loader.GetLastError());
    ExpectMarkersBack();
}

TEST_F(GameDataTest, TheInstructionBudgetHoldsForEveryFileOfALoad) {
    Write("units/endless.lua", "GameData = Inherit('base/endless.lua')\n");
    Write("base/endless.lua", "GameData = {} while true do end\n");
    SetMarkers();
    // The endless loop is in the nested file, so the budget has to hold there too and not just for
    // the file the host asked for. The error then passes through the outer file like any other
    // failure.
    ostrel.SetInstructionBudget(100000);
    Loader loader(ostrel, roots);
    EXPECT_FALSE(loader.Load("units/endless.lua"));
    EXPECT_NE(std::string::npos, loader.GetLastError().find("instruction budget exhausted"))
        << loader.GetLastError();
    ExpectMarkersBack();
}

TEST_F(GameDataTest, CyclesFailAtOnceNamingTheChain) {
    // The chain is written from the first file of the circle back to the same file, with the
    // function that closed it in front.
    struct Case {
        const char* start;
        const char* cycle;
    } const cases[] = {
        {"units/self.lua", "Inherit cycle: units/self.lua -> units/self.lua"},
        {"units/a.lua", "Inherit cycle: units/a.lua -> units/b.lua -> units/a.lua"},
        {"units/r.lua", "Reference cycle: units/r.lua -> units/s.lua -> units/r.lua"},
    };
    Write("units/self.lua", "GameData = Inherit('units/self.lua')\n");
    Write("units/a.lua", "GameData = Inherit('units/b.lua')\n");
    // Sets GameData before it closes the circle, so a load in progress is recognised even when its
    // table already exists.
    Write("units/b.lua", "GameData = { x = 1 }\nGameData.a = Inherit('units/a.lua')\n");
    Write("units/r.lua", "GameData = { s = Reference('units/s.lua') }\n");
    Write("units/s.lua", "GameData = { r = Reference('units/r.lua') }\n");
    Loader loader(ostrel, roots);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        SetMarkers();
        traces.clear();
        EXPECT_FALSE(loader.Load(c.start));
        EXPECT_NE(std::string::npos, loader.GetLastError().find(c.cycle)) << loader.GetLastError();
        ASSERT_FALSE(traces.empty());
        // The first trace is the cycle itself. The files that were waiting for it report their own
        // failures afterwards.
        EXPECT_EQ(std::string("LUAGAMEDATA -- ") + c.cycle, traces[0]);
        ExpectMarkersBack();
    }
    // The innermost failing line names where the cycle closed.
    EXPECT_EQ(0u, loader.GetLastError().find("units/r.lua:1: Failed to load \"units/s.lua\"\n"
                                             "units/s.lua:1: Failed to load \"units/r.lua\"\n"
                                             "Reference cycle: "))
        << loader.GetLastError();
}

TEST_F(GameDataTest, NestingHasALimitBelowTheStacksLimits) {
    // One file more than allowed: with the limit of 32 these are chain/0.lua to chain/32.lua, 33
    // files that are all open at the same time.
    const unsigned files = Loader::kMaxNesting + 1;
    for (unsigned i = 0; i < files; ++i) {
        // The innermost file still has room for constructors nested 20 deep.
        const std::string next = i + 1 < files ? "Inherit('chain/" + std::to_string(i + 1) + ".lua')"
                                               : std::string(20, '{') + std::string(20, '}');
        Write("chain/" + std::to_string(i) + ".lua",
              "GameData = " + next + "\nGameData.level = " + std::to_string(i) + "\n");
    }
    SetMarkers();
    Loader loader(ostrel, roots);
    EXPECT_FALSE(loader.Load("chain/0.lua"));
    EXPECT_NE(std::string::npos,
              loader.GetLastError().find("Inherit nesting deeper than 32 files: chain/0.lua -> "))
        << Tail(loader.GetLastError());
    ExpectMarkersBack();
    // The same chain one file shorter loads.
    EXPECT_TRUE(loader.Load("chain/1.lua")) << Tail(loader.GetLastError());
    EXPECT_EQ("1", Eval("rawget(_G, 'chain/1.lua').level"));
}

TEST_F(GameDataTest, NamesPastTheLimitsAreRefusedBeforeAnythingIsRead) {
    Write("secret.txt", "GameData = {}"); // one level above the root DATA:Attrib/units
    // The first name has 255 + 4 = 259 characters and fails on its own. The second has 249 and
    // passes that check, but with the 17 characters of the root and a separator it comes to 267,
    // too long for a path. The last two leave the root, one directly and one after first going
    // down into x.
    struct Case {
        std::string name;
        const char* trace;
    } const cases[] = {
        {std::string(255, 'a') + ".lua", "LUAGAMEDATA -- Name of 259 characters is longer than 254: "},
        {std::string(245, 'b') + ".lua", "LUAGAMEDATA -- Search root 'DATA:Attrib/units' and name '"},
        {"../secret.txt", "LUAGAMEDATA -- Name climbs above its search root: ../secret.txt"},
        {"x/../../secret.txt", "LUAGAMEDATA -- Name climbs above its search root: x/../../secret.txt"},
    };
    SetMarkers();
    Loader loader(ostrel, {"DATA:Attrib/units"});
    for (const Case& c : cases) {
        traces.clear();
        EXPECT_FALSE(loader.Load(c.name.c_str()));
        ASSERT_EQ(1u, traces.size());
        EXPECT_EQ(0u, traces[0].find(c.trace)) << traces[0];
        // A checksum of 0 shows that not a single byte was read before the refusal.
        EXPECT_EQ(0ul, loader.GetCRC());
        ExpectMarkersBack();
    }
    // Climbing that stays inside the root is an ordinary name.
    Write("units/a/unit.lua", "GameData = { ok = true }");
    // Here b/.. cancels out and ./ adds nothing, which leaves a/unit.lua. The test never creates a
    // folder b.
    EXPECT_TRUE(loader.Load("b/../a/./unit.lua"));
}

// Files from strangers: a strict metatable on the globals, temporaries overwritten,
// Inherit from inside a coroutine.
TEST_F(GameDataTest, HostileFilesCannotBreakTheBookkeeping) {
    WriteWorkedExample();
    // After this file every read or write of an undefined global raises an error, and the loader
    // still has to fetch GameData and put the host's tables back.
    Write("strict.lua",
          "GameData = { x = 1 }\n"
          "setmetatable(_G, { __index = function(t, k) error('strict: ' .. tostring(k)) end,\n"
          "                   __newindex = function(t, k) error('strict: ' .. tostring(k)) end })\n");
    // Overwrites the slot of its own load, t_2, as well as t_1, which the outer load still needs.
    // The caller's tables can only come back if the loader keeps them somewhere else too.
    Write("scribbler.lua", "GameData = { y = 2 }\n t_2 = 'junk'; tm_2 = 'junk'; t_1 = 'junk'\n");
    Write("outer.lua", "GameData = { own = true }\nGameData.s = Reference('scribbler.lua')\n");
    // Inherit runs on the coroutine's own lua_State, so the result must be pushed there. If it
    // fails, the error text ends up in health and shows in the comparison.
    Write("threaded.lua", "local co = coroutine.create(function() return Inherit('base/unit.lua') end)\n"
                          "local ok, copy = coroutine.resume(co)\n"
                          "GameData = { ok = ok, health = type(copy) == 'table' and copy.health or copy }\n");
    SetMarkers();
    Loader loader(ostrel, roots);
    // outer.lua runs as load 1 (t_1), scribbler.lua as load 2 (t_2), which it overwrites.
    EXPECT_TRUE(loader.Load("outer.lua")) << loader.GetLastError();
    EXPECT_EQ("true", Eval("rawget(_G, 'outer.lua').own"));
    EXPECT_EQ("2", Eval("rawget(_G, 'outer.lua').s.y"));
    ExpectMarkersBack();

    // The loader's own reads and writes after the file ignore the metatable it set.
    EXPECT_TRUE(loader.Load("strict.lua")) << loader.GetLastError();
    // Read with rawget, since the strict metatable is still on the globals.
    EXPECT_EQ("true", Eval("rawequal(rawget(_G, 'GameData'), keptData)"));
    // Reset with that metatable in place: registering the functions raises, and the
    // reset reports it instead of ending the process.
    traces.clear();
    loader.Reset();
    ASSERT_EQ(1u, traces.size());
    EXPECT_EQ(0u, traces[0].find("LUAGAMEDATA -- Reset: ")) << traces[0];
    lua_State* state = L();
    // Removes the metatable through the C API: the nil is taken by lua_setmetatable, the pushed
    // globals table by the pop. Now the next Reset can define its functions again.
    lua_pushvalue(state, LUA_GLOBALSINDEX);
    lua_pushnil(state);
    lua_setmetatable(state, -2);
    lua_pop(state, 1);
    loader.Reset(); // every global goes, the libraries too: open them again
    const int top = lua_gettop(state);
    // Opening the libraries leaves values on the stack, and lua_settop removes them. The string
    // library is needed again by Temporaries.
    luaopen_base(state);
    luaopen_string(state);
    lua_settop(state, top);
    SetMarkers();
    ExpectMarkersBack();

    EXPECT_TRUE(loader.Load("threaded.lua")) << loader.GetLastError();
    EXPECT_EQ("true", Eval("rawget(_G, 'threaded.lua').ok"));
    EXPECT_EQ("100", Eval("rawget(_G, 'threaded.lua').health"));
    ExpectMarkersBack();
}

TEST_F(GameDataTest, UntrustedStatesDoNotFollowLinksOutOfTheMount) {
    TempFolder outside;
    outside.WriteFile("secret.lua", "GameData = { secret = true }");
    Write("inside.lua", "GameData = { inside = true }");
    // The link lies inside the mounted folder, its target in another one.
    std::filesystem::create_symlink(outside.PathOf("secret.lua"), folder.PathOf("Attrib/link.lua"));

    // The default state follows the link, which proves that the link works and that the refusal
    // below is due to the kind of state.
    Loader trusting(ostrel, roots);
    EXPECT_TRUE(trusting.Load("link.lua"));

    // A state of its own, so link.lua is not already there as a loaded table from the first
    // loader.
    Ostrel stranger("mod", Ostrel::UNTRUSTED);
    Loader confined(stranger, roots);
    // An ordinary file still loads, so the refusal concerns the link and not the whole mount.
    EXPECT_TRUE(confined.Load("inside.lua"));
    traces.clear();
    EXPECT_FALSE(confined.Load("link.lua"));
    ASSERT_EQ(1u, traces.size());
    // The refused link is reported like a missing file, with no hint that something is there.
    EXPECT_EQ("LUAGAMEDATA -- Could not find link.lua", traces[0]);
}

TEST_F(GameDataTest, ByteOrderMarkIsSkippedButCounted) {
    // The three bytes of the UTF-8 mark stand before the first statement. The parser must not see
    // them, but the checksum covers the file as it is on disk. The last escape ends at the G,
    // which is not a hexadecimal digit.
    const std::string text = "\xEF\xBB\xBFGameData = { marked = true }\n";
    Write("bom.lua", text);
    Loader loader(ostrel, roots);
    ASSERT_TRUE(loader.Load("bom.lua")) << printed;
    EXPECT_EQ("true", Eval("rawget(_G, 'bom.lua').marked"));
    EXPECT_EQ(Crc32(text), loader.GetCRC());
}

TEST_F(GameDataTest, ValuesAChunkReturnsDoNotStayOnTheStack) {
    Write("returns.lua", "GameData = {}\nreturn 1, 2, 3\n");
    Loader loader(ostrel, roots);
    const int top = lua_gettop(L());
    ASSERT_TRUE(loader.Load("returns.lua"));
    EXPECT_EQ(top, lua_gettop(L()));
    // GetType looks in the table at the top of the stack. A value left there by the chunk would be
    // taken for the current table.
    EXPECT_EQ(Ostrel::LUATYPE_TABLE, ostrel.GetType("returns.lua")); // the current table is on top
}

TEST_F(GameDataTest, CopiesShareTheBindingsOfTheLoaderThatMadeThem) {
    WriteWorkedExample();
    auto original = std::make_unique<Loader>(ostrel, roots);
    {
        Loader copy(*original);
        ASSERT_TRUE(copy.Load("units/scout.lua")) << AllAlerts();
        // The copy read scout; the shared Inherit and Reference act on the original.
        EXPECT_EQ(Crc32(kScout), copy.GetCRC());
        EXPECT_EQ(Crc32(std::string(kBaseUnit) + kCloak), original->GetCRC());
    }
    EXPECT_EQ(Ostrel::LUATYPE_FUNCTION, ostrel.GetType("Inherit")); // the copy's release kept them

    // A copy that resets binds functions of its own.
    Loader copy(*original);
    // Reset empties the globals and binds new functions that act on the copy, so from here on
    // nested files count for the copy.
    copy.Reset();
    EXPECT_EQ(Ostrel::LUATYPE_NIL, ostrel.GetType("print")); // every global went
    EXPECT_EQ(Ostrel::LUATYPE_NIL, ostrel.GetType("units/scout.lua"));
    EXPECT_EQ(Ostrel::LUATYPE_FUNCTION, ostrel.GetType("Inherit"));
    const unsigned long before = original->GetCRC();
    ASSERT_TRUE(copy.Load("units/scout.lua")) << AllAlerts();
    // Unchanged, because the functions that scout calls no longer belong to the original.
    EXPECT_EQ(before, original->GetCRC());
    // The copy started from the original's checksum and read all three files again.
    EXPECT_EQ(Crc32(std::string(kBaseUnit) + kCloak + kScout + kBaseUnit + kCloak), copy.GetCRC());
}

TEST_F(GameDataTest, BindingsOfAVanishedLoaderRaiseAScriptError) {
    Write("units/orphan.lua", "GameData = Inherit('base/unit.lua')\n");
    auto maker = std::make_unique<Loader>(ostrel, roots);
    Loader orphan(*maker);
    // The copy keeps the shared functions registered, but the loader they act on is gone. A call
    // must notice that and raise an error instead of using the destroyed loader.
    maker.reset();
    EXPECT_EQ(Ostrel::LUATYPE_FUNCTION, ostrel.GetType("Inherit"));
    EXPECT_FALSE(orphan.Load("units/orphan.lua"));
    ASSERT_EQ(1u, alerts.size());
    EXPECT_NE(std::string::npos,
              alerts[0].find("function 'Inherit' belongs to an attribute loader that no longer exists"))
        << alerts[0];
}

// Reset runs the finalisers of the files' garbage: one that raises ends the collection
// early, with a trace, also while another table is current, and the script functions are
// bound again all the same.
TEST_F(GameDataTest, ResetSurvivesAFinaliserThatRaises) {
    WriteWorkedExample();
    Loader loader(ostrel, roots);
    // The high threshold keeps the collector from running before Reset does. error is saved in a
    // local because the global of that name is gone by the time the finaliser runs.
    Run("collectgarbage(1000000) "
        "local raise, p = error, newproxy(true) "
        "getmetatable(p).__gc = function() raise('finaliser raised') end p = nil");
    // Another table is made current, so the reset has to work with more on the stack than the
    // globals.
    ostrel.PushTable("elsewhere");
    traces.clear();
    loader.Reset();
    ASSERT_EQ(1u, traces.size()) << AllTraces();
    EXPECT_EQ(0u, traces[0].find("LUAGAMEDATA -- Reset: ")) << traces[0];
    EXPECT_NE(std::string::npos, traces[0].find("finaliser raised")) << traces[0];
    EXPECT_EQ(ostrel.GetType("Inherit"), Ostrel::LUATYPE_FUNCTION);
    ostrel.PopTable();
    // Neither the failed collection nor the error message may leave anything on the stack.
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(GameDataTest, ResetReadsFilesAgainAndKeepsTheChecksumGoing) {
    Write("unit.lua", "GameData = { n = 1 }");
    Loader loader(ostrel, roots);
    ASSERT_TRUE(loader.Load("unit.lua"));
    loader.Reset();
    EXPECT_EQ(Ostrel::LUATYPE_NIL, ostrel.GetType("unit.lua"));
    EXPECT_EQ(Ostrel::LUATYPE_FUNCTION, ostrel.GetType("Reference"));
    ASSERT_TRUE(loader.Load("unit.lua"));
    // The same text counts twice: Reset forgets the loaded tables but not the checksum, which goes
    // on from its old value.
    EXPECT_EQ(Crc32("GameData = { n = 1 }GameData = { n = 1 }"), loader.GetCRC());
}

TEST_F(GameDataTest, DestroyingTheLastShareRemovesTheScriptFunctions) {
    {
        Loader loader(ostrel, roots);
        // At the end of the block the copy goes first and the original after it. The functions may
        // disappear only with the second.
        Loader copy(loader);
        EXPECT_EQ(Ostrel::LUATYPE_FUNCTION, ostrel.GetType("InheritMeta"));
    }
    for (const char* name : {"Inherit", "Reference", "InheritMeta"}) {
        EXPECT_EQ(Ostrel::LUATYPE_NIL, ostrel.GetType(name)) << name;
    }
}

TEST_F(GameDataTest, ObserverSeesEveryEdgeAndFile) {
    WriteWorkedExample();
    struct Recorder : LuaGameData::LoadObserver {
        std::vector<std::string> events;
        void OnEdge(const LuaGameData::Edge& edge) override {
            // Indexed by the value of edge.kind, so the order of the names has to match the order
            // of the enumeration.
            static const char* const kinds[] = {"Inherit", "Reference", "InheritMeta"};
            // from may be null, which is written as "-" here.
            events.push_back(std::string(kinds[edge.kind]) + " " + (edge.from ? edge.from : "-") + ":" +
                             std::to_string(edge.line) + " -> " + edge.to);
        }
        void OnFileDone(const char* name, const char* path, bool ok, const char* error) override {
            events.push_back(std::string(ok ? "done " : "failed ") + name + " " + path + " " + error);
        }
    } recorder;
    Loader loader(ostrel, roots);
    // The loader is only given a pointer, so the recorder is declared before it and outlives it.
    loader.SetObserver(&recorder);
    ASSERT_TRUE(loader.Load("units/scout.lua"));
    // An edge is reported before the file it leads to, and a file is done only after everything it
    // asked for; the scout therefore comes last. InheritMeta has an edge but no second "done" for
    // the base, which was loaded already. The text after each path is empty on success, hence the
    // space at the end.
    const std::vector<std::string> expected = {
        "Inherit units/scout.lua:1 -> base/unit.lua",     "done base/unit.lua DATA:Attrib/base/unit.lua ",
        "Reference units/scout.lua:3 -> gear/cloak.lua",  "done gear/cloak.lua DATA:Attrib/gear/cloak.lua ",
        "InheritMeta units/scout.lua:4 -> base/unit.lua", "done units/scout.lua DATA:Attrib/units/scout.lua ",
    };
    EXPECT_EQ(expected, recorder.events);
}

// ---------------------------------------------------------------- directory mapper

class DirMapperTest : public ::testing::Test {
protected:
    DirMapperTest() { VirtualFiles::Mount("DATA", folder.Path().c_str()); }
    ~DirMapperTest() override { VirtualFiles::Unmount("DATA"); }

    std::string Map(const DirMapper& mapper, const char* name, unsigned size = 260, bool* found = nullptr) {
        // Filled with X so that an empty result can only come from a terminator written by the
        // mapper. The extra element keeps the vector from being empty, whatever the size.
        std::vector<char> out(size + 1, 'X');
        const bool result = mapper.Mapper(name, out.data(), size);
        if (found != nullptr) {
            *found = result;
        }
        return out.data();
    }
    std::vector<std::string> Keys(const DirMapper& mapper) {
        std::vector<std::string> keys;
        // The map iterates in key order, so the lists compared in the tests are sorted and do not
        // depend on the order in which the folder is read.
        for (DirMapper::const_iterator it = mapper.Begin(); it != mapper.End(); ++it) {
            keys.push_back(it->first);
        }
        return keys;
    }

    TempFolder folder;
};

TEST_F(DirMapperTest, IndexesAttributeFilesByLowerCaseRelativeName) {
    folder.WriteFile("Attrib/vehicles/Tank.lua", "");
    folder.WriteFile("Attrib/vehicles/Sub/Jeep.NIL", "");
    folder.WriteFile("Attrib/vehicles/readme.txt", "");
    // A folder whose name ends in .lua must not be taken for an attribute file.
    std::filesystem::create_directories(folder.PathOf("Attrib/vehicles/folder.lua"));
    DirMapper mapper;
    mapper.AddDirectoryToMap("DATA:Attrib/vehicles");
    // Keys are lower case with backslashes, so lookups ignore case. Values keep the spelling on
    // disk, joined to the directory name exactly as it was given.
    const std::map<std::string, std::string> expected = {
        {"sub\\jeep.nil", "DATA:Attrib/vehicles\\Sub\\Jeep.NIL"},
        {"tank.lua", "DATA:Attrib/vehicles\\Tank.lua"},
    };
    EXPECT_EQ(expected, (std::map<std::string, std::string>(mapper.Begin(), mapper.End())));

    bool found = false;
    // The result is the stored path without the 12 characters of "DATA:Attrib/", so it can be used
    // relative to the attribute root.
    EXPECT_EQ("vehicles\\Tank.lua", Map(mapper, "TANK.LUA", 260, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ("vehicles\\Sub\\Jeep.NIL", Map(mapper, "SUB\\jeep.nil", 260, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ("", Map(mapper, "readme.txt", 260, &found));
    EXPECT_FALSE(found);
    EXPECT_EQ("", Map(mapper, "nothing.lua", 260, &found));
    EXPECT_FALSE(found);

    // Cut results, and the two smallest buffers.
    EXPECT_EQ("vehi", Map(mapper, "tank.lua", 5, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ("", Map(mapper, "tank.lua", 1, &found));
    EXPECT_TRUE(found);
    char untouched[4] = "abc";
    // With a size of 0 there is no room even for the terminator: the mapper writes nothing and
    // returns false, although the name is known.
    EXPECT_FALSE(mapper.Mapper("tank.lua", untouched, 0));
    EXPECT_STREQ("abc", untouched);
}

TEST_F(DirMapperTest, FirstDirectoryWinsAndSeparatorsDoNotMatter) {
    folder.WriteFile("Attrib/mod/unit.lua", "");
    folder.WriteFile("Attrib/base/unit.lua", "");
    folder.WriteFile("Attrib/base/only.lua", "");
    DirMapper mapper;
    mapper.AddDirectoryToMap("DATA:Attrib/mod");
    mapper.AddDirectoryToMap("DATA:Attrib/base/");
    // unit.lua exists in both directories, and the entry made first stays when the second
    // directory is added.
    EXPECT_EQ("mod\\unit.lua", Map(mapper, "Unit.lua"));
    EXPECT_EQ("base/only.lua", Map(mapper, "only.lua")); // the trailing "/" was the separator

    DirMapper plain;
    plain.AddDirectoryToMap("DATA:Attrib/base");
    DirMapper slashed;
    slashed.AddDirectoryToMap("DATA:Attrib/base\\");
    // Only the keys are compared. The stored paths do differ, as they contain the directory name
    // as it was given.
    EXPECT_EQ(Keys(plain), Keys(slashed));

    // Copies are deep; assignment replaces; self-assignment keeps.
    DirMapper copy(mapper);
    copy = plain;
    EXPECT_EQ(Keys(plain), Keys(copy));
    // The assignment to the copy must not have touched the map it was copied from.
    EXPECT_EQ((std::vector<std::string>{"only.lua", "unit.lua"}), Keys(mapper));
    DirMapper& same = mapper;
    // Self-assignment must not clear the map before it copies from it.
    mapper = same;
    EXPECT_EQ((std::vector<std::string>{"only.lua", "unit.lua"}), Keys(mapper));
}

TEST_F(DirMapperTest, OpenItems) {
    folder.WriteFile("x/a.lua", "");
    VirtualFiles::Mount("S", folder.PathOf("x").c_str());
    DirMapper mapper;
    // An empty or null directory name is ignored and adds no entries.
    mapper.AddDirectoryToMap("");
    mapper.AddDirectoryToMap(nullptr);
    EXPECT_TRUE(Keys(mapper).empty());
    // A stored path shorter than "DATA:Attrib/" gives the empty text and true.
    mapper.AddDirectoryToMap("S:");
    ASSERT_EQ((std::vector<std::string>{"a.lua"}), Keys(mapper));
    bool found = false;
    EXPECT_EQ("", Map(mapper, "A.LUA", 260, &found));
    EXPECT_TRUE(found);
    VirtualFiles::Unmount("S");

    // Relative names of 260 characters or more are skipped.
    const std::string longFolder = std::string(200, 'd') + "/" + std::string(60, 'e');
    folder.WriteFile("Attrib/long/" + longFolder + "/z.lua", "");
    folder.WriteFile("Attrib/long/short.lua", "");
    DirMapper longMapper;
    longMapper.AddDirectoryToMap("DATA:Attrib/long");
    // The file that is too long is left out on its own; short.lua next to it is still indexed.
    EXPECT_EQ((std::vector<std::string>{"short.lua"}), Keys(longMapper));
}

} // namespace
