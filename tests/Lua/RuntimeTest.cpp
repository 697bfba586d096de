/*
** RuntimeTest.cpp: the collector (threshold, finalisers, weak tables,
** upvalues of suspended coroutines), tables, string interning, the object
** helpers and the C API's stack discipline.
*/
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "Lua/LuaGC.h"
#include "Lua/LuaObject.h"
#include "Lua/LuaState.h"
#include "Lua/LuaString.h"
#include "Lua/LuaTable.h"
#include "Lua/lualib.h"
#include "RuntimeCountingHooks.h"

using namespace RuntimeTest;

namespace {

// Each test gets a fresh state with the base library and an empty stack. The state is closed
// afterwards unless the test has closed it and set L to null.
class Runtime : public ::testing::Test {
protected:
    void SetUp() override {
        InstallCountingHooks();
        L = lua_open();
        ASSERT_NE(L, nullptr);
        luaopen_base(L);
        lua_settop(L, 0);
    }
    void TearDown() override {
        // L is null when lua_open failed in SetUp or when the test closed the state itself.
        if (L != nullptr)
            lua_close(L);
    }
    // A failing chunk comes back as text starting with "error: ", so a comparison with the
    // expected result also shows what went wrong.
    std::string Run(const char* text) { return EvalLua(L, text); }

