// LuaExtensionTest.cpp: the luax_ helpers on a bare interpreter state.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Ostrel/LuaExtension.h"
#include "Ostrel/Ostrel.h"
#include "OstrelTestSupport.h"

namespace {

using ExtensionTest = OstrelFixture;

// A name made only of digits becomes a number key. The value is built in 32 bits: "4294967295"
// still fits, while "4294967296" wraps round to 0. The empty name has no digit to object to and
// also gives 0. A sign, a point, a space or a letter anywhere keeps the whole name a string.
TEST_F(ExtensionTest, VariableNamesOfDigitsAreNumberKeys) {
    struct {
        const char* name;
        int type;
        const char* text;
    } const cases[] = {
        {"12", LUA_TNUMBER, "12"},        {"007", LUA_TNUMBER, "7"},
        {"", LUA_TNUMBER, "0"},           {"4294967295", LUA_TNUMBER, "4294967295"},
        {"4294967296", LUA_TNUMBER, "0"}, {"-1", LUA_TSTRING, "-1"},
        {"+1", LUA_TSTRING, "+1"},        {"1.5", LUA_TSTRING, "1.5"},
        {" 1", LUA_TSTRING, " 1"},        {"1 ", LUA_TSTRING, "1 "},
        {"1a", LUA_TSTRING, "1a"},        {"a.b", LUA_TSTRING, "a.b"},
    };
    for (const auto& c : cases) {
        luax_pushvarname(L(), c.name);
        // The type is read before the text, because lua_tostring changes a number on the stack
        // into a string in place.
        EXPECT_EQ(lua_type(L(), -1), c.type) << c.name;
        EXPECT_STREQ(lua_tostring(L(), -1), c.text) << c.name;
        lua_pop(L(), 1);
    }
    // A null name gives nil, unlike the empty name, which gives the number 0.
    luax_pushvarname(L(), nullptr);
    EXPECT_TRUE(lua_isnil(L(), -1));
    lua_pop(L(), 1);

    // A string key of digits cannot be reached by name.
    Run("t = { ['12'] = 'string key', [12] = 'number key' }");
    // With t as the current table, the name "12" is turned into the number 12 and finds 'number
    // key'. The entry under the string '12' is still in the table, but the lookup by name passes
    // it by.
    ostrel.PushTable("t");
    std::string text;
    EXPECT_TRUE(ostrel.GetString("12", text));
    EXPECT_EQ(text, "number key");
    ostrel.PopTable();
}

TEST_F(ExtensionTest, CallAlertSendsErrorsToAlertAndLeavesNothingBehind) {
    Run("function fails(a) error('x' .. a) end  function adds(a, b) return a + b end");
    const int top = lua_gettop(L());
    lua_getglobal(L(), "fails");
    lua_pushstring(L(), "y");
    // On failure the function and its argument are gone and no results or message are left, so the
    // height returns to top without any clean-up by the caller.
    EXPECT_FALSE(luax_callalert(L(), 1, 0));
    EXPECT_EQ(lua_gettop(L()), top);
    ASSERT_EQ(alerts.size(), 1u);
    // Only the end is compared, since error puts the position of the chunk in front of its text.
    EXPECT_EQ(alerts[0].substr(alerts[0].size() - 2), "xy");

    lua_getglobal(L(), "adds");
    lua_pushnumber(L(), 2);
    lua_pushnumber(L(), 3);
    // On success the requested results stay on the stack, and the caller has to remove them.
    EXPECT_TRUE(luax_callalert(L(), 2, 1));
    EXPECT_EQ(lua_tonumber(L(), -1), 5);
    lua_settop(L(), top);

    // Without an alert function the call still fails and still cleans up the stack. The message is
    // dropped, so the count of alerts stays at 1 from the first failure.
    Run("_ALERT = nil");
    lua_getglobal(L(), "fails");
    lua_pushstring(L(), "z");
    EXPECT_FALSE(luax_callalert(L(), 1, 0));
    EXPECT_EQ(lua_gettop(L()), top);
    EXPECT_EQ(alerts.size(), 1u);
}

TEST_F(ExtensionTest, ClearGlobalsLeavesNoGlobalButKeepsTheRegistry) {
    Run("a = 1 b = {}");
    luax_clearglobals(L());
    // A nil key asks lua_next for the first entry. It returns 0 for an empty table and takes the
    // key off without pushing anything, which is why only the current table is left on the stack
    // below.
    lua_pushnil(L());
    EXPECT_EQ(lua_next(L(), LUA_GLOBALSINDEX), 0);
    // The way from a lua_State back to its Ostrel must survive the clearing, since the host goes
    // on using the state.
    EXPECT_EQ(Ostrel::GetOstrel(L()), &ostrel);
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(ExtensionTest, TableCloneCopiesNestedTablesButNotKeysOrMetatables) {
    Run("key = {}  shared = { v = 1 }\n"
        "src = { n = 1, inner = { deep = { 'x' } }, [key] = 'by table', a = shared, b = shared }\n"
        "setmetatable(src.inner, {})\n"
        "src.self = src  src.inner.up = src.inner\n"
        "dst = setmetatable({}, { __newindex = function(t, k, v) rawset(t, k, v) writes = (writes or 0) + 1 "
        "end })");
    lua_getglobal(L(), "src");
    lua_getglobal(L(), "dst");
    const int top = lua_gettop(L());
    // Both tables are given by indices relative to the top. The clone works on the same stack, so
    // it has to resolve them before it pushes anything of its own.
    luax_tableclone(L(), -2, -1);
    EXPECT_EQ(lua_gettop(L()), top);
    lua_settop(L(), 1);

    EXPECT_EQ(Eval("dst.n"), "1");
    EXPECT_EQ(Eval("dst.inner.deep[1]"), "x");
    EXPECT_EQ(Eval("dst.inner ~= src.inner and dst.inner.deep ~= src.inner.deep"), "true");
    // The key is a table and is used as it is, not cloned. A cloned key would be a different
    // table, and dst[key] would find nothing.
    EXPECT_EQ(Eval("dst[key]"), "by table");
    EXPECT_EQ(Eval("getmetatable(dst.inner)"), "nil");
    // shared is reached twice and copied twice, so sharing between branches is lost. A table that
    // contains itself is handled differently, as the next check shows.
    EXPECT_EQ(Eval("dst.a ~= dst.b and dst.a ~= shared and dst.a.v == 1"), "true");
    // Cycles lead to the copies.
    EXPECT_EQ(Eval("dst.self == dst and dst.inner.up == dst.inner"), "true");
    EXPECT_EQ(Eval("writes"), "6"); // the six entries of src, stored with the metamethods of dst
}

// Runs the clone as a C function so that lua_pcall can catch the error it raises. Called directly
// from the test, the error would have no protected call around it.
int CloneTooDeep(lua_State* L) {
    luax_tableclone(L, 1, 2);
    return 0;
}

TEST_F(ExtensionTest, TableCloneRefusesNestingBeyondItsLimit) {
    Run("function nest(levels) local t = {} local top = t for i = 2, levels do t.child = {} t = t.child end "
        "return top end");
    // nest(levels) counts the outermost table as level 1, so 200 is the deepest source that is
    // copied and 201 the first that is refused.
    for (int levels : {200, 201}) {
        char chunk[64];
        std::snprintf(chunk, sizeof chunk, "src = nest(%d) dst = {}", levels);
        Run(chunk);
        lua_pushcfunction(L(), CloneTooDeep);
        lua_getglobal(L(), "src");
        lua_getglobal(L(), "dst");
        const int status = lua_pcall(L(), 2, 0, 0);
        if (levels == 200) {
            EXPECT_EQ(status, 0) << lua_tostring(L(), -1);
        } else {
            ASSERT_NE(status, 0);
            EXPECT_NE(std::string(lua_tostring(L(), -1)).find("200 levels"), std::string::npos);
        }
        lua_settop(L(), 1);
    }
}

TEST_F(ExtensionTest, ReferencesAreSharedByEqualValues) {
    lua_newtable(L());
    const int first = luax_ref(L());
    EXPECT_EQ(lua_gettop(L()), 2); // the value stays
    // The same table is still on top, so it gets its existing number instead of a second one.
    const int second = luax_ref(L());
    EXPECT_EQ(first, second);
    lua_newtable(L());
    const int other = luax_ref(L());
    EXPECT_NE(other, first);

    luax_getref(L(), first);
    EXPECT_TRUE(lua_rawequal(L(), -1, 2));
    lua_pop(L(), 1);

    // References are shared but not counted: one release frees the number for everybody who holds
    // it, and second is gone together with first.
    luax_unref(L(), first);
    luax_getref(L(), second);
    EXPECT_FALSE(lua_istable(L(), -1));
    lua_pop(L(), 1);

    // The number -1 stands for nil in both directions. Looking it up gives nil, referencing nil
    // gives -1, and releasing it is harmless.
    luax_getref(L(), -1);
    EXPECT_TRUE(lua_isnil(L(), -1));
    lua_pop(L(), 1);
    lua_pushnil(L());
    EXPECT_EQ(luax_ref(L()), -1);
    luax_unref(L(), -1);
    lua_settop(L(), 1);
}

// The numbers a host gets for a mix of creations and releases, as the auxiliary
// library's free list hands them out: new numbers from 3 up (1 and 2 are reserved),
// the last released number first, an equal value its existing number.
TEST_F(ExtensionTest, ReferenceNumbersFollowTheFreeList) {
    lua_settop(L(), 0);
    for (int index = 0; index < 8; ++index) {
        lua_newtable(L());
    }
    lua_pushstring(L(), "text");
    // References a pushed copy, because luax_ref works on the top value and leaves it there. The
    // pop keeps the nine values at indices 1 to 9 for the later steps.
    auto ref = [&](int index) {
        lua_pushvalue(L(), index);
        const int number = luax_ref(L());
        lua_pop(L(), 1);
        return number;
    };
    struct Step {
        char action; // 'r' references the value at index, 'u' releases number index
        int index;
        int expected;
    } const steps[] = {
        {'r', 1, 3}, {'r', 2, 4}, {'r', 3, 5},  {'r', 9, 6},  {'r', 1, 3}, {'r', 9, 6},
        {'u', 4, 0}, {'u', 3, 0}, {'u', 3, 0},  {'r', 4, 3},  {'r', 5, 4}, {'r', 6, 7},
        {'u', 5, 0}, {'u', 6, 0}, {'u', 7, 0},  {'r', 9, 7},  {'r', 3, 6}, {'r', 7, 5},
        {'r', 8, 8}, {'r', 3, 6}, {'u', -1, 0}, {'u', 99, 0}, {'r', 2, 9},
    };
    int stepNumber = 0;
    // Releasing 4 and then 3 makes 3 the next number handed out and 4 the one after it. The second
    // release of 3 must change nothing, or 3 would be given to two values. Table 2 lost its number
    // with the release of 4, so the last row gives it the new number 9.
    for (const Step& step : steps) {
        ++stepNumber;
        if (step.action == 'u') {
            luax_unref(L(), step.index);
            continue;
        }
        EXPECT_EQ(ref(step.index), step.expected) << "step " << stepNumber;
        luax_getref(L(), step.expected);
        EXPECT_TRUE(lua_rawequal(L(), -1, step.index)) << "step " << stepNumber;
        lua_pop(L(), 1);
    }
    EXPECT_EQ(lua_gettop(L()), 9);
}

// A value that happens to equal a link of the free list is not that free number.
TEST_F(ExtensionTest, ANumberValueIsNotTakenForAFreeListLink) {
    lua_settop(L(), 0);
    int numbers[3];
    for (int& number : numbers) {
        lua_newtable(L());
        number = luax_ref(L());
    }
    luax_unref(L(), numbers[0]);
    luax_unref(L(), numbers[2]); // its slot now links to numbers[0]
    // The value pushed equals the link stored in the freed slot numbers[2]. A search by value
    // alone would find that slot, report the free number as already in use for this value, and
    // then give it to the next table as well.
    lua_pushnumber(L(), numbers[0]);
    const int forNumber = luax_ref(L());
    lua_newtable(L());
    const int forTable = luax_ref(L());
    EXPECT_NE(forNumber, forTable);
    luax_getref(L(), forNumber);
    EXPECT_EQ(lua_type(L(), -1), LUA_TNUMBER);
    EXPECT_EQ(lua_tonumber(L(), -1), numbers[0]);
    lua_pop(L(), 1);
    // A referenced number is released like any value, once.
    luax_unref(L(), forNumber);
    // The second release must be ignored. Otherwise the free slot would link to itself, and the
    // two tables below would get the same number.
    luax_unref(L(), forNumber);
    lua_newtable(L());
    EXPECT_EQ(luax_ref(L()), forNumber);
    lua_newtable(L());
    EXPECT_NE(luax_ref(L()), forNumber);
    lua_settop(L(), 0);
}

// Sharing goes by identity: two tables that an __eq metamethod calls equal are still
// two values, and referencing runs no script code.
TEST_F(ExtensionTest, ReferencesShareByIdentityNotByMetamethod) {
    Run("eqCalls = 0\n"
        "local meta = {__eq = function() eqCalls = eqCalls + 1; return true end}\n"
        "first, second = setmetatable({}, meta), setmetatable({}, meta)");
    lua_settop(L(), 0);
    lua_getglobal(L(), "first");
    const int first = luax_ref(L());
    lua_getglobal(L(), "second");
    const int second = luax_ref(L());
    EXPECT_NE(first, second);
    luax_getref(L(), second);
    // Index 2 is the table second itself. lua_rawequal is needed here, as a comparison with
    // metamethods would also accept first.
    EXPECT_TRUE(lua_rawequal(L(), -1, 2));
    EXPECT_EQ(Eval("eqCalls"), "0");
    lua_settop(L(), 0);
}

TEST_F(ExtensionTest, PrintGoesThroughTheScriptPrint) {
    luax_print(L(), "%s=%d", "x", 5);
    EXPECT_EQ(printed, "x=5\n");

    printed.clear();
    // A text of 5000 characters arrives whole, so printing has no length limit like the one for
    // errors.
    const std::string longText(5000, 'p');
    luax_print(L(), "%s", longText.c_str());
    EXPECT_EQ(printed, longText + "\n");

    Run("print = nil");
    printed.clear();
    luax_print(L(), "dropped");
    EXPECT_EQ(printed, "");
    EXPECT_EQ(lua_gettop(L()), 1);
}

// A C function for the interpreter cannot capture anything from the test, so the text is handed
// over through a variable outside it.
std::string s_callStack;

int CaptureCallStack(lua_State* L) {
    // luax_getcallstack appends to the text it is given, so what the previous capture left has to
    // go first.
    s_callStack.clear();
    luax_getcallstack(L, s_callStack);
    return 0;
}

TEST_F(ExtensionTest, CallStackLinesHaveTheirFixedFormat) {
    lua_register(L(), "capture", CaptureCallStack);
    const char* chunk = "function outer()\n"
                        "  capture()\n"
                        "end\n"
                        "outer()\n";
    ASSERT_EQ(luaL_loadbuffer(L(), chunk, std::strlen(chunk), "=stack"), 0);
    ASSERT_EQ(lua_pcall(L(), 0, 0, 0), 0) << lua_tostring(L(), -1);
    // The kind and the chunk name are padded to fixed columns and the line number is
    // right-aligned. The C function capture has no row of its own; the first row is its caller.
    // The main chunk has no name and shows as (null), and an empty line closes the list.
    const std::string expected = "  Lua             =stack                         Ln    2 (outer)\n"
                                 "  main            =stack                         Ln    4 ((null))\n"
                                 "\n";
    EXPECT_EQ(s_callStack, expected);

    // A chunk named by its text shows in its short form, one line per level; other
    // names stay whole.
    const char* textChunk = "local function inner()\n"
                            "  capture()\n"
                            "end\n"
                            "inner()\n";
    ASSERT_EQ(luaL_loadbuffer(L(), textChunk, std::strlen(textChunk), textChunk), 0);
    ASSERT_EQ(lua_pcall(L(), 0, 0, 0), 0) << lua_tostring(L(), -1);
    EXPECT_EQ(s_callStack, "  Lua             [string \"local function inner()...\"] Ln    2 (inner)\n"
                           "  main            [string \"local function inner()...\"] Ln    4 ((null))\n"
                           "\n");
    ASSERT_EQ(luaL_loadbuffer(L(), chunk, std::strlen(chunk), "@units/scout.lua"), 0);
    ASSERT_EQ(lua_pcall(L(), 0, 0, 0), 0) << lua_tostring(L(), -1);
    // rfind with position 0 can only match at the very start, so this tests the beginning of the
    // text.
    EXPECT_EQ(s_callStack.rfind("  Lua             @units/scout.lua               Ln    2 (outer)\n", 0), 0u)
        << s_callStack;
    ASSERT_EQ(luaL_loadbuffer(L(), chunk, std::strlen(chunk), "DATA:units/scout.lua"), 0);
    ASSERT_EQ(lua_pcall(L(), 0, 0, 0), 0) << lua_tostring(L(), -1);
    EXPECT_EQ(s_callStack.rfind("  Lua             DATA:units/scout.lua           Ln    2 (outer)\n", 0), 0u)
        << s_callStack;

    std::string appended = "kept";
    // No function is running here, so only the closing newline is added, behind the text already
    // there.
    luax_getcallstack(L(), appended);
    EXPECT_EQ(appended, "kept\n");
}

// luax_error does not return, so the function needs no return statement.
int RaiseLong(lua_State* L) {
    luax_error(L, false, "%s", std::string(3000, 'e').c_str());
}

int RaiseWithStack(lua_State* L) {
    luax_error(L, true, "bad %d", 7);
}

TEST_F(ExtensionTest, ErrorsAreCutTo2047CharactersAndMayCarryTheCallStack) {
    lua_pushcfunction(L(), RaiseLong);
    ASSERT_NE(lua_pcall(L(), 0, 0, 0), 0);
    EXPECT_EQ(std::string(lua_tostring(L(), -1)), std::string(2047, 'e'));
    lua_pop(L(), 1);

    lua_register(L(), "raise", RaiseWithStack);
    const char* chunk = "function caller()\n  raise()\nend\ncaller()\n";
    ASSERT_EQ(luaL_loadbuffer(L(), chunk, std::strlen(chunk), "=err"), 0);
    ASSERT_NE(lua_pcall(L(), 0, 0, 0), 0);
    // The message is copied into a std::string before the pop, because the interpreter may free
    // its own text once the value is off the stack.
    const std::string message = lua_tostring(L(), -1);
    lua_pop(L(), 1);
    EXPECT_EQ(message.rfind("bad 7\n  Lua             =err", 0), 0u) << message;
    // The first newline ends the last row of the call stack, the second is the empty line that
    // closes it.
    EXPECT_EQ(message.substr(message.size() - 2), "\n\n");
}

using ExtensionDeathTest = OstrelFixture;

TEST_F(ExtensionDeathTest, AReferenceTableThatIsNoTableIsFatal) {
    // Puts a number in the registry under the key where the reference helpers expect their table.
    // The lookup runs in a child process, which ends with the message instead of raising a script
    // error.
    lua_pushstring(L(), "_RefTable");
    lua_pushnumber(L(), 1);
    lua_rawset(L(), LUA_REGISTRYINDEX);
    EXPECT_DEATH(luax_getref(L(), 1), "LUA -- ref");
}

} // namespace
