/*
** RuntimeMemoryTest.cpp: the allocation and exit hooks, exact byte
** accounting, and the interpreter's behaviour when memory runs out.
*/
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "Lua/LuaState.h"
#include "Lua/LuaTable.h"
#include "Lua/lualib.h"
#include "RuntimeCountingHooks.h"

using namespace RuntimeTest;

namespace {

// The count is global to the program, so a test sets it to zero just before the step whose
// finalisers it counts.
int g_finalized = 0;
int CountFinalizer(lua_State*) {
    ++g_finalized;
    return 0;
}

// The counters outlive each test, so SetUp notes where they stand and the tests compare against
// that mark rather than against zero.
class RuntimeMemory : public ::testing::Test {
protected:
    void SetUp() override {
        InstallCountingHooks();
        bytesBefore = Counters().liveBytes;
        blocksBefore = Counters().liveBlocks;
    }
    // A fatal assertion can leave a test while a limit is in force; lifting it here keeps the
    // limit from reaching later code.
    void TearDown() override { Unlimit(); }

    // The library opener may leave values on the stack. Clearing it lets a test address its first
    // push as index 1.
    lua_State* OpenWithBase() {
        lua_State* L = lua_open();
        EXPECT_NE(L, nullptr);
        luaopen_base(L);
        lua_settop(L, 0);
        return L;
    }
    /* bytes the state holds according to the hooks */
    std::size_t HeldBytes() const { return Counters().liveBytes - bytesBefore; }