    lua_State* L = nullptr;
};

/* what the finalisers saw, in order */
std::string g_finalizerLog;

/* a finaliser that logs the userdata's number; number 99 fails */
int LogFinalizer(lua_State* L) {
    int id = *static_cast<int*>(lua_touserdata(L, 1));
    // Logged before the failure below, so that a failing finaliser leaves its trace too.
    g_finalizerLog += std::to_string(id) + " ";
    if (id == 99) {
        lua_pushstring(L, "finaliser failed");
        lua_error(L);
    }
    return 0;
}

/* global `mt' holds the metatable with LogFinalizer; makeud(id) makes one */
int MakeUserdata(lua_State* L) {
    int id = static_cast<int>(lua_tonumber(L, 1));
    *static_cast<int*>(lua_newuserdata(L, sizeof(int))) = id;
    // The metatable is looked up at each call, so InstallFinalizerHelpers must have set `mt'
    // first. lua_setmetatable pops it again and leaves the userdata on top as the result.
    lua_pushstring(L, "mt");
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_setmetatable(L, -2);
    return 1;
}

void InstallFinalizerHelpers(lua_State* L) {
    // The log outlives each state, so entries of an earlier test are dropped here.
    g_finalizerLog.clear();
    // The key "mt" waits under the new table while __gc is filled in; the last lua_rawset then
    // takes both.
    lua_pushstring(L, "mt");
    lua_newtable(L);
    lua_pushstring(L, "__gc");
    lua_pushcfunction(L, LogFinalizer);
    lua_rawset(L, -3);
    lua_rawset(L, LUA_GLOBALSINDEX);
    lua_register(L, "makeud", MakeUserdata);
}

TEST_F(Runtime, ThresholdIsTwiceTheSurvivorsAndSetThresholdCollects) {
    // A threshold of zero is below what the state holds, so a collection runs at once and sets a
    // new threshold from the survivors.
    lua_setgcthreshold(L, 0);
    EXPECT_EQ(G(L)->gcThreshold, 2 * G(L)->totalBytes);
    EXPECT_EQ(lua_getgccount(L), static_cast<int>(G(L)->totalBytes >> 10));

    // Thresholds are given in units of 1024 bytes. This one is far above use, so nothing is
    // collected and the value reads back unchanged.
    lua_setgcthreshold(L, 100000);
    EXPECT_EQ(lua_getgcthreshold(L), 100000);

    /* garbage accumulates under a high threshold and goes at a low one */
    ASSERT_EQ(RunLua(L, "for i = 1, 5000 do local t = {i, i} end"), 0);
    std::size_t withGarbage = G(L)->totalBytes;
    lua_setgcthreshold(L, 1);
    // Each of the 5000 dropped tables frees at least its Table struct, and its two items take
    // space besides, hence the strict comparison.
    EXPECT_LT(G(L)->totalBytes + 5000 * sizeof(Table), withGarbage);
}

TEST_F(Runtime, ThresholdExcludesUserdataAwaitingFinalisation) {
    InstallFinalizerHelpers(L);
    ASSERT_EQ(RunLua(L, "for i = 1, 10 do local u = makeud(i) end"), 0);
    // The block size of ten userdata, each with room for one int. This is the amount the threshold
    // must leave out.
    std::size_t pending = 10 * UserdataObjectSize(sizeof(int));
    lua_setgcthreshold(L, 0);
    /* the finalised userdata are still allocated now, freed by the next cycle */
    EXPECT_EQ(G(L)->gcThreshold, 2 * (G(L)->totalBytes - pending));
    // The second cycle frees the ten blocks. It may free other garbage as well, so the drop is at
    // least `pending', not exactly that.
    std::size_t before = G(L)->totalBytes;
    lua_setgcthreshold(L, 0);
    EXPECT_GE(before - G(L)->totalBytes, pending);
}

TEST_F(Runtime, FinalisersRunNewestFirstOnceAndSurviveResurrection) {
    InstallFinalizerHelpers(L);
    // The locals are set to nil because the running chunk's stack would otherwise still hold the
    // userdata during the collection. Made in the order 1, 2, 3, they are finalised as 3, 2, 1.
    ASSERT_EQ(RunLua(L, "local a, b, c = makeud(1), makeud(2), makeud(3)\n"
                        "a, b, c = nil, nil, nil\n"
                        "collectgarbage()\n"),
              0);
    EXPECT_EQ(g_finalizerLog, "3 2 1 ");

    /* a finaliser that stores its userdata keeps it alive, but runs only once */
    ASSERT_EQ(RunLua(L, "log = ''\n"
                        "local keep = makeud(4)\n"
                        "getmetatable(keep).__gc = function(u) saved = u; log = log .. 'saved ' end\n"
                        "keep = nil\n"
                        "collectgarbage() collectgarbage()\n"),
              0);
    EXPECT_EQ(Run("return log"), "saved ");
    EXPECT_EQ(Run("return type(saved)"), "userdata");
    // Now nothing refers to the userdata, and it must go without a second call of its finaliser.
    ASSERT_EQ(RunLua(L, "saved = nil collectgarbage() collectgarbage()"), 0);
    EXPECT_EQ(Run("return log"), "saved ");
}

TEST_F(Runtime, FinaliserErrorPropagatesAndTheOthersRunLater) {
    InstallFinalizerHelpers(L);
    ASSERT_EQ(RunLua(L, "local older, failing = makeud(7), makeud(99)\n"
                        "older, failing = nil, nil\n"),
              0);
    std::string message;
    // Number 99 is the newest and runs first. Its error leaves collectgarbage as an ordinary
    // runtime error, and number 7 is still waiting.
    EXPECT_EQ(RunLua(L, "collectgarbage()", &message), LUA_ERRRUN);
    EXPECT_EQ(message, "finaliser failed");
    EXPECT_EQ(g_finalizerLog, "99 ");
    ASSERT_EQ(RunLua(L, "collectgarbage()"), 0);
    // The second collection runs the finaliser that was held up and does not repeat the one that
    // failed.
    EXPECT_EQ(g_finalizerLog, "99 7 ");
}

TEST_F(Runtime, FinalisersRunAtCloseEvenAfterOneFails) {
    InstallFinalizerHelpers(L);
    // Globals keep all three reachable, so that no finaliser runs before the close.
    ASSERT_EQ(RunLua(L, "a, b, c = makeud(5), makeud(99), makeud(6)"), 0);
    lua_State* closing = L;
    // Cleared before the close, so that TearDown does not close the same state again.
    L = nullptr;
    lua_close(closing);
    // Newest first gives 6, 99, 5. The 5 at the end shows that the error of 99 did not stop the
    // rest.
    EXPECT_EQ(g_finalizerLog, "6 99 5 ");
}

TEST_F(Runtime, WeakTablesAreClearedInEveryCycle) {
    // Each value is made inside `put', so that no local of the chunk holds on to it. A new entry
    // before each collection shows that clearing works in later cycles too, not just in the first.
    EXPECT_EQ(Run("local w = setmetatable({}, {__mode = 'v'})\n"
                  "local function put(k) w[k] = {} end\n"
                  "put(1) collectgarbage()\n"
                  "local first = w[1]\n"
                  "put(2) collectgarbage()\n"
                  "put(3) collectgarbage()\n"
                  "return tostring(first) .. tostring(w[2]) .. tostring(w[3])"),
              "nilnilnil");
    /* an unreachable weak table is itself freed */
    lua_setgcthreshold(L, 0);
    std::size_t baseline = G(L)->totalBytes;
    // The threshold is 1 << 20 units of 1024 bytes, so the loop below cannot set off a collection
    // and its garbage can be measured.
    lua_setgcthreshold(L, 1 << 20);
    ASSERT_EQ(RunLua(L, "local w = setmetatable({}, {__mode = 'k'}) for i = 1, 500 do w[{}] = i end"), 0);
    EXPECT_GT(G(L)->totalBytes, baseline + 500 * sizeof(Table));
    lua_setgcthreshold(L, 0);
    // Equality to the byte shows that the weak table went together with its 500 keys and the chunk
    // itself.
    EXPECT_EQ(G(L)->totalBytes, baseline);
}

TEST_F(Runtime, ValuesHeldOnlyByOpenUpvaluesOfADroppedCoroutineSurvive) {
    // The local `x' still lives on the coroutine's stack when `reader' refers to it, as the
    // coroutine never finished. Dropping `co' must not take the value along. The tables made
    // afterwards would be likely to reuse its memory had it been freed.
    EXPECT_EQ(Run("local co = coroutine.create(function()\n"
                  "  local x = {tag = 'alive'}\n"
                  "  reader = function() return x.tag end\n"
                  "  coroutine.yield()\n"
                  "end)\n"
                  "coroutine.resume(co)\n"
                  "co = nil\n"
                  "collectgarbage() collectgarbage() collectgarbage()\n"
                  "local junk = {} for i = 1, 1000 do junk[i] = {i} end\n"
                  "return reader()"),
              "alive");
}

TEST_F(Runtime, ArrayPartTakesDenseIntegerKeysAndHashTakesTheRest) {
    lua_newtable(L);
    Table* t = TableValue(L->top - 1);
    for (int i = 1; i <= 100; ++i) {
        lua_pushnumber(L, i * 10);
        lua_rawseti(L, 1, i);
    }
    // The array part grows to powers of two, so 100 keys need 128 slots.
    EXPECT_EQ(t->arraySize, 128);
    EXPECT_EQ(t->node, TableMainPosition(t, &kNilObject)); /* no hash part: one shared node */
    lua_pushnumber(L, 1);
    lua_rawseti(L, 1, 1000000);
    lua_pushnumber(L, 2);
    lua_rawseti(L, 1, -5);
    // The far key and the negative one must go to the hash part and leave the array size as it
    // was.
    EXPECT_EQ(t->arraySize, 128);
    EXPECT_EQ(NumberValue(TableGetInt(t, 1000000)), 1);
    EXPECT_EQ(NumberValue(TableGetInt(t, -5)), 2);
    EXPECT_EQ(NumberValue(TableGetInt(t, 100)), 1000);
    // Slot 101 lies within the 128 slots of the array part but was never set, so it reads as nil.
    EXPECT_TRUE(IsNil(TableGetInt(t, 101)));

    /* a sparse table keeps a small array part */
    lua_newtable(L);
    Table* sparse = TableValue(L->top - 1);
    // The keys are the squares 1, 4, 9 up to 4096. Four of them lie within the first 16 slots and
    // only eight within the first 64, so a larger array part would be mostly empty.
    for (int i = 1; i <= 64; ++i) {
        lua_pushboolean(L, 1);
        lua_rawseti(L, 2, i * i);
    }
    EXPECT_LE(sparse->arraySize, 16);
    // Every key must be found, whichever part it was stored in.
    for (int i = 1; i <= 64; ++i)
        EXPECT_FALSE(IsNil(TableGetInt(sparse, i * i))) << i;
}

/* A constructor sizes both parts for what it holds: the record fields, which it
   stores first, must not push the list items out of the array part. */
TEST_F(Runtime, ConstructorsKeepTheirListInTheArrayPart) {
    // The record fields come before, after or beside the list, and [0] is an integer key that does
    // not belong to the array part.
    const char* constructors[] = {"return {10, 20, 30, n = 3}", "return {n = 3, 10, 20, 30}",
                                  "return {10, 20, 30, n = 3, m = 4}", "return {10, 20, 30, [0] = 0}"};
    for (const char* text : constructors) {
        ASSERT_EQ(luaL_loadbuffer(L, text, std::strlen(text), "=constructor"), 0) << text;
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << text;
        Table* t = TableValue(L->top - 1);
        // Exactly 3, not the 4 that growth by powers of two would give: the size comes from the
        // constructor.
        EXPECT_EQ(t->arraySize, 3) << text;
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(NumberValue(TableGetInt(t, i)), i * 10) << text;
        lua_pop(L, 1);
    }
}

TEST_F(Runtime, NextVisitsEveryKeyOnceAndAllowsClearingDuringTraversal) {
    ASSERT_EQ(RunLua(L, "t = {10, 20, 30, x = 1, y = 2, [true] = 3, [2.5] = 4}\n"
                        "t[{}] = 5 t[print] = 6"),
              0);
    lua_pushstring(L, "t");
    lua_rawget(L, LUA_GLOBALSINDEX);
    int visited = 0;
    lua_pushnil(L);
    while (lua_next(L, 1) != 0) {
        ++visited;
        // Drops the value, leaving the key on top. A copy of the key is used up by the store of
        // nil, and the original stays for the next lua_next.
        lua_pop(L, 1);
        /* clearing the current field is allowed */
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_rawset(L, 1);
    }
    // Three list items, the keys x, y, true and 2.5, then the table and the function used as keys
    // make nine.
    EXPECT_EQ(visited, 9);
    lua_pushnil(L);
    // With every value cleared the traversal ends at once. lua_next pops the nil key and pushes
    // nothing.
    EXPECT_EQ(lua_next(L, 1), 0);

    std::string message;
    EXPECT_EQ(RunLua(L, "next({}, 'absent')", &message), LUA_ERRRUN);
    EXPECT_NE(message.find("invalid key for `next'"), std::string::npos) << message;
}

TEST_F(Runtime, NilAndNaNKeysAreRejected) {
    // The key comes in as the argument, so one function serves both the nil and the NaN case. The
    // store runs inside lua_pcall because the rejection is raised as an error.
    auto setKey = [](lua_State* S) -> int {
        lua_newtable(S);
        lua_pushvalue(S, 1);
        lua_pushnumber(S, 1);
        lua_rawset(S, -3);
        return 0;
    };
    lua_pushcfunction(L, setKey);
    lua_pushnil(L);
    ASSERT_EQ(lua_pcall(L, 1, 0, 0), LUA_ERRRUN);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("table index is nil"), std::string::npos);
    lua_pushcfunction(L, setKey);
    // NaN is not equal even to itself, so an entry under it could never be found again.
    lua_pushnumber(L, std::nan(""));
    ASSERT_EQ(lua_pcall(L, 1, 0, 0), LUA_ERRRUN);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("table index is NaN"), std::string::npos);
}

