// OstrelTablesTest.cpp: entering and leaving tables, counting and iterating entries.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"
#include "OstrelTestSupport.h"

namespace {

using TablesTest = OstrelFixture;

// The returned 1 is the number of results Lua takes from the stack, so a variable bound to this
// getter reads as the number 1. The tests here need a name with a getter behind it and do not
// check the value.
int ConstantGetter(lua_State* L) {
    lua_pushnumber(L, 1);
    return 1;
}

// Name and type of every entry the iterator visits.
std::map<std::string, Ostrel::LuaType> Visit(Ostrel& ostrel) {
    std::map<std::string, Ostrel::LuaType> seen;
    for (Ostrel::Iterator it = ostrel.IterateBegin(); it != ostrel.IterateEnd(); ++it) {
        // emplace leaves an existing key alone and reports false, so a name visited twice fails
        // the test instead of vanishing in the map.
        EXPECT_TRUE(seen.emplace(it.GetName(), it.GetType()).second) << "visited twice: " << it.GetName();
    }
    return seen;
}

TEST_F(TablesTest, PushTableEntersCreatesOrReplaces) {
    Run("kept = { a = 1 }  number = 5");
    ostrel.PushTable("kept");
    // One value, the globals, lies on the stack before a test starts, and an entered table adds
    // one, hence 2 here. Back at 1, pushes and pops have balanced.
    EXPECT_EQ(lua_gettop(L()), 2);
    double a = 0;
    EXPECT_TRUE(ostrel.GetNumber("a", a));
    EXPECT_EQ(a, 1);
    ostrel.SetNumber("b", 2);
    ostrel.PopTable();
    EXPECT_EQ(Eval("kept.b"), "2");

    ostrel.PushTable("number");
    // The 5 has been replaced by a new table, not wrapped in one, so there is nothing to count.
    EXPECT_EQ(ostrel.CountEntry(), 0u);
    ostrel.PopTable();
    EXPECT_EQ(Eval("type(number)"), "table");

    ostrel.PushTable("fresh");
    ostrel.PushTable("12"); // a number key of fresh
    ostrel.SetString("leaf", "x");
    ostrel.PopTable();
    ostrel.PopTable();
    // Had "12" been stored as a string key, fresh[12] would be nil, indexing it would raise an
    // error and Eval would return "<error>".
    EXPECT_EQ(Eval("fresh[12].leaf"), "x");
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(TablesTest, PushTableReplacesAFunctionAndABoundVariable) {
    Run("function f() end");
    // Entering a name overwrites even values that the plain setters leave alone: SetNumber and its
    // like must keep a function or a bound variable.
    ostrel.PushTable("f");
    ostrel.PopTable();
    EXPECT_EQ(Eval("type(f)"), "table");

    const Ostrel::LuaFunc getter = {ConstantGetter, 0, nullptr};
    ostrel.BindConstant("bound", getter);
    ostrel.PushTable("bound");
    ostrel.SetNumber("inner", 3);
    ostrel.PopTable();
    EXPECT_EQ(ostrel.GetType("bound"), Ostrel::LUATYPE_TABLE);
    EXPECT_EQ(Eval("bound.inner"), "3");
}

TEST_F(TablesTest, GlobalsAndReferencedTablesCanBeEntered) {
    Run("config = { depth = 1 }");
    ostrel.PushTable("config");
    ostrel.PushTableGlobals();
    // The lookup goes to the table on top. config has no entry of its own name, so finding one
    // shows that the globals are now current.
    EXPECT_EQ(ostrel.GetType("config"), Ostrel::LUATYPE_TABLE);
    ostrel.PopTable();

    // A default-constructed reference stands for the globals.
    Ostrel::RefTable globals;
    ostrel.PushTable(globals);
    EXPECT_EQ(ostrel.GetType("config"), Ostrel::LUATYPE_TABLE);
    ostrel.PopTable();
    ostrel.PopTable();

    Ostrel::RefTable config = ostrel.CreateRefTable("config");
    // ASSERT stops the test here, because pushing a reference that leads to no table is fatal.
    ASSERT_NE(config.m_ref, -1);
    ostrel.PushTable(config);
    double depth = 0;
    EXPECT_TRUE(ostrel.GetNumber("depth", depth));
    EXPECT_EQ(depth, 1);
    ostrel.PopTable();
    ostrel.RemoveRefTable(config);
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(TablesTest, DeepNestingHasRoomOnTheStack) {
    // Lua promises a native caller 20 free slots (LUA_MINSTACK), so 300 nested tables fit only if
    // the stack is grown on the way.
    const int depth = 300;
    for (int i = 0; i < depth; ++i) {
        ostrel.PushTable("child");
        ostrel.SetNumber("level", i);
    }
    EXPECT_EQ(lua_gettop(L()), depth + 1);
    for (int i = 0; i < depth; ++i) {
        ostrel.PopTable();
    }
    // Pass i creates the child at depth i + 1 and writes i there, so the third child holds 2.
    EXPECT_EQ(Eval("child.child.child.level"), "2");
}

TEST_F(TablesTest, CountEntryCountsArrayAndKeyedEntriesButNotBoundVariables) {
    Run("t = { 10, 20, 30, a = 1, b = 'x' }");
    ostrel.PushTable("t");
    const Ostrel::LuaFunc getter = {ConstantGetter, 0, nullptr};
    // Binding applies to the current table, so c becomes a bound variable of t and not a global.
    ostrel.BindConstant("c", getter);
    EXPECT_EQ(ostrel.CountEntry(), 5u);

    // Number keys come back as decimal text, and c is absent here just as it is from the count.
    const std::map<std::string, Ostrel::LuaType> expected = {{"1", Ostrel::LUATYPE_NUMBER},
                                                             {"2", Ostrel::LUATYPE_NUMBER},
                                                             {"3", Ostrel::LUATYPE_NUMBER},
                                                             {"a", Ostrel::LUATYPE_NUMBER},
                                                             {"b", Ostrel::LUATYPE_STRING}};
    EXPECT_EQ(Visit(ostrel), expected);
    ostrel.PopTable();
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(TablesTest, IteratorEndsAndDefaultIterators) {
    Run("empty = {}");
    ostrel.PushTable("empty");
    EXPECT_TRUE(ostrel.IterateBegin() == ostrel.IterateEnd());
    ostrel.PopTable();

    Ostrel::Iterator unowned;
    // An iterator that belongs to no state differs from the end of a real one, yet stepping and
    // reading it must be harmless.
    EXPECT_TRUE(unowned != ostrel.IterateEnd());
    ++unowned;
    EXPECT_STREQ(unowned.GetName(), "");
    EXPECT_EQ(unowned.GetType(), Ostrel::LUATYPE_NIL);

    Ostrel::Iterator end = ostrel.IterateEnd();
    ++end; // does nothing at the end
    EXPECT_TRUE(end == ostrel.IterateEnd());
}

TEST_F(TablesTest, KeysThatCannotBeFoundFromTheirTextAreSteppedOver) {
    // A visited name must lead back to its own entry. The string '12' would be taken for the
    // number key 12 and '' for key 0, while 'a\0b' would stop at its zero byte. Number keys
    // qualify as whole values from 0 to 4294967295, so -1, 1.5 and 4294967296 drop out.
    Run("odd = { x = 1, y = true, [7] = 't', [0] = 0, [4294967295] = 1,"
        "        [''] = 1, ['12'] = 1, [1.5] = 1, [-1] = 1, [4294967296] = 1, [true] = 1,"
        "        [{}] = 1, [print] = 1, ['a\\0b'] = 1 }");
    // The two keys sit on either side of the length limit: 127 characters are visited, 128 are
    // stepped over.
    std::string longKey =
        "odd['" + std::string(128, 'k') + "'] = 1  odd['" + std::string(127, 'k') + "'] = 2";
    Run(longKey);
    ostrel.PushTable("odd");
    const std::map<std::string, Ostrel::LuaType> seen = Visit(ostrel);
    const std::map<std::string, Ostrel::LuaType> expected = {
        {"x", Ostrel::LUATYPE_NUMBER},          {"y", Ostrel::LUATYPE_BOOLEAN},
        {"7", Ostrel::LUATYPE_STRING},          {"0", Ostrel::LUATYPE_NUMBER},
        {"4294967295", Ostrel::LUATYPE_NUMBER}, {std::string(127, 'k'), Ostrel::LUATYPE_NUMBER}};
    EXPECT_EQ(seen, expected);
    ostrel.PopTable();
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(TablesTest, EntriesMayBeClearedWhileIterating) {
    Run("t = {} for i = 1, 50 do t['k' .. i] = i end");
    ostrel.PushTable("t");
    std::set<std::string> seen;
    for (Ostrel::Iterator it = ostrel.IterateBegin(); it != ostrel.IterateEnd(); ++it) {
        seen.insert(it.GetName());
        lua_pushstring(L(), it.GetName());
        lua_pushnil(L());
        // With key and nil pushed, the table is at -3. lua_settable pops both, which puts the
        // table back on top, where the iterator needs it.
        lua_settable(L(), -3);
        // A full collection after each clearing gives the removed key a chance to be freed before
        // the iterator steps on from it.
        ostrel.DoGarbageCollectionNow();
    }
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(ostrel.CountEntry(), 0u);
    ostrel.PopTable();
}

using TablesDeathTest = OstrelFixture;

TEST_F(TablesDeathTest, MisusedTableStackIsFatal) {
    // Nothing has been entered yet. A death test runs its statement in a child process, so the
    // state here survives for the checks that follow.
    EXPECT_DEATH(ostrel.PopTable(), "LUA -- ostrel\n");

    Run("n = 5");
    Ostrel::RefTable notATable(12345);
    EXPECT_DEATH(ostrel.PushTable(notATable), "LUA -- ostrel\n");

    // A number on top means there is no current table. Calls that take a name quote it in the
    // message, and IterateBegin quotes an empty one.
    lua_pushnumber(L(), 1);
    EXPECT_DEATH(ostrel.PushTable("x"), "LUA -- ostrel 'x'");
    EXPECT_DEATH(ostrel.CountEntry(), "LUA -- ostrel\n");
    EXPECT_DEATH(ostrel.PushTableGlobals(), "LUA -- ostrel\n");
    EXPECT_DEATH(ostrel.IterateBegin(), "LUA -- ostrel ''");
}

} // namespace