    std::size_t bytesBefore = 0;
    std::size_t blocksBefore = 0;
};

TEST_F(RuntimeMemory, OpenUseCloseReturnsEveryByteAndCountsExactly) {
    lua_State* L = OpenWithBase();
    ASSERT_NE(L, nullptr);
    // The state's own account must equal the hooks' to the byte. The block header does not disturb
    // this, as CountingRealloc adds only the requested size to liveBytes.
    EXPECT_EQ(G(L)->totalBytes, HeldBytes());

    /* userdata with a finaliser, kept reachable until close */
    lua_newtable(L);
    lua_pushstring(L, "__gc");
    lua_pushcfunction(L, CountFinalizer);
    lua_rawset(L, -3);
    // The metatable stays at index 1. Each round stacks key, userdata and metatable;
    // lua_setmetatable pops the last, and lua_rawset stores the userdata in the globals under the
    // number 0, 1 or 2.
    for (int i = 0; i < 3; ++i) {
        lua_pushnumber(L, i);
        lua_newuserdata(L, 100);
        lua_pushvalue(L, 1);
        lua_setmetatable(L, -2);
        lua_rawset(L, LUA_GLOBALSINDEX);
    }
    lua_settop(L, 0);
    // The chunk mixes tables, strings, closures, a suspended coroutine and a weak table, then
    // collects, so that the account is checked after growth and after frees.
    ASSERT_EQ(RunLua(L, "local t = {}\n"
                        "for i = 1, 300 do t[i] = {tostring(i), function() return i end, x = i .. 'x'} end\n"
                        "local co = coroutine.create(function(a) local b = {a} coroutine.yield(b) end)\n"
                        "coroutine.resume(co, t)\n"
                        "keep = {co, t, setmetatable({}, {__mode = 'k'})}\n"
                        "collectgarbage()\n"),
              0);
    EXPECT_EQ(G(L)->totalBytes, HeldBytes());
    EXPECT_GT(HeldBytes(), 10000u);

    // Zeroed only now, so a count of 3 means that all three finalisers ran inside lua_close and
    // none in the collection above.
    g_finalized = 0;
    lua_close(L);
    EXPECT_EQ(g_finalized, 3); /* lua_close runs every pending finaliser */
    EXPECT_EQ(Counters().liveBytes, bytesBefore);
    // Bytes alone would miss a leaked block of size zero, which adds to liveBlocks but nothing to
    // liveBytes.
    EXPECT_EQ(Counters().liveBlocks, blocksBefore);
}

TEST_F(RuntimeMemory, ExhaustionIsAMemoryErrorAndTheStateStaysUsable) {
    lua_State* L = OpenWithBase();
    ASSERT_NE(L, nullptr);
    // The allowance is 65536 bytes above what the open state holds, far too little for the ten
    // million tables the loop asks for.
    LimitGrowth(64 * 1024);
    std::string message;
    EXPECT_EQ(RunLua(L, "local t = {} for i = 1, 10000000 do t[i] = {i} end", &message), LUA_ERRMEM);
    EXPECT_EQ(message, "not enough memory");
    /* with the garbage collected, strings are refused the same way */
    lua_setgcthreshold(L, 0);
    // The string doubles each round: sixteen rounds make 65536 characters, as much as the whole
    // allowance, so the forty rounds cannot finish.
    EXPECT_EQ(RunLua(L, "local s = 'x' for i = 1, 40 do s = s .. s end", &message), LUA_ERRMEM);
    EXPECT_EQ(message, "not enough memory");
    Unlimit();
    EXPECT_EQ(EvalLua(L, "local t = {} for i = 1, 1000 do t[i] = i end return t[1000] + 1"), "1001");
    EXPECT_EQ(G(L)->totalBytes, HeldBytes());
    lua_close(L);
    EXPECT_EQ(Counters().liveBytes, bytesBefore);
    EXPECT_EQ(Counters().liveBlocks, blocksBefore);
}

TEST_F(RuntimeMemory, OpenReturnsNullWithoutLeakingWhenMemoryIsShort) {
    int failures = 0;
    lua_State* L = nullptr;
    // The budget rises by 256 bytes per attempt, so lua_open is cut short at successive points of
    // its work. Each failed attempt must give back all it took before the next begins.
    for (std::size_t budget = 0; L == nullptr; budget += 256) {
        ASSERT_LT(budget, 1024u * 1024u) << "lua_open never succeeded";
        // Counted from the fixed mark, not with LimitGrowth, so that bytes left by one attempt
        // would not widen the budget of the next.
        Counters().byteLimit = bytesBefore + budget;
        L = lua_open();
        if (L == nullptr) {
            ++failures;
            EXPECT_EQ(Counters().liveBytes, bytesBefore) << "budget " << budget;
            EXPECT_EQ(Counters().liveBlocks, blocksBefore) << "budget " << budget;
        }
    }
    Unlimit();
    // At least four failures means that budgets of 0, 256, 512 and 768 bytes all fell short, so
    // more than the very first request was refused.
    EXPECT_GT(failures, 3);
    lua_close(L);
    EXPECT_EQ(Counters().liveBytes, bytesBefore);
}

TEST_F(RuntimeMemory, TableIsUnchangedWhenItsResizeRunsOutOfMemory) {
    lua_State* L = OpenWithBase();
    ASSERT_NE(L, nullptr);
    lua_newtable(L);
    // The pointer stays good because the table remains at stack index 1 until the state is closed.
    Table* t = TableValue(L->top - 1);
    LimitGrowth(32 * 1024);
    /* integer keys for the array part and fractional ones for the hash part */
    auto fill = [](lua_State* S) -> int {
        // Only the memory error ends this loop. Round i stores i under i first and then -i under i
        // + 0.5, so a failure can leave at most the last integer key without its twin.
        for (int i = 1;; ++i) {
            lua_pushnumber(S, i);
            lua_rawseti(S, 1, i);
            lua_pushnumber(S, i + 0.5);
            lua_pushnumber(S, -i);
            lua_rawset(S, 1);
        }
    };
    lua_pushcfunction(L, fill);
    lua_pushvalue(L, 1);
    EXPECT_EQ(lua_pcall(L, 1, 0, 0), LUA_ERRMEM);
    // Drops the error message and keeps the table at index 1 for the checks below.
    lua_settop(L, 1);
    Unlimit();
    /* every key stored before the failure is there exactly once, and no other */
    int stored = 0;
    while (!IsNil(TableGetInt(t, stored + 1)))
        ++stored;
    ASSERT_GT(stored, 100);
    int entries = 0;
    lua_pushnil(L);
    while (lua_next(L, 1) != 0) {
        lua_Number key = lua_tonumber(L, -2);
        lua_Number value = lua_tonumber(L, -1);
        if (key == static_cast<int>(key)) {
            EXPECT_EQ(value, key);
        } else {
            EXPECT_EQ(value, -(key - 0.5));
        }
        ++entries;
        // Only the value is popped; lua_next needs the key to find the following entry.
        lua_pop(L, 1);
    }
    /* the last integer key may have gone in before its fractional twin failed */
    TValue half;
    SetNumber(&half, stored + 0.5);
    // With 150 integer keys stored, 300 entries are expected if 150.5 is present and 299 if it is
    // not. A lost or doubled entry would change the count.
    int expected = 2 * stored - (IsNil(TableGet(t, &half)) ? 1 : 0);
    EXPECT_EQ(entries, expected);
    lua_close(L);
    EXPECT_EQ(Counters().liveBytes, bytesBefore);
}

TEST_F(RuntimeMemory, ResumeWhoseArgumentsOutgrowTheCoroutineStackFailsInTheResumer) {
    lua_State* L = OpenWithBase();
    ASSERT_NE(L, nullptr);
    /* the running stack is grown first, so that only the coroutine's has to grow */
    ASSERT_EQ(RunLua(L, "args = {} for i = 1, 1500 do args[i] = i end\n"
                        "local big = {} for i = 1, 2000 do big[i] = i end local grown = {unpack(big)}\n"
                        "fresh = coroutine.create(function(...) return arg.n end)\n"
                        "yielded = coroutine.create(function() local n = 0\n"
                        "  while true do n = n + 1 n = n + select_count(coroutine.yield(n)) end end)\n"
                        "function select_count(...) return arg.n end\n"
                        "coroutine.resume(yielded)\n"
                        "function resumeFresh() coroutine.resume(fresh, unpack(args)) end\n"
                        "function resumeYielded() coroutine.resume(yielded, unpack(args)) end\n"),
              0);
    /* functions with fixed parameters: a chunk's own call would need its `arg' table */
    for (const char* resume : {"resumeFresh", "resumeYielded"}) {
        SCOPED_TRACE(resume);
        lua_getglobal(L, resume);
        // Set after the function is pushed, since looking up its name may itself need memory. From
        // here no request may raise the live bytes at all.
        LimitGrowth(0);
        EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRMEM);
        Unlimit();
        EXPECT_STREQ(lua_tostring(L, -1), "not enough memory");
        lua_settop(L, 0);
    }
    /* both coroutines are as they were, and take the arguments once there is memory */
    EXPECT_EQ(EvalLua(L, "return coroutine.status(fresh) .. ' ' .. coroutine.status(yielded)"), "suspended suspended");
    EXPECT_EQ(EvalLua(L, "local _, n = coroutine.resume(fresh, unpack(args)) return n"), "1500");
    // The first resume yielded 1. The 1500 arguments make n 1501, and the next round adds 1 before
    // yielding 1502; a body advanced by the failed resume would give another number.
    EXPECT_EQ(EvalLua(L, "local _, n = coroutine.resume(yielded, unpack(args)) return n"), "1502");
    EXPECT_EQ(G(L)->totalBytes, HeldBytes());
    lua_close(L);
    EXPECT_EQ(Counters().liveBytes, bytesBefore);
}