/* longest collision chain of the hash part */
int LongestChain(const Table* t) {
    int longest = 0;
    for (int i = 0; i < NodeCount(t); ++i) {
        const TableNode* node = &t->node[i];
        // A chain is counted once, from the node that sits at its own main position. Empty nodes
        // and nodes placed elsewhere after a collision are skipped as starting points.
        if (IsNil(&node->value) || TableMainPosition(t, &node->key) != node)
            continue;
        int length = 0;
        for (; node != nullptr; node = node->next)
            ++length;
        if (length > longest)
            longest = length;
    }
    return longest;
}

TEST_F(Runtime, SmallAndNegativeNumbersSpreadOverTheHashPart) {
    // Cut to integers, the products for the first scale would all be zero, and those for the
    // others zero, negative or very few. A hash that used only the integer part would pile them up
    // in a few chains.
    const double scales[] = {1e-300, 1.0 / 1024 / 1024 / 1024, -1.0, 0.001};
    for (double scale : scales) {
        lua_newtable(L);
        Table* t = TableValue(L->top - 1);
        for (int i = 1; i <= 1024; ++i) {
            lua_pushnumber(L, i * scale);
            lua_pushnumber(L, i);
            lua_rawset(L, -3);
        }
        // If all 1024 keys shared one main position, the chain would be 1024 long; 8 allows for
        // ordinary collisions.
        EXPECT_LE(LongestChain(t), 8) << "scale " << scale;
        lua_pop(L, 1);
    }
}

