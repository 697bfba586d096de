// OstrelSaveTest.cpp: the saved-state text: its traditional form where that reads
// back, the forms that replace it where it would lose data, the single-entry writers,
// save overrides, failures, and the block container.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "../Platform/TempFolder.h"
#include "Lua/lua.h"
#include "Ostrel/OstrelSave.h"
#include "Ostrel/OstrelSaveText.h"
#include "OstrelTestSupport.h"
#include "Platform/ParcelFile.h"
#include "Platform/VirtualFiles.h"
#include "SaveTestSupport.h"

namespace {

using SaveSupport::Load;
using SaveSupport::Save;

class SaveTest : public OstrelFixture {
protected:
    // Saves, loads the text into a fresh state (base library only) and checks that every
    // global named in names came back the same.
    std::string RoundTrip(const std::vector<const char*>& names, bool indent = false, bool sortKeys = true) {
        bool saved = false;
        const std::string text = Save(ostrel, indent, sortKeys, &saved);
        EXPECT_TRUE(saved) << text;
        Ostrel fresh("fresh");
        std::string alerts, printed;
        fresh.SetOnAlert([&alerts](const char* message) { alerts += message; });
        fresh.SetOnPrint([&printed](const char* message) { printed += message; });
        EXPECT_TRUE(Load(fresh, text)) << alerts << printed << "\n" << text;
        for (const char* name : names) {
            std::string difference;
            EXPECT_TRUE(SaveSupport::SameGlobal(ostrel, fresh, name, difference)) << difference << "\n"
                                                                                  << text;
        }
        // Saving what was loaded gives the same text (sorted keys do not depend on the
        // order in which tables yield them).
        if (sortKeys) {
            EXPECT_EQ(Save(fresh, indent, sortKeys), text);
        }
        return text;
    }

    std::string SaveVar(const char* name, bool indent = false, bool sortKeys = true, bool* ok = nullptr) {
        MemoryStream stream;
        stream.Open(0, STREAM_MODE_WRITE);
        const bool written = OstrelSave::SaveLuaVar(ostrel, name, indent, sortKeys, stream);
        if (ok != nullptr) {
            *ok = written;
        }
        return std::string(stream.GetBuffer(), stream.GetLen());
    }