TEST_F(RuntimeMemory, ListGrownAtItsEndKeepsItsElementsWhenMemoryRunsOut) {
    lua_State* L = OpenWithBase();
    ASSERT_NE(L, nullptr);
    lua_newtable(L);
    Table* t = TableValue(L->top - 1);
    LimitGrowth(32 * 1024);
    auto append = [](lua_State* S) -> int {
        for (int i = 1;; ++i) {
            lua_pushnumber(S, i);
            lua_rawseti(S, 1, i);
        }
    };
    lua_pushcfunction(L, append);
    lua_pushvalue(L, 1);
    EXPECT_EQ(lua_pcall(L, 1, 0, 0), LUA_ERRMEM);
    lua_settop(L, 1);
    Unlimit();
    /* a list only: the array part is a power of two, full up to the last
       key stored, and there is no hash part */
    int stored = 0;
    // The array is read directly, so the bound on arraySize must be tested before the slot. Slot 0
    // holds key 1.
    while (stored < t->arraySize && !IsNil(&t->array[stored])) {
        EXPECT_EQ(NumberValue(&t->array[stored]), stored + 1);
        ++stored;
    }
    ASSERT_GT(stored, 100);
    // A power of two shares no bit with the number below it: 128 & 127 is 0.
    EXPECT_EQ(t->arraySize & (t->arraySize - 1), 0);
    EXPECT_EQ(stored, t->arraySize);
    EXPECT_EQ(NodeCount(t), 1);
    EXPECT_TRUE(IsNil(TableGetInt(t, stored + 1)));
    lua_close(L);
    EXPECT_EQ(Counters().liveBytes, bytesBefore);
}