TEST_F(Runtime, StringsAreInternedAndTheTableGrowsAndShrinks) {
    lua_pushstring(L, "interned");
    lua_pushlstring(L, "interned", 8);
    // The pointers are compared, not the texts: equal strings must be one and the same object.
    EXPECT_EQ(lua_tostring(L, -1), lua_tostring(L, -2));
    // The length is passed because the text contains a zero byte. Taken as C strings, this one and
    // the next would both be just "a".
    lua_pushlstring(L, "a\0b", 3);
    lua_pushlstring(L, "a\0c", 3);
    EXPECT_NE(lua_tostring(L, -1), lua_tostring(L, -2));
    EXPECT_EQ(lua_strlen(L, -1), 3u);
    EXPECT_TRUE(lua_rawequal(L, 1, 2));
    EXPECT_FALSE(lua_rawequal(L, 3, 4));
    lua_settop(L, 0);

    int sizeBefore = G(L)->strings.size;
    ASSERT_EQ(RunLua(L, "many = {} for i = 1, 20000 do many[i] = 'string number ' .. i end"), 0);
    EXPECT_GE(G(L)->strings.size, 16384);
    /* the table halves at most once per collection */
    ASSERT_EQ(RunLua(L, "many = nil for i = 1, 10 do collectgarbage() end"), 0);
    EXPECT_LE(G(L)->strings.size, 4 * sizeBefore);
    EXPECT_EQ(Run("return 'string number ' .. 77"), "string number 77");
}