    void Set(const char* name, double value) { OstrelSetDouble(ostrel, name, value); }
};

// The state of the worked example, built by the host.
void BuildWorkedExample(Ostrel& config) {
    ASSERT_TRUE(config.RunString("alive = true\n"
                                 "grid = { { 1 } }\n"
                                 "items = { 'sword', 'shield' }\n"
                                 "lives = 3\n"
                                 "msg = 'a\\nb'\n"
                                 "name = 'Hero'\n"
                                 "note = '\"say hi\"'\n"
                                 "pos = { x = 10, y = -4.5 }\n"
                                 "scores = { [2] = 5, [10] = 7 }\n"
                                 "speed = 2.5\n",
                                 false));
}

const char* const kWorkedExample = "alive = true\n"
                                   "grid =  \n"
                                   "{\n"
                                   "\t \n"
                                   "\t{\n"
                                   "\t\t1,\n"
                                   "\t},\n"
                                   "}\n"
                                   "items =  \n"
                                   "{\n"
                                   "\t\"sword\",\n"
                                   "\t\"shield\",\n"
                                   "}\n"
                                   "lives = 3\n"
                                   "msg = \"a\\nb\"\n"
                                   "name = \"Hero\"\n"
                                   "note = [[\"say hi\"]]\n"
                                   "pos =  \n"
                                   "{\n"
                                   "\tx = 10,\n"
                                   "\ty = -4.50000,\n"
                                   "}\n"
                                   "scores =  \n"
                                   "{\n"
                                   "\t[2] = 5,\n"
                                   "\t[10] = 7,\n"
                                   "}\n"
                                   "speed = 2.50000\n"
                                   "\n";

std::string WithoutTabs(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\t'), text.end());
    return text;
}

TEST_F(SaveTest, WorkedExampleInBothIndentModes) {
    BuildWorkedExample(ostrel);
    EXPECT_EQ(Save(ostrel, true, true), kWorkedExample);
    EXPECT_EQ(Save(ostrel, false, true), WithoutTabs(kWorkedExample));
    RoundTrip({"alive", "grid", "items", "lives", "msg", "name", "note", "pos", "scores", "speed"}, true);
}

// Texts of the traditional format, wherever they read back: script, sortKeys, text.
struct TextCase {
    const char* script;
    bool sortKeys;
    const char* text;
};

const TextCase kTraditionalTexts[] = {
    // byte order of the names: capitals, then the underscore, then small letters
    {"alpha = 1 Zeta = 2 _mid = 3", true, "Zeta = 2\n_mid = 3\nalpha = 1\n\n"},
    // numeric tables in ascending order whatever sortKeys says
    {"t = { [10] = 'c', [2] = 'a', [7] = 'b' }", false,
     "t =  \n{\n[2] = \"a\",\n[7] = \"b\",\n[10] = \"c\",\n}\n\n"},
    {"t = { 10, 20, 30 }", false, "t =  \n{\n10,\n20,\n30,\n}\n\n"},
    {"t = { [1] = 'x', [3] = 'y' }", true, "t =  \n{\n[1] = \"x\",\n[3] = \"y\",\n}\n\n"},
    {"t = { [0] = 'z', 'a' }", true, "t =  \n{\n[0] = \"z\",\n[1] = \"a\",\n}\n\n"},
    // numbers: integers whole, fractions with five decimals where that reads back
    {"n = { 3, -2, 100000000000000000000, 0.1, 2.5, 0.75 }", true,
     "n =  \n{\n3,\n-2,\n100000000000000000000,\n0.10000,\n2.50000,\n0.75000,\n}\n\n"},
    // strings: quoted, [[...]] for a backslash or a double quote, \n for line feeds
    {"s = 'plain' b = 'back\\\\slash' q = 'say \"hi\"' l = 'two\\nlines'", true,
     "b = [[back\\slash]]\nl = \"two\\nlines\"\nq = [[say \"hi\"]]\ns = \"plain\"\n\n"},
    // PI is skipped only as a number, the library tables and arg at every depth
    {"PI = { 3 } t = { arg = { 1 }, PI = 3, keep = 1 }", true,
     "PI =  \n{\n3,\n}\nt =  \n{\nkeep = 1,\n}\n\n"},
    {"PI = 3", true, "\n"},
    // a string-first table written sorted brackets its number keys
    {"t = { a = 1 } t[2] = 5 t[10] = 7", true, "t =  \n{\n[10] = 7,\n[2] = 5,\na = 1,\n}\n\n"},
    // a numeric table whose string keys hold functions: the list is bracketed (atoi
    // gives the names 0), and nothing is lost
    {"t = { 1, 2, 3, f = print }", true, "t =  \n{\n[1] = 1,\n[2] = 2,\n[3] = 3,\n}\n\n"},
    // ... and a number key 0 met once per such name is written once per name
    {"t = { 'a' } t[0] = 'z' t.f = print t.g = print", true,
     "t =  \n{\n[0] = \"z\",\n[0] = \"z\",\n[0] = \"z\",\n[1] = \"a\",\n}\n\n"},
    // functions, and the standard names, leave no trace; empty tables keep their braces
    {"f = print e = {}", true, "e =  \n{\n}\n\n"},
    {"", true, "\n"},
};

TEST_F(SaveTest, TraditionalTextsAreKeptWhereTheyReadBack) {
    for (const TextCase& textCase : kTraditionalTexts) {
        Ostrel config("case");
        config.RegisterLibrary(Ostrel::STDLIB_MATH);
        ASSERT_TRUE(config.RunString(textCase.script, false)) << textCase.script;
        const std::string text = Save(config, false, textCase.sortKeys);
        EXPECT_EQ(text, textCase.text) << textCase.script;
        Ostrel fresh("fresh");
        EXPECT_TRUE(Load(fresh, text)) << text;
    }
}

TEST_F(SaveTest, MixedTableWrittenSortedIsWrittenTheSameWhateverItsFirstKey) {
    // Array part first (a numeric-first table) or a string first: one text.
    Run("a = { 10, 20, 30 } a.n = 3");
    Run("b = { n = 3 } b[1] = 10 b[2] = 20 b[3] = 30");
    const std::string text = RoundTrip({"a", "b"});
    EXPECT_NE(text.find("a =  \n{\n[1] = 10,\n[2] = 20,\n[3] = 30,\nn = 3,\n}\n"), std::string::npos) << text;
    EXPECT_NE(text.find("b =  \n{\n[1] = 10,\n[2] = 20,\n[3] = 30,\nn = 3,\n}\n"), std::string::npos) << text;
}

TEST_F(SaveTest, UnsortedNumericFirstTableKeepsItsStringKeysAfterTheNumbers) {
    Run("t = { 10, 20, 30 } t.n = 3");
    const std::string text = RoundTrip({"t"}, false, false);
    EXPECT_EQ(text, "t =  \n{\n10,\n20,\n30,\nn = 3,\n}\n\n");
}

TEST_F(SaveTest, LongStringsAndZeroBytesAreWrittenWhole) {
    ostrel.RegisterLibrary(Ostrel::STDLIB_STRING);
    Run("long = string.rep('abcdefgh', 1000) zeros = 'a\\0b\\0' .. '1' lead = '\\0'");
    const std::string text = RoundTrip({"long", "zeros", "lead"});
    EXPECT_NE(text.find("zeros = \"a\\0b\\0001\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("lead = \"\\0\"\n"), std::string::npos) << text;
    EXPECT_GT(text.size(), 8000u);
}

TEST_F(SaveTest, StringsThatLongBracketsWouldChangeAreEscaped) {
    ostrel.RegisterLibrary(Ostrel::STDLIB_STRING);
    Run("both = 'a\\\\b\\nc' "    // backslash and line feed
        "closes = 'x]]\"y' "      // ]] would end [[...]] early
        "opens = 'x[[\"y' "       // [[ would nest
        "tail = '\"x]' "          // a trailing ] would join the closing brackets
        "leading = '\\n\"x' "     // a leading line feed would be dropped
        "carriage = 'a\\r\\\\b' " // kept as it is
        "allBytes = '' "
        "for i = 0, 255 do allBytes = allBytes .. string.char(i) end");
    const std::string text =
        RoundTrip({"both", "closes", "opens", "tail", "leading", "carriage", "allBytes"});
    EXPECT_NE(text.find("both = \"a\\\\b\\nc\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("closes = \"x]]\\\"y\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("carriage = [[a\r\\b]]\n"), std::string::npos) << text;
}

TEST_F(SaveTest, NumbersReadBackBitForBit) {
    // Values made by the host, so that the interpreter's own reader plays no part.
    const double values[] = {1.0 / 3,
                             0.000001,
                             0.1,
                             2.5,
                             -4.5,
                             0.3,
                             0.7,
                             1e300,
                             -1e-300,
                             5e-324,
                             2.2250738585072014e-308,
                             1.7976931348623157e308,
                             1152921504606846977.0,
                             123.456,
                             9007199254740993.0,
                             -0.0,
                             3.0,
                             1e20};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
        names.push_back("n" + std::to_string(i));
        Set(names.back().c_str(), values[i]);
    }
    Set("inf", HUGE_VAL);
    Set("minusInf", -HUGE_VAL);
    Set("nan", std::nan(""));
    std::vector<const char*> all = {"inf", "minusInf", "nan"};
    for (const std::string& name : names) {
        all.push_back(name.c_str());
    }
    const std::string text = RoundTrip(all);
    // The traditional texts stay where they read back; others are the shortest exact ones.
    for (const char* expected :
         {"n1 = 1/1000000\n", "n0 = 1/3\n", "n2 = 0.10000\n", "n3 = 2.50000\n", "n4 = -4.50000\n",
          "n6 = 7/10\n", "n15 = 0/-1\n", "n16 = 3\n", "n17 = 100000000000000000000\n", "inf = 1/0\n",
          "minusInf = -1/0\n", "nan = 0/0\n"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // No exponent anywhere: the reader takes none.
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
}

TEST(SaveNumberText, TraditionalTextIsPrintfsWhereverItReadsBack) {
    std::mt19937_64 random(7);
    int traditional = 0;
    for (int i = 0; i < 100000; ++i) {
        const int scale = static_cast<int>(random() % 40) - 20;
        double value =
            std::ldexp(static_cast<double>(random() >> 11), scale - 53 + static_cast<int>(random() % 30));
        if (random() % 4 == 0) {
            value = std::floor(value);
        }
        if (random() % 2 == 0) {
            value = -value;
        }
        char expected[700];
        std::snprintf(expected, sizeof expected, value == std::floor(value) ? "%0.0f" : "%0.5f", value);
        char text[OstrelSaveText::kNumberTextSize];
        OstrelSaveText::NumberText(value, text);
        if (value != 0 && OstrelSaveText::ReadsBackAs(expected, value)) {
            ++traditional;
            ASSERT_STREQ(text, expected) << value;
        } else {
            // Whatever else it writes: no exponent, and (if a plain decimal) exact.
            ASSERT_EQ(std::strchr(text, 'e'), nullptr) << text;
        }
    }
    EXPECT_GT(traditional, 5000);
}

TEST_F(SaveTest, KeysAreWrittenFromTheKeyItself) {
    Run("t = { [1.5] = 'frac', [-3] = 'neg', [4294967296] = 'big', ['12'] = 'digits', ['1abc'] = 'mixed', "
        "['end'] = 'reserved', ['a-b'] = 'dash', ['a b'] = 'space', [''] = 'empty', [true] = 'yes', "
        "[false] = 'no', plain = 'name' } "
        "n = { [-1] = 'a', [0.5] = 'b', [2] = 'c' } "
        "s = { x = 1 } s[1] = 'one'");
    const std::string text = RoundTrip({"t", "n", "s"});
    for (const char* expected : {"[1.50000] = \"frac\",", "[-3] = \"neg\",", "[\"12\"] = \"digits\",",
                                 "[\"end\"] = \"reserved\",", "[true] = \"yes\",", "plain = \"name\","}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // A string-first table never turns its number keys into list items.
    const std::string unsorted = RoundTrip({"t", "n", "s"}, false, false);
    EXPECT_NE(unsorted.find("[1] = \"one\","), std::string::npos) << unsorted;
}

TEST_F(SaveTest, GlobalsThatAreNoNamesAreIndexedThroughTheGlobals) {
    Run("_G['a b'] = 1 _G['while'] = 2 _G[7] = 'seven' _G[true] = 'yes' plain = 3");
    std::string text = RoundTrip({"plain"});
    EXPECT_NE(text.find("getfenv()[\"a b\"] = 1\n"), std::string::npos) << text;
    Ostrel fresh("fresh");
    ASSERT_TRUE(Load(fresh, text));
    lua_State* F = fresh.GetState();
    lua_pushnumber(F, 7);
    lua_gettable(F, LUA_GLOBALSINDEX);
    EXPECT_STREQ(lua_tostring(F, -1), "seven");
    lua_pop(F, 1);

    // A saved state that assigns getfenv itself names the globals through a local.
    Run("getfenv = 'not a function' _globals = 'taken'");
    text = RoundTrip({"plain", "getfenv", "_globals"});
    EXPECT_EQ(text.rfind("local _globals_ = getfenv()\n", 0), 0u) << text;
    EXPECT_NE(text.find("_globals_[\"a b\"] = 1\n"), std::string::npos) << text;
}

TEST_F(SaveTest, CyclesAreRebuiltAfterTheEntry) {
    Run("t = { 1, 2, name = 'loop' } t[3] = t t.self = t t.inner = { up = t, deeper = {} } "
        "t.inner.deeper.back = t.inner "
        "me = _G "
        "_G['odd name'] = { } _G['odd name'].again = _G['odd name']");
    const std::string text = RoundTrip({"t", "odd name"});
    for (const char* expected :
         {"t[3] = t\n", "t.self = t\n", "t.inner.up = t\n", "t.inner.deeper.back = t.inner\n",
          "me = getfenv()\n", "getfenv()[\"odd name\"].again = getfenv()[\"odd name\"]\n"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    Ostrel fresh("fresh");
    ASSERT_TRUE(Load(fresh, text));
    lua_State* F = fresh.GetState();
    lua_getglobal(F, "me");
    EXPECT_TRUE(lua_rawequal(F, -1, LUA_GLOBALSINDEX));
    lua_pop(F, 1);
}

TEST_F(SaveTest, SharedTablesWithoutCyclesAreWrittenOncePerPlace) {
    Run("shared = { 1 } a = { x = shared, y = shared }");
    const std::string text = RoundTrip({"a", "shared"});
    Ostrel fresh("fresh");
    ASSERT_TRUE(Load(fresh, text));
    ASSERT_TRUE(fresh.RunString("same = a.x == a.y", false));
    bool same = true;
    EXPECT_TRUE(fresh.GetBoolean("same", same));
    EXPECT_FALSE(same);

    // Sharing whose text would never end (every link doubles it) is refused, and soon.
    Run("local t = {} for i = 1, 60 do t = { t, t } end doubling = t");
    SaveSupport::TraceCatcher traces;
    bool saved = true;
    Save(ostrel, false, true, &saved);
    EXPECT_FALSE(saved);
    ASSERT_EQ(traces.Get().size(), 1u);
    EXPECT_NE(traces.Get()[0].find("shared so often"), std::string::npos) << traces.All();
}

TEST_F(SaveTest, NestingIsRefusedWhereTheCompilerCouldNotReadIt) {
    // 100 levels load; 101 are refused with a note instead of text that cannot load.
    Run("function nest(n) local t = { leaf = true } for i = 1, n - 1 do t = { t } end return t end "
        "deep = nest(100)");
    RoundTrip({"deep"});
    Run("deep = nest(101)");
    SaveSupport::TraceCatcher traces;
    bool saved = true;
    Save(ostrel, true, true, &saved);
    EXPECT_FALSE(saved);
    ASSERT_EQ(traces.Get().size(), 1u);
    EXPECT_NE(traces.Get()[0].find("deeper than 100 levels"), std::string::npos) << traces.All();

    // Wide lists nested deeply hold many registers: written so that they still load.
    Run("function wide(n) local t = { 'leaf' } for i = 1, n do local w = {} for j = 1, 31 do w[j] = j end "
        "w[32] = t t = w end return t end "
        "deep = nil wideNest = wide(12)");
    RoundTrip({"wideNest"});
}

TEST_F(SaveTest, SaveLuaVarAndTableContents) {
    Run("f = print n = 3 s = 'text' t = { a = 1 } PI = 3 self = { } self.me = self _G['12'] = 1");
    bool written = true;
    EXPECT_EQ(SaveVar("f", false, true, &written), "");
    EXPECT_FALSE(written);
    EXPECT_EQ(SaveVar("PI", false, true, &written), "");
    EXPECT_FALSE(written);
    EXPECT_EQ(SaveVar("n", false, true, &written), "n = 3\n");
    EXPECT_TRUE(written);
    EXPECT_EQ(SaveVar("t", true), "t =  \n{\n\ta = 1,\n}\n");
    EXPECT_EQ(SaveVar("self"), "self =  \n{\n}\nself.me = self\n");
    // The name 12 addresses the number key 12, which holds nothing.
    EXPECT_EQ(SaveVar("12", false, true, &written), "");
    EXPECT_FALSE(written);

    MemoryStream stream;
    stream.Open(0, STREAM_MODE_WRITE);
    EXPECT_TRUE(OstrelSave::WriteLuaTableContents(ostrel, "t", true, true, stream));
    EXPECT_EQ(std::string(stream.GetBuffer(), stream.GetLen()), "\ta = 1,\n");
    EXPECT_FALSE(OstrelSave::WriteLuaTableContents(ostrel, "n", true, true, stream));
    EXPECT_FALSE(OstrelSave::WriteLuaTableContents(ostrel, "missing", true, true, stream));
    SaveSupport::TraceCatcher traces;
    EXPECT_FALSE(OstrelSave::WriteLuaTableContents(ostrel, "self", true, true, stream));
    EXPECT_EQ(traces.Get().size(), 1u);

    // The current table, not the globals, holds the entry.
    ostrel.PushTable("t");
    EXPECT_EQ(SaveVar("a"), "a = 1\n");
    ostrel.PopTable();
}

// Save overrides: a native function in the metatable writes the value text.
int EmptyConstructor(lua_State* L) {
    lua_pushstring(L, "{}");
    return 1;
}
int NothingUsable(lua_State* L) {
    lua_newtable(L);
    return 1;
}
int Raises(lua_State* L) {
    lua_pushstring(L, "override failed");
    lua_error(L);
    return 0;
}
int Throws(lua_State*) {
    throw std::runtime_error("native trouble");
}
// Records what it sees on the stack: key, holding table, itself, metatable, table.
int Inspects(lua_State* L) {
    const bool layout = lua_isstring(L, -1) && lua_istable(L, -2) && lua_iscfunction(L, -3) &&
                        lua_istable(L, -4) && lua_istable(L, -5) && lua_rawequal(L, -5, -2) == 0;
    lua_pushstring(L, layout ? "'layout as documented'" : "'unexpected layout'");
    return 1;
}

TEST_F(SaveTest, SaveOverridesWriteTheValueText) {
    const std::pair<lua_CFunction, const char*> overrides[] = {
        {EmptyConstructor, "{}"}, {NothingUsable, " \n{\nx = 1,\n}"}, {Inspects, "'layout as documented'"}};
    for (const auto& entry : overrides) {
        Ostrel config("override");
        ASSERT_TRUE(config.RunString("t = { x = 1 } setmetatable(t, { })", false));
        lua_State* C = config.GetState();
        lua_getglobal(C, "t");
        lua_getmetatable(C, -1);
        lua_pushstring(C, OstrelSave::MetaSaveOverride);
        lua_pushcfunction(C, entry.first);
        lua_rawset(C, -3);
        lua_pop(C, 2);
        EXPECT_EQ(Save(config, false, true), std::string("t = ") + entry.second + "\n\n");
    }
    // A script function does not count.
    Run("t = setmetatable({ x = 1 }, { _metasave_override = function() return '{}' end })");
    EXPECT_EQ(Save(ostrel, false, true), "t =  \n{\nx = 1,\n}\n\n");
}

TEST_F(SaveTest, FailingOverridesAndStandardFunctionsAsOverridesEndInFalse) {
    SaveSupport::TraceCatcher traces;
    for (lua_CFunction function : {Raises, Throws}) {
        Ostrel config("override");
        ASSERT_TRUE(config.RunString("t = setmetatable({ x = 1 }, { })", false));
        lua_State* C = config.GetState();
        const int top = lua_gettop(C);
        lua_getglobal(C, "t");
        lua_getmetatable(C, -1);
        lua_pushstring(C, OstrelSave::MetaSaveOverride);
        lua_pushcfunction(C, function);
        lua_rawset(C, -3);
        lua_settop(C, top);
        bool saved = true;
        Save(config, false, true, &saved);
        EXPECT_FALSE(saved);
        EXPECT_EQ(lua_gettop(C), top);
    }
    EXPECT_EQ(traces.Get().size(), 2u) << traces.All();
    // Scripts can only pick functions that exist: none of them gets to the writer's values.
    Run("for _, f in ipairs({ print, error, rawset, next, setmetatable, pcall, tostring, import, "
        "collectgarbage, unpack }) do "
        "  _G['t' .. tostring(_)] = setmetatable({ x = 1 }, { _metasave_override = f }) end");
    const int top = lua_gettop(L());
    Save(ostrel, false, true);
    EXPECT_EQ(lua_gettop(L()), top);
    Run("x = 1");
}

// A stream that takes only some bytes, or throws.
class RefusingStream : public DataStream {
public:
    explicit RefusingStream(unsigned room, bool throws = false) : m_room(room), m_throws(throws) {}
    unsigned Read(void*, unsigned) override { return 0; }
    unsigned Write(const void*, unsigned count) override {
        if (m_throws) {
            throw std::runtime_error("disk full");
        }
        const unsigned taken = std::min(count, m_room);
        m_room -= taken;
        m_written += taken;
        return taken;
    }
    unsigned GetPos() const override { return m_written; }
    unsigned GetLen() const override { return m_written; }

private:
    unsigned m_room;
    bool m_throws;
    unsigned m_written = 0;
};

TEST_F(SaveTest, StreamWriteErrorsAreReported) {
    ostrel.RegisterLibrary(Ostrel::STDLIB_STRING);
    Run("big = string.rep('x', 200000) small = 1");
    SaveSupport::TraceCatcher traces;
    RefusingStream full(100);
    EXPECT_FALSE(OstrelSave::SaveLua(ostrel, false, false, full));
    RefusingStream throwing(0, true);
    EXPECT_FALSE(OstrelSave::SaveLua(ostrel, false, false, throwing));
    RefusingStream roomy(1u << 30);
    EXPECT_TRUE(OstrelSave::SaveLua(ostrel, false, false, roomy));
    EXPECT_EQ(traces.Get().size(), 2u) << traces.All();
}

TEST_F(SaveTest, BlockContainerHoldsTheUnsortedUnindentedText) {
    Run("x = 1");
    MemoryStream container;
    container.Open(0, STREAM_MODE_READWRITE);
    {
        ParcelFile parcel(container);
        ASSERT_TRUE(OstrelSave::SaveLua(ostrel, parcel));
        ASSERT_TRUE(OstrelSave::SaveLua(ostrel, parcel));
    }
    container.SetPos(0);
    ParcelFile parcel(container);
    for (int block = 0; block < 2; ++block) {
        const unsigned start = container.GetPos();
        const BlockHeader header = parcel.ReadDataBlock(OstrelSave::BLOCK_TYPE, OstrelSave::BLOCK_VERSION);
        ASSERT_TRUE(header.IsValid());
        EXPECT_EQ(header.GetType(), 0x4F535452ul);
        EXPECT_STREQ(header.GetName(), "Ostrel Parcel");
        ASSERT_EQ(header.GetSize(), 7u);
        char payload[7];
        ASSERT_EQ(parcel.Read(payload, 7), 7u);
        EXPECT_EQ(std::string(payload, 7), "x = 1\n\n");
        parcel.PopBlock();
        // Read it again through the loader.
        container.SetPos(start);
        Ostrel fresh("");
        ParcelFile again(container);
        EXPECT_TRUE(OstrelSave::LoadLua(fresh, again));
        EXPECT_STREQ(fresh.GetName(), MemoryStream::DEFAULT_NAME);
        double x = 0;
        EXPECT_TRUE(fresh.GetNumber("x", x));
        EXPECT_EQ(x, 1);
    }

    // A state with no globals of its own is one line feed.
    Ostrel empty("empty");
    MemoryStream one;
    one.Open(0, STREAM_MODE_READWRITE);
    ParcelFile onlyBlock(one);
    ASSERT_TRUE(OstrelSave::SaveLua(empty, onlyBlock));
    one.SetPos(0);
    ParcelFile reader(one);
    EXPECT_EQ(reader.ReadDataBlock(OstrelSave::BLOCK_TYPE, OstrelSave::BLOCK_VERSION).GetSize(), 1u);
}

// A container holding one block per entry of blocks: (type, version, payload).
void WriteBlocks(MemoryStream& container,
                 const std::vector<std::tuple<unsigned long, unsigned long, std::string>>& blocks) {
    container.Open(0, STREAM_MODE_READWRITE);
    ParcelFile parcel(container);
    for (const auto& [type, version, payload] : blocks) {
        parcel.WriteDataBlock(type, version, "Ostrel Parcel");
        parcel.Write(payload.data(), static_cast<unsigned>(payload.size()));
        parcel.PopBlock();
    }
    container.SetPos(0);
}

TEST_F(SaveTest, BlockContainerLoadRefusesOtherBlocksAndShortPayloads) {
    MemoryStream container;
    WriteBlocks(container, {{OstrelSave::BLOCK_TYPE, 2, "ran = true\n"},
                            {0x41424344, 1, "ran = true\n"},
                            {OstrelSave::BLOCK_TYPE, 1, "ran = true\n"}});
    ParcelFile parcel(container);
    EXPECT_FALSE(OstrelSave::LoadLua(ostrel, parcel));
    EXPECT_EQ(parcel.GetLastError(), ParcelError::WrongVersion);
    EXPECT_EQ(Eval("ran"), "nil");

    // A payload cut short: nothing runs, and the container says so.
    MemoryStream whole;
    WriteBlocks(whole, {{OstrelSave::BLOCK_TYPE, 1, "ran = true\n"}});
    MemoryStream shorter;
    shorter.Open(0, STREAM_MODE_READWRITE);
    shorter.Write(whole.GetBuffer(), whole.GetLen() - 4);
    shorter.SetPos(0);
    ParcelFile shortReader(shorter);
    EXPECT_FALSE(OstrelSave::LoadLua(ostrel, shortReader));
    EXPECT_TRUE(ParcelErrorIsDamage(shortReader.GetLastError())) << ParcelErrorText(shortReader.GetLastError());
    EXPECT_EQ(Eval("ran"), "nil");

    // A block whose text fails: false, and the container reports no error.
    MemoryStream bad;
    WriteBlocks(bad, {{OstrelSave::BLOCK_TYPE, 1, "= ="}});
    ParcelFile badReader(bad);
    EXPECT_FALSE(OstrelSave::LoadLua(ostrel, badReader));
    EXPECT_EQ(badReader.GetLastError(), ParcelError::None);
}

TEST_F(SaveTest, SavesToFilesThroughTheFileService) {
    TempFolder folder;
    VirtualFiles::Mount("SAVES", folder.Path().c_str());
    BuildWorkedExample(ostrel);
    EXPECT_TRUE(OstrelSave::SaveLua(ostrel, true, true, "SAVES:slot1.lua"));
    EXPECT_EQ(folder.ReadFile("slot1.lua"), kWorkedExample);
    Ostrel fresh("");
    EXPECT_TRUE(OstrelSave::LoadLua(fresh, "SAVES:slot1.lua"));
    EXPECT_STREQ(fresh.GetName(), "SAVES:slot1.lua");
    std::string difference;
    EXPECT_TRUE(SaveSupport::SameGlobal(ostrel, fresh, "grid", difference)) << difference;
    EXPECT_FALSE(OstrelSave::SaveLua(ostrel, false, false, "SAVES:../outside.lua"));
    EXPECT_FALSE(OstrelSave::SaveLua(ostrel, false, false, "SAVES:no/such/folder/state.lua"));
    EXPECT_FALSE(OstrelSave::SaveLua(ostrel, false, false, static_cast<const char*>(nullptr)));
    VirtualFiles::Unmount("SAVES");
}

} // namespace