TEST_F(RuntimeMemory, RefusedResumeWithoutMemoryIsAMemoryErrorOfTheResume) {
    lua_State* L = OpenWithBase();
    ASSERT_NE(L, nullptr);
    // The globals `ok' and `message' are created in advance, so that assigning them under the
    // limit needs no new key in the globals table.
    ASSERT_EQ(RunLua(L, "dead = coroutine.create(function() end) coroutine.resume(dead)\n"
                        "function resumeDead() ok, message = coroutine.resume(dead) end\n"
                        "ok, message = 0, 0\n"),
              0);
    /* the refusal's message cannot be made: the resume fails for want of memory instead */
    lua_getglobal(L, "resumeDead");
    LimitGrowth(0);
    // The call itself succeeds: coroutine.resume turns the failure into false and a message,
    // unlike the argument failure tested above, which reaches lua_pcall.
    EXPECT_EQ(lua_pcall(L, 0, 0, 0), 0);
    Unlimit();
    EXPECT_EQ(EvalLua(L, "return tostring(ok) .. ' ' .. message"), "false not enough memory");
    EXPECT_EQ(EvalLua(L, "local _, m = coroutine.resume(dead) return m"), "cannot resume dead coroutine");
    lua_close(L);
    EXPECT_EQ(Counters().liveBytes, bytesBefore);
}

TEST_F(RuntimeMemory, HugeBlocksRaiseBlockTooBig) {
    lua_State* L = OpenWithBase();
    ASSERT_NE(L, nullptr);
    auto huge = [](lua_State* S) -> int {
        lua_newuserdata(S, 0xFFFFFFFDu);
        return 0;
    };
    // The status is that of an ordinary runtime error, not LUA_ERRMEM, and the message is left on
    // the stack.
    ASSERT_EQ(lua_cpcall(L, huge, nullptr), LUA_ERRRUN);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("memory allocation error: block too big"),
              std::string::npos);
    lua_close(L);
    EXPECT_EQ(Counters().liveBytes, bytesBefore);
}

void* ForeignRealloc(void*, std::size_t) {
    ADD_FAILURE() << "a half-given hook pair was installed";
    return nullptr;
}
void ForeignFree(void*) {
    ADD_FAILURE() << "a half-given hook pair was installed";
}

// The two hooks must match, because CountingFree reads the header that CountingRealloc wrote. A
// call with either argument null must therefore leave the installed pair alone, which the rising
// call count and the returned bytes show.
TEST_F(RuntimeMemory, AllocHooksAreReplacedOnlyAsAPair) {
    lua_setallochooks(ForeignRealloc, nullptr);
    lua_setallochooks(nullptr, ForeignFree);
    lua_setallochooks(nullptr, nullptr);
    std::size_t callsBefore = Counters().reallocCalls;
    lua_State* L = lua_open();
    ASSERT_NE(L, nullptr);
    EXPECT_GT(Counters().reallocCalls, callsBefore);
    lua_close(L);
    EXPECT_EQ(Counters().liveBytes, bytesBefore);
}

// Adding 40 makes the exit code tell that this hook ran and which status it was given.
[[noreturn]] void ExitWithStatusPlus40(int status) {
    std::_Exit(40 + status);
}
int ReportPanic(lua_State* L) {
    std::fprintf(stderr, "panic: %s\n", lua_tostring(L, -1));
    return 0;
}

// EXPECT_EXIT runs the block in a child process, so the exit hook set there does not reach the
// other tests. Code 41 is 40 plus the status 1 and shows that the null call left the first hook in
// place.
TEST_F(RuntimeMemory, UnprotectedErrorCallsPanicThenTheExitHookAndANullHookChangesNothing) {
    EXPECT_EXIT(
        {
            lua_setexithook(ExitWithStatusPlus40);
            lua_setexithook(nullptr);
            lua_State* L = lua_open();
            lua_atpanic(L, ReportPanic);
            lua_pushstring(L, "unprotected");
            lua_error(L);
        },
        ::testing::ExitedWithCode(41), "panic: unprotected");
}

} // namespace