TEST_F(Runtime, StackManipulationFollowsTheManual) {
    for (int v = 10; v <= 50; v += 10)
        lua_pushnumber(L, v);
    // Writes the stack from bottom to top, so that each step below can be compared as a line of
    // text.
    auto stack = [this] {
        std::string out;
        for (int i = 1; i <= lua_gettop(L); ++i)
            out += lua_isnil(L, i) ? std::string("nil ")
                                   : std::to_string(static_cast<int>(lua_tonumber(L, i))) + " ";
        return out;
    };
    lua_pushvalue(L, 3);
    lua_pushvalue(L, -1);
    EXPECT_EQ(stack(), "10 20 30 40 50 30 30 ");
    // Index -3 is the 50, which leaves 10 20 30 40 30 30; removing index 6 then takes the last 30.
    lua_remove(L, -3);
    lua_remove(L, 6);
    EXPECT_EQ(stack(), "10 20 30 40 30 ");
    // The top value 30 moves to the bottom and the others shift up. Inserting at -1 puts the top
    // where it already is and changes nothing.
    lua_insert(L, 1);
    lua_insert(L, -1);
    EXPECT_EQ(stack(), "30 10 20 30 40 ");
    // The top value 40 is popped into slot 2, giving 30 40 20 30. lua_settop with -3 then keeps
    // everything up to the third value from the top, which is 30 40.
    lua_replace(L, 2);
    lua_settop(L, -3);
    EXPECT_EQ(stack(), "30 40 ");
    lua_settop(L, 6);
    EXPECT_EQ(stack(), "30 40 nil nil nil nil ");
    EXPECT_EQ(lua_type(L, 7), LUA_TNONE);

    // A request this large must be refused by the return value, without an overflow when it is
    // added to the stack in use.
    EXPECT_EQ(lua_checkstack(L, INT_MAX), 0);
    EXPECT_EQ(lua_checkstack(L, 2048), 0);
    // Success promises room for 1500 pushes, which the loop then uses in full.
    ASSERT_EQ(lua_checkstack(L, 1500), 1);
    for (int i = 0; i < 1500; ++i)
        lua_pushnumber(L, i);
    EXPECT_EQ(lua_tonumber(L, -1), 1499);
    lua_settop(L, 0);
}

int ReadUpvalues(lua_State* L) {
    lua_pushnumber(L, lua_tonumber(L, lua_upvalueindex(1)) + lua_tonumber(L, lua_upvalueindex(2)));
    // The closure is made with two upvalues, so index 3 lies past the last one and must read as no
    // value rather than as stray memory.
    lua_pushboolean(L, lua_type(L, lua_upvalueindex(3)) == LUA_TNONE);
    return 2;
}

