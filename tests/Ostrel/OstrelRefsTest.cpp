// OstrelRefsTest.cpp: references to script functions and tables, and the global name of
// a referenced function.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Lua/lua.h"
#include "Ostrel/LuaExtension.h"
#include "Ostrel/Ostrel.h"
#include "OstrelTestSupport.h"

namespace {

using RefsTest = OstrelFixture;

// Equal values get one number with no count of its holders, so the first release frees it for both
// handles. Only the handle passed in is reset to -1; second keeps a number that no longer leads to
// the function.
TEST_F(RefsTest, EqualValuesShareOneNumberAndReleasingItReleasesBoth) {
    Run("function callback() return 1 end");
    Ostrel::RefFunction first = ostrel.CreateRefFunction("callback");
    Ostrel::RefFunction second = ostrel.CreateRefFunction("callback");
    ASSERT_NE(first.m_ref, -1);
    EXPECT_EQ(first.m_ref, second.m_ref);

    ostrel.RemoveRefFunction(first);
    EXPECT_EQ(first.m_ref, -1);
    // Pushes one value whatever the number now holds, so the pop below is needed even though no
    // function comes back.
    luax_getref(L(), second.m_ref);
    EXPECT_FALSE(lua_isfunction(L(), -1));
    lua_pop(L(), 1);
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(RefsTest, ReleasingAStaleCopyDoesNotHandOneNumberOutTwice) {
    Run("function a() end function b() end function c() end");
    Ostrel::RefFunction handle = ostrel.CreateRefFunction("a");
    Ostrel::RefFunction copy = handle;
    ostrel.RemoveRefFunction(handle);
    // copy still carries the old number. If this call freed that number a second time, b and c
    // below could both be given it, and the name lookup for b would then find c.
    ostrel.RemoveRefFunction(copy); // already released through the first handle
    Ostrel::RefFunction b = ostrel.CreateRefFunction("b");
    Ostrel::RefFunction c = ostrel.CreateRefFunction("c");
    EXPECT_NE(b.m_ref, c.m_ref);
    char name[16];
    EXPECT_TRUE(ostrel.GetRefFunctionName(b, name, sizeof name));
    EXPECT_STREQ(name, "b");
    EXPECT_TRUE(ostrel.GetRefFunctionName(c, name, sizeof name));
    EXPECT_STREQ(name, "c");
}

TEST_F(RefsTest, HandlesOfTheWrongTypeHoldMinusOne) {
    Run("n = 5  t = {}  function f() end");
    lua_pushnumber(L(), 5);
    Ostrel::RefTable table = ostrel.CreateRefTable(-1);
    EXPECT_EQ(table.m_ref, -1);
    // Releasing a handle that holds -1 is allowed and changes nothing.
    ostrel.RemoveRefTable(table);
    EXPECT_EQ(table.m_ref, -1);
    lua_pop(L(), 1);

    EXPECT_EQ(ostrel.CreateRefFunction("t").m_ref, -1);
    EXPECT_EQ(ostrel.CreateRefTable("f").m_ref, -1);
    EXPECT_NE(ostrel.CreateRefTable("t").m_ref, -1);
    EXPECT_EQ(Ostrel::RefFunction().m_ref, -1);
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(RefsTest, FunctionsByNameComeFromTheGlobalsWhenNoTableIsOnTop) {
    Run("function global() end  inner = { function () end }");
    // The number covers the table the fixture leaves on the stack, so the lookup has no current
    // table and falls back to the globals.
    lua_pushnumber(L(), 1);
    Ostrel::RefFunction ref = ostrel.CreateRefFunction("global");
    EXPECT_NE(ref.m_ref, -1);
    EXPECT_EQ(lua_gettop(L()), 2);
    lua_pop(L(), 1);

    ostrel.PushTable("inner");
    // The text "1" finds the number key 1, the first item of the list.
    EXPECT_NE(ostrel.CreateRefFunction("1").m_ref, -1);
    EXPECT_EQ(ostrel.CreateRefFunction("global").m_ref, -1); // not in the current table
    ostrel.PopTable();
}

TEST_F(RefsTest, StaticFormsWorkOnCoroutinesOfTheState) {
    // The new thread also sits on L's stack, which keeps it from being collected until the settop
    // at the end.
    lua_State* coroutine = lua_newthread(L());
    lua_newtable(coroutine);
    Ostrel::RefTable ref = Ostrel::CreateRefTable(coroutine, -1);
    ASSERT_NE(ref.m_ref, -1);
    EXPECT_EQ(lua_gettop(coroutine), 1);
    // References are shared by all coroutines of a state, so a number made on one can be read on
    // another. Both tables must be on one stack before lua_rawequal can compare them.
    luax_getref(L(), ref.m_ref);
    lua_pushvalue(coroutine, -1);
    lua_xmove(coroutine, L(), 1);
    EXPECT_TRUE(lua_rawequal(L(), -1, -2));
    lua_settop(L(), 1);
}

// A live function that is not itself a global still gives true, with an empty name; false is for
// handles that lead to no function or a buffer of size 0.
TEST_F(RefsTest, GlobalNamesOfReferencedFunctions) {
    Run("function visible() end\n"
        "holder = { field = function() end }\n"
        "do local hidden = function() end  keep = { hidden } end");
    char name[32] = "junk";

    Ostrel::RefFunction visible = ostrel.CreateRefFunction("visible");
    EXPECT_TRUE(ostrel.GetRefFunctionName(visible, name, sizeof name));
    EXPECT_STREQ(name, "visible");
    // Size 4 leaves room for three characters and the terminating zero.
    EXPECT_TRUE(ostrel.GetRefFunctionName(visible, name, 4));
    EXPECT_STREQ(name, "vis"); // cut to size - 1

    ostrel.PushTable("holder");
    Ostrel::RefFunction field = ostrel.CreateRefFunction("field");
    ostrel.PopTable();
    std::strcpy(name, "junk");
    EXPECT_TRUE(ostrel.GetRefFunctionName(field, name, sizeof name));
    EXPECT_STREQ(name, "");

    ostrel.PushTable("keep");
    Ostrel::RefFunction hidden = ostrel.CreateRefFunction("1");
    ostrel.PopTable();
    EXPECT_TRUE(ostrel.GetRefFunctionName(hidden, name, sizeof name));
    EXPECT_STREQ(name, "");

    std::strcpy(name, "junk");
    EXPECT_FALSE(ostrel.GetRefFunctionName(Ostrel::RefFunction(), name, sizeof name));
    EXPECT_STREQ(name, "");
    std::strcpy(name, "junk");
    // With size 0 not even the terminator fits, so the buffer stays untouched although the handle
    // is valid.
    EXPECT_FALSE(ostrel.GetRefFunctionName(visible, name, 0));
    EXPECT_STREQ(name, "junk");
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(RefsTest, StaleFunctionHandlesGiveFalse) {
    Run("function f() end  t = {}");
    Ostrel::RefFunction function = ostrel.CreateRefFunction("f");
    Ostrel::RefFunction stale = function;
    ostrel.RemoveRefFunction(function);
    Ostrel::RefTable reuser = ostrel.CreateRefTable("t"); // may take the released number
    char name[8] = "junk";
    // Whether the old number is empty or now leads to the table t, it yields no function, so the
    // result is false and the name is cleared.
    EXPECT_FALSE(ostrel.GetRefFunctionName(stale, name, sizeof name));
    EXPECT_STREQ(name, "");
    ostrel.RemoveRefTable(reuser);
    EXPECT_EQ(lua_gettop(L()), 1);
}

using RefsDeathTest = OstrelFixture;

// Unlike functions by name, tables by name have no fallback to the globals: with a number on top
// the process ends. EXPECT_DEATH runs the call in a child process and matches its error output.
TEST_F(RefsDeathTest, TablesByNameNeedATableOnTop) {
    lua_pushnumber(L(), 1);
    EXPECT_DEATH(ostrel.CreateRefTable("config"), "LUA -- ostrel 'config'");
}

} // namespace