TEST_F(Runtime, ValuesConvertAndMoveThroughTheApi) {
    /* upvalues of the running C closure */
    lua_pushnumber(L, 3);
    lua_pushnumber(L, 4);
    lua_pushcclosure(L, ReadUpvalues, 2);
    // lua_pushcclosure takes the two numbers off the stack as upvalues, leaving the closure alone.
    EXPECT_EQ(lua_gettop(L), 1);
    lua_call(L, 0, 2);
    EXPECT_EQ(lua_tonumber(L, 1), 7);
    EXPECT_TRUE(lua_toboolean(L, 2));
    lua_settop(L, 0);

    /* lua_tostring turns a number into a string in its slot */
    lua_pushnumber(L, 0.1);
    EXPECT_STREQ(lua_tostring(L, 1), "0.1");
    EXPECT_EQ(lua_type(L, 1), LUA_TSTRING);
    // The slot now holds the string "0.1", which is converted back for this call and gives the
    // same number.
    EXPECT_EQ(lua_tonumber(L, 1), 0.1);
    lua_settop(L, 0);

    /* concatenation of 0, 1 and 3 values */
    lua_concat(L, 0);
    EXPECT_STREQ(lua_tostring(L, -1), "");
    lua_pushnumber(L, 5);
    lua_concat(L, 1);
    // With a single value lua_concat does nothing, so the number is not turned into a string.
    EXPECT_EQ(lua_type(L, -1), LUA_TNUMBER);
    lua_pushstring(L, "a");
    lua_pushnumber(L, 1);
    lua_pushstring(L, "b");
    lua_concat(L, 3);
    EXPECT_STREQ(lua_tostring(L, -1), "a1b");
    // The empty string, the 5 and "a1b" remain: the three operands were replaced by one result.
    EXPECT_EQ(lua_gettop(L), 3);
    lua_settop(L, 0);

    /* metatables only for tables and userdata; environments only for Lua functions */
    lua_pushnumber(L, 1);
    lua_newtable(L);
    EXPECT_EQ(lua_setmetatable(L, 1), 0);
    // The table is popped even though the number could not take it as metatable.
    EXPECT_EQ(lua_gettop(L), 1);
    EXPECT_EQ(lua_getmetatable(L, 1), 0);
    EXPECT_EQ(lua_gettop(L), 1);
    lua_pushcfunction(L, ReadUpvalues);
    lua_getfenv(L, -1);
    EXPECT_TRUE(lua_rawequal(L, -1, LUA_GLOBALSINDEX));
    lua_newtable(L);
    // Index 2 is the C function, which refuses an environment of its own.
    EXPECT_EQ(lua_setfenv(L, 2), 0);
    lua_pushcfunction(L, ReadUpvalues);
    // The null writer is acceptable only because a C function is refused before anything is
    // written.
    EXPECT_EQ(lua_dump(L, nullptr, nullptr), 0);
    lua_settop(L, 0);

    /* a new thread shares the globals; values move between the two stacks */
    lua_State* thread = lua_newthread(L);
    ASSERT_EQ(RunLua(L, "shared = 'seen'"), 0);
    // The global was set through L but is read through the new thread.
    lua_pushstring(thread, "shared");
    lua_gettable(thread, LUA_GLOBALSINDEX);
    EXPECT_STREQ(lua_tostring(thread, -1), "seen");
    lua_pushnumber(thread, 42);
    // Both values move in their order, so "seen" ends up below 42 on L and the thread's stack is
    // empty.
    lua_xmove(thread, L, 2);
    EXPECT_EQ(lua_gettop(thread), 0);
    EXPECT_EQ(lua_tonumber(L, -1), 42);
    EXPECT_STREQ(lua_tostring(L, -2), "seen");
    EXPECT_EQ(lua_tothread(L, 1), thread);
    lua_settop(L, 0);
}

TEST(RuntimeObject, ChunkIdNamesSources) {
    // A source starting with `=' is used as it stands and one starting with `@' is a file name, of
    // which the end is kept when it is too long. Other sources are quoted by their first line,
    // with dots where text was left out.
    struct Case {
        const char* source;
        const char* expected;
    } cases[] = {
        {"=stdin", "stdin"},
        {"@script.lua", "script.lua"},
        {"print(1)", "[string \"print(1)\"]"},
        {"x = 1\ny = 2", "[string \"x = 1...\"]"},
        {"@a/very/long/path/that/does/not/fit/in/the/sixty/byte/buffer/of/the/chunk/id.lua",
         "...not/fit/in/the/sixty/byte/buffer/of/the/chunk/id.lua"},
        {"local a_very_long_first_line_of_source_text_that_goes_on_and_on = 1",
         "[string \"local a_very_long_first_line_of_source_text...\"]"},
    };
    for (const Case& c : cases) {
        char out[LUA_IDSIZE];
        ChunkId(out, c.source, LUA_IDSIZE);
        EXPECT_STREQ(out, c.expected) << c.source;
        // Strictly less, as the terminating zero must fit in the buffer too.
        EXPECT_LT(std::strlen(out), static_cast<std::size_t>(LUA_IDSIZE));
    }
}

TEST(RuntimeObject, StringToNumberAcceptsOnlyPlainDecimals) {
    // Trailing white space is accepted but leading space is not, and signs, exponents and
    // hexadecimal are refused. A lone point converts to 0.
    struct Case {
        const char* text;
        bool converts;
        double value;
    } cases[] = {
        {"10", true, 10},  {"10 \t\n", true, 10}, {"3.25", true, 3.25}, {".", true, 0},
        {"5.", true, 5},   {".5", true, 0.5},     {" 10", false, 0},    {"-10", false, 0},
        {"1e3", false, 0}, {"0x10", false, 0},    {"", false, 0},       {"1 2", false, 0},
    };
    for (const Case& c : cases) {
        // No case expects -1, so a conversion that reports success without storing a number would
        // be noticed.
        lua_Number n = -1;
        EXPECT_EQ(StringToNumber(c.text, &n), c.converts) << '"' << c.text << '"';
        if (c.converts) {
            EXPECT_EQ(n, c.value) << c.text;
        }
    }
    char buffer[NumberBufferSize];
    // The output may use forms that StringToNumber refuses, such as the exponent here and the
    // minus sign below, so the two functions do not reverse each other.
    NumberToString(1e20, buffer);
    EXPECT_STREQ(buffer, "1e+20");
    NumberToString(-0.5, buffer);
    EXPECT_STREQ(buffer, "-0.5");
}

TEST_F(Runtime, PushFStringKnowsItsConversions) {
    int local = 0;
    // Four arguments serve the four known conversions. `%%' gives one percent sign, while the
    // unknown `%q' and the lone percent sign at the end are copied as they are and take no
    // argument.
    lua_pushfstring(L, "%s|%d|%c|%f|%%|%q|%", "text", -12, 'z', 2.5);
    EXPECT_STREQ(lua_tostring(L, -1), "text|-12|z|2.5|%|%q|%");
    lua_pushfstring(L, "%p", static_cast<void*>(&local));
    char expected[128];
    // How a pointer is printed depends on the platform, so the expected text comes from the C
    // library instead of being written out.
    std::snprintf(expected, sizeof(expected), "%p", static_cast<void*>(&local));
    EXPECT_STREQ(lua_tostring(L, -1), expected);
    std::string longText(1000, 'y');
    lua_pushfstring(L, "[%s]", longText.c_str());
    // The 1000 characters and the two brackets must all arrive, with no cut at a fixed buffer
    // size.
    EXPECT_EQ(lua_strlen(L, -1), 1002u);
    lua_settop(L, 0);
}

} // namespace

/* Each state draws from a generator of its own: what one state draws does not
   depend on what other states draw in between, and randomseed reseeds only its
   own state. */
TEST(RuntimeMath, EveryStateHasItsOwnRandomNumbers) {
    // This test has no fixture, so it installs the hooks itself before the first state is opened.
    InstallCountingHooks();
    auto open = []() {
        lua_State* L = lua_open();
        luaopen_base(L);
        luaopen_math(L);
        lua_settop(L, 0);
        return L;
    };
    const char* draw = "return math.random(1000000)";
    // An undisturbed state gives the reference. The comparison below relies on fresh states
    // starting from the same point of the sequence.
    lua_State* alone = open();
    std::string expected;
    for (int i = 0; i < 5; ++i)
        expected += EvalLua(alone, draw) + " ";
    lua_close(alone);

    lua_State* first = open();
    lua_State* other = open();
    std::string seen;
    for (int i = 0; i < 5; ++i) {
        seen += EvalLua(first, draw) + " ";
        // Between any two draws of `first' the other state reseeds and draws twice. With a shared
        // generator this would change what `first' sees.
        EvalLua(other, "math.randomseed(7) return math.random(), math.random()");
    }
    EXPECT_EQ(seen, expected);
    /* and a reseeded state repeats its own sequence */
    EXPECT_EQ(EvalLua(other, "math.randomseed(7) local a = math.random(1000000) math.randomseed(7)"
                             " return tostring(a == math.random(1000000))"),
              "true");
    lua_close(first);
    lua_close(other);
}
