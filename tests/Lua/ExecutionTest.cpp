/*
** ExecutionTest.cpp: the call machinery, the virtual machine and the debug
** interface where a script cannot show the behaviour: errors outside every
** protected call (panic function, then the exit hook), recovery of the
** state after "stack overflow" and "C stack overflow", coroutines driven
** through the C API, hooks set from C, and the verifier of precompiled code.
**
** Behaviour that a script shows is covered by tests/Lua/scripts/exec_*.lua.
*/
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/time.h>

#include "Lua/LuaDebug.h"
#include "Lua/LuaHooks.h"
#include "Lua/LuaLimits.h"
#include "Lua/LuaObject.h"
#include "Lua/LuaOpcodes.h"
#include "Lua/LuaState.h"
#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"
#include "RuntimeCountingHooks.h"

namespace {

class Execution : public ::testing::Test {
protected:
    void SetUp() override {
        L = lua_open();
        ASSERT_NE(L, nullptr);
        luaopen_base(L);
        luaopen_string(L);
        luaopen_debug(L);
        lua_settop(L, 0);
    }
    void TearDown() override { lua_close(L); }

    /* run a chunk protected; its results joined by ' ', or "error: message" */
    std::string Run(const char* text) {
        int top = lua_gettop(L);
        int status = luaL_loadbuffer(L, text, std::strlen(text), "=exec");
        if (status == 0) status = lua_pcall(L, 0, LUA_MULTRET, 0);
        std::string result;
        if (status != 0) {
            const char* message = lua_tostring(L, -1);
            result = std::string("error: ") + (message != nullptr ? message : "?");
        } else {
            for (int i = top + 1; i <= lua_gettop(L); ++i) {
                if (i > top + 1) result += ' ';
                if (lua_isboolean(L, i)) {
                    result += lua_toboolean(L, i) ? "true" : "false";
                } else {
                    const char* value = lua_tostring(L, i);
                    result += value != nullptr ? value : lua_typename(L, lua_type(L, i));
                }
            }
        }
        lua_settop(L, top);
        return result;
    }

    lua_State* L = nullptr;
};

/* what the panic function saw */
int g_panicCalls = 0;
std::string g_panicMessage;

int RecordingPanic(lua_State* L) {
    ++g_panicCalls;
    const char* message = lua_tostring(L, -1);
    g_panicMessage = message != nullptr ? message : "";
    return 0;
}

/* the exit hook of these tests gives control back to the test */
struct ExitRequested {
    int status;
};
[[noreturn]] void ThrowingExit(int status) { throw ExitRequested{status}; }
[[noreturn]] void ProcessExit(int status) { std::exit(status); }

/* runs `raise' outside every protected call; returns the exit status (or -1 when the hook was not reached) */
template <typename Raise>
int StatusOfUnprotectedError(lua_State* L, Raise raise) {
    g_panicCalls = 0;
    g_panicMessage.clear();
    lua_atpanic(L, RecordingPanic);
    lua_setexithook(ThrowingExit);
    int status = -1;
    try {
        raise();
    } catch (const ExitRequested& exit) {
        status = exit.status;
    }
    lua_setexithook(ProcessExit);
    return status;
}

TEST(ExecutionUnprotected, ErrorCallsPanicThenExitHookWithStatusOne) {
    lua_State* L = lua_open();
    ASSERT_NE(L, nullptr);
    int status = StatusOfUnprotectedError(L, [L] {
        lua_pushstring(L, "raised from C");
        lua_error(L);
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(g_panicCalls, 1);
    EXPECT_EQ(g_panicMessage, "raised from C");
    lua_close(L);
}

TEST(ExecutionUnprotected, RuntimeErrorInLuaCodeReachesPanic) {
    lua_State* L = lua_open();
    ASSERT_NE(L, nullptr);
    const char* code = "local f\nf()";
    ASSERT_EQ(luaL_loadbuffer(L, code, std::strlen(code), "=unprotected"), 0);
    int status = StatusOfUnprotectedError(L, [L] { lua_call(L, 0, 0); });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(g_panicCalls, 1);
    EXPECT_EQ(g_panicMessage, "unprotected:2: attempt to call local `f' (a nil value)");
    lua_close(L);
}

TEST_F(Execution, StackOverflowIsCatchableAgainAndAgain) {
    const char* overflow =
        "local function f() return 1 + f() end\n"
        "local ok, m = pcall(f)\n"
        "return ok, string.find(m, 'stack overflow', 1, true) ~= nil";
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(Run(overflow), "false true") << "round " << round;
        /* the frames granted for the error handler are given back */
        EXPECT_LE(L->sizeCi, LuaLimit::MaxCalls);
        EXPECT_EQ(L->ci, L->baseCi);
    }
    /* the full depth is still there after the overflows */
    EXPECT_EQ(Run("local function d(n) if n == 0 then return 0 end return 1 + d(n - 1) end return d(4000)"),
              "4000");
    /* a handler still runs at the point of the overflow */
    EXPECT_EQ(Run("local function f() return 1 + f() end\n"
                  "local ok, m = xpcall(f, debug.traceback)\n"
                  "return ok, string.find(m, 'stack overflow', 1, true) ~= nil, "
                  "string.find(m, 'stack traceback:', 1, true) ~= nil"),
              "false true true");
    /* tail calls do not count */
    EXPECT_EQ(Run("local function t(n) if n == 0 then return 'done' end return t(n - 1) end return t(100000)"),
              "done");
}

TEST_F(Execution, RecursiveCoroutinesGiveCatchableCStackOverflow) {
    std::string result = Run(
        "a = function(a) coroutine.wrap(a)(a) end\n"
        "local ok, m = pcall(a, a)\n"
        "return ok, string.find(m, 'C stack overflow', 1, true) ~= nil");
    EXPECT_EQ(result, "false true");
    EXPECT_EQ(L->nativeCalls, 0);
    EXPECT_EQ(Run("local co = coroutine.wrap(function() coroutine.yield(1) return 2 end) return co() + co()"), "3");
    /* the same through metamethods that recurse */
    EXPECT_EQ(Run("local t = setmetatable({}, {__index = function(t, k) return t[k] end})\n"
                  "local ok, m = pcall(function() return t.x end)\n"
                  "return ok, string.find(m, 'C stack overflow', 1, true) ~= nil"),
              "false true");
    EXPECT_EQ(L->nativeCalls, 0);
}

/* a C function that yields from inside lua_pcall: not allowed */
int YieldInsidePcall(lua_State* L) {
    lua_pushcfunction(L, [](lua_State* inner) { return lua_yield(inner, 0); });
    int status = lua_pcall(L, 0, 0, 0);
    lua_pushnumber(L, status);
    lua_insert(L, -2); /* status, message */
    return 2;
}

TEST_F(Execution, YieldAcrossPcallFailsAndCoroutineStaysUsable) {
    lua_State* co = lua_newthread(L);
    lua_pushcfunction(co, YieldInsidePcall);
    ASSERT_EQ(lua_resume(co, 0), 0);
    ASSERT_EQ(lua_gettop(co), 2);
    EXPECT_EQ(lua_tonumber(co, 1), LUA_ERRRUN);
    EXPECT_STREQ(lua_tostring(co, 2), "attempt to yield across metamethod/C-call boundary");
    /* the body returned normally: the coroutine is dead */
    lua_settop(co, 0);
    EXPECT_EQ(lua_resume(co, 0), LUA_ERRRUN);
    EXPECT_STREQ(lua_tostring(co, -1), "cannot resume dead coroutine");

    /* from Lua: pcall, a metamethod and an iterator are all boundaries */
    EXPECT_EQ(Run("local co = coroutine.create(function()\n"
                  "  local r1 = {pcall(coroutine.yield, 1)}\n"
                  "  local t = setmetatable({}, {__index = function(t, k) return coroutine.yield(k) end})\n"
                  "  local r2 = {pcall(function() return t.x end)}\n"
                  "  local r3 = {pcall(function() for v in function() coroutine.yield() end do end end)}\n"
                  "  coroutine.yield(r1[2], r2[2] == r1[2], r3[2] == r1[2])\n"
                  "  return 'end'\n"
                  "end)\n"
                  "local _, a, b, c = coroutine.resume(co)\n"
                  "local _, d = coroutine.resume(co)\n"
                  "return a, b, c, d, coroutine.status(co)"),
              "attempt to yield across metamethod/C-call boundary true true end dead");
}

/* a C function as the body of a coroutine: yields twice its argument, then returns what it is resumed with */
int YieldingBody(lua_State* L) {
    lua_pushnumber(L, 2 * lua_tonumber(L, 1));
    return lua_yield(L, 1);
}

/* a C function that resumes the thread it runs on */
int ResumeItself(lua_State* L) {
    lua_pushnumber(L, lua_resume(L, 0));
    lua_insert(L, -2); /* status, message */
    return 2;
}

TEST_F(Execution, ResumeFromTheCInterface) {
    /* a running thread is not suspended, and the failed resume leaves it running */
    lua_pushcfunction(L, ResumeItself);
    ASSERT_EQ(lua_pcall(L, 0, 2, 0), 0);
    EXPECT_EQ(lua_tonumber(L, -2), LUA_ERRRUN);
    EXPECT_STREQ(lua_tostring(L, -1), "cannot resume non-suspended coroutine");
    lua_settop(L, 0);
    EXPECT_EQ(Run("return 1 + 1"), "2");

    lua_State* co = lua_newthread(L);
    lua_pushcfunction(co, YieldingBody);
    lua_pushnumber(co, 21);
    ASSERT_EQ(lua_resume(co, 1), 0);
    ASSERT_EQ(lua_gettop(co), 1);
    EXPECT_EQ(lua_tonumber(co, 1), 42);
    lua_settop(co, 0);
    lua_pushstring(co, "back");
    lua_pushnumber(co, 7);
    ASSERT_EQ(lua_resume(co, 2), 0);
    ASSERT_EQ(lua_gettop(co), 2);
    EXPECT_STREQ(lua_tostring(co, 1), "back");
    EXPECT_EQ(lua_tonumber(co, 2), 7);
    lua_settop(co, 0);
    EXPECT_EQ(lua_resume(co, 0), LUA_ERRRUN);
    EXPECT_STREQ(lua_tostring(co, -1), "cannot resume dead coroutine");

    /* an error kills the coroutine and leaves only its message */
    lua_State* failing = lua_newthread(L);
    const char* code = "local x = 'here'\ncoroutine.yield(x)\nerror('stop ' .. x)";
    ASSERT_EQ(luaL_loadbuffer(failing, code, std::strlen(code), "=failing"), 0);
    ASSERT_EQ(lua_resume(failing, 0), 0);
    EXPECT_STREQ(lua_tostring(failing, -1), "here");
    lua_settop(failing, 0);
    EXPECT_EQ(lua_resume(failing, 0), LUA_ERRRUN);
    EXPECT_EQ(lua_gettop(failing), 1);
    EXPECT_STREQ(lua_tostring(failing, -1), "failing:3: stop here");
    EXPECT_EQ(failing->ci, failing->baseCi);
}

/* hooks set from C: the count event only with the count mask, whatever the count */
int g_events[5];
void CountingHook(lua_State*, lua_Debug* ar) { ++g_events[ar->event]; }

TEST_F(Execution, CountHookFiresOnlyWithCountMask) {
    const char* loop = "local s = 0 for i = 1, 100 do s = s + i end return s";
    std::memset(g_events, 0, sizeof(g_events));
    lua_sethook(L, CountingHook, LUA_MASKLINE, 1);
    EXPECT_EQ(Run(loop), "5050");
    lua_sethook(L, nullptr, 0, 0);
    EXPECT_EQ(g_events[LUA_HOOKCOUNT], 0);
    EXPECT_GT(g_events[LUA_HOOKLINE], 0);

    std::memset(g_events, 0, sizeof(g_events));
    lua_sethook(L, CountingHook, LUA_MASKCOUNT, 10);
    EXPECT_EQ(Run(loop), "5050");
    lua_sethook(L, nullptr, 0, 0);
    EXPECT_GE(g_events[LUA_HOOKCOUNT], 20); /* 100 iterations of at least 2 instructions */
    EXPECT_EQ(g_events[LUA_HOOKLINE], 0);
    EXPECT_EQ(lua_gethook(L), nullptr);
    EXPECT_EQ(lua_gethookmask(L), 0);
}

/*
** Work of a library function that no instruction runs for counts as that
** many instructions: table.insert over a size of 10000 moves 10000 elements,
** so a count hook of 1 fires once for each and once per VM instruction.
*/
TEST_F(Execution, CountHookFiresForEveryUnitOfChargedWork) {
    luaopen_table(L);
    lua_settop(L, 0);
    ASSERT_EQ(Run("t = {} table.setn(t, 10000)"), "");
    std::memset(g_events, 0, sizeof(g_events));
    lua_sethook(L, CountingHook, LUA_MASKCOUNT, 1);
    EXPECT_EQ(Run("table.insert(t, 1, 'x')"), "");
    lua_sethook(L, nullptr, 0, 0);
    EXPECT_GE(g_events[LUA_HOOKCOUNT], 10000);
    EXPECT_LE(g_events[LUA_HOOKCOUNT], 10020);

    /* with a larger count the hook keeps its phase across the charge */
    std::memset(g_events, 0, sizeof(g_events));
    lua_sethook(L, CountingHook, LUA_MASKCOUNT, 1000);
    EXPECT_EQ(Run("table.insert(t, 1, 'x')"), "");
    lua_sethook(L, nullptr, 0, 0);
    EXPECT_EQ(g_events[LUA_HOOKCOUNT], 10);
}

/*
** One instruction or library call that works over megabytes counts for that
** work, one instruction per 256 bytes: a concatenation or a string function
** that builds 1 MiB, a comparison of two equal strings of 1 MiB, a table made
** with room for 65536 entries (forged code may ask for that in a loop).
** Without it a count hook or a budget would let such a loop run for hours.
*/
TEST_F(Execution, LongStringsAndBigTablesCountAsWork) {
    ASSERT_EQ(Run("big = string.rep('x', 1048576) same = string.rep('x', 1048576)"), "");
    std::string constructor = "local t = {";
    for (int i = 0; i < 65536; ++i) constructor += "0,";
    constructor += "}";
    const struct {
        std::string chunk;
        int instructions; /* at least, the charged work included */
        int slack = 20;   /* at most that many more */
    } cases[] = {
        {"local s = big .. 'y'", 4096},
        {"local s = string.rep('x', 1048576)", 4096},
        {"local s = string.upper(big)", 4096},
        {"local s = string.sub(big, 2)", 4095},
        {"local less = big < same", 4096},
        /* a forced collection over the heap: the 2 MiB that the two strings hold and the state */
        {"collectgarbage()", 8192, 400},
        {"local less = big <= same", 4096},
        /* 65536 loads and 2048 list stores, and the slots the table was made with */
        {constructor, 65536 + 2048 + 4096},
    };
    for (const auto& c : cases) {
        std::memset(g_events, 0, sizeof(g_events));
        lua_sethook(L, CountingHook, LUA_MASKCOUNT, 1);
        EXPECT_EQ(Run(c.chunk.c_str()), "") << c.chunk.substr(0, 30);
        lua_sethook(L, nullptr, 0, 0);
        EXPECT_GE(g_events[LUA_HOOKCOUNT], c.instructions) << c.chunk.substr(0, 30);
        EXPECT_LE(g_events[LUA_HOOKCOUNT], c.instructions + c.slack) << c.chunk.substr(0, 30);
    }
}

/* a count hook that raises ends a pattern search that would backtrack for minutes */
void InterruptingHook(lua_State* L, lua_Debug*) { luaL_error(L, "interrupted!"); }

TEST_F(Execution, ARaisingCountHookEndsABacktrackingSearch) {
    lua_sethook(L, InterruptingHook, LUA_MASKCOUNT, 100000); /* far more than the chunk's instructions */
    EXPECT_EQ(Run("return pcall(string.find, string.rep('a', 100000), '.-.-.-.-b')"), "false interrupted!");
    lua_sethook(L, nullptr, 0, 0);
    EXPECT_EQ(Run("return string.find('still works', 'w(or)k')"), "7 10 or");
}

/*
** A hook set by a signal handler while the search runs, as the stand-alone
** interpreter's Ctrl-C does: the search started with nothing counting, and
** still ends at the hook.
*/
void StopOnce(lua_State* L, lua_Debug*) {
    lua_sethook(L, nullptr, 0, 0);
    luaL_error(L, "interrupted!");
}
lua_State* g_signalledState = nullptr;
extern "C" void SetHookOnAlarm(int) { lua_sethook(g_signalledState, StopOnce, LUA_MASKCOUNT, 1); }

TEST_F(Execution, AHookSetBySignalEndsASearchThatIsRunning) {
    g_signalledState = L;
    struct sigaction action = {};
    action.sa_handler = SetHookOnAlarm;
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    ASSERT_EQ(Run("subject = string.rep('a', 100000) literal = '.' .. subject .. 'b' "
                  "long = string.rep(subject, 40) needle = subject .. 'b'"),
              "");
    const char* const searches[] = {
        "return pcall(string.find, subject, '.-.-.-.-b')",
        "return pcall(string.gsub, subject, '.-.-.-b', '')",
        "return pcall(string.find, subject, literal)",
        "return pcall(string.find, long, needle, 1, true)",
    };
    for (const char* search : searches) {
        itimerval timer = {};
        timer.it_value.tv_usec = 20000;
        ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
        EXPECT_EQ(Run(search), "false interrupted!") << search;
    }
    sigaction(SIGALRM, &previous, nullptr);
    g_signalledState = nullptr;
}

/* the return hook sees the locals of the function that returns, values intact */
std::string g_localsAtReturn;
void ReturnLocalsHook(lua_State* L, lua_Debug* ar) {
    if (ar->event != LUA_HOOKRET) return;
    if (!lua_getinfo(L, "S", ar) || std::strcmp(ar->source, "=exec") != 0 || ar->linedefined == 0) return;
    g_localsAtReturn.clear();
    for (int n = 1;; ++n) {
        const char* name = lua_getlocal(L, ar, n);
        if (name == nullptr) break;
        const char* value = lua_tostring(L, -1);
        g_localsAtReturn += std::string(name) + "=" + (value != nullptr ? value : "?") + " ";
        lua_pop(L, 1);
    }
}

TEST_F(Execution, ReturnHookSeesLocalsOfReturningFunction) {
    lua_sethook(L, ReturnLocalsHook, LUA_MASKRET, 0);
    EXPECT_EQ(Run("local function f(a)\n"
                  "  local b, c = a * 2, a * 3\n"
                  "  return a\n"
                  "end\n"
                  "local r = f(5)\n"
                  "return r"),
              "5");
    lua_sethook(L, nullptr, 0, 0);
    EXPECT_EQ(g_localsAtReturn, "a=5 b=10 c=15 ");
}

/*
** Memory running out at any allocation of a chunk that calls, builds vararg
** tables, resumes coroutines, concatenates and runs metamethods: every
** failure is "not enough memory" (raised in the coroutine it may be passed
** on as a run-time error), and the state is back at its base frame, ready
** for more work.
*/
TEST(ExecutionMemory, ExhaustionAnywhereLeavesAUsableState) {
    RuntimeTest::InstallCountingHooks();
    lua_State* L = lua_open();
    ASSERT_NE(L, nullptr);
    luaopen_base(L);
    luaopen_string(L);
    lua_settop(L, 0);
    const char* work =
        "local function va(...) return arg end\n"
        "local co = coroutine.wrap(function(a)\n"
        "  local kept = {}\n"
        "  for i = 1, 40 do kept[i] = va(i, a, {}) coroutine.yield(i) end\n"
        "end)\n"
        "local s = ''\n"
        "for i = 1, 30 do s = s .. co(i) .. string.rep('x', i) end\n"
        "local t = setmetatable({}, {__index = function(t, k) return k .. s end})\n"
        "return t.key";
    bool succeeded = false;
    int failures = 0;
    for (std::size_t extra = 0; extra < 256 * 1024 && !succeeded; extra += 17) {
        RuntimeTest::LimitGrowth(extra);
        std::string message;
        int status = RuntimeTest::RunLua(L, work, &message);
        RuntimeTest::Unlimit();
        if (status == 0) {
            succeeded = true;
        } else {
            ++failures;
            ASSERT_NE(message.find("not enough memory"), std::string::npos) << "limit " << extra << ": " << message;
        }
        ASSERT_EQ(L->ci, L->baseCi) << "limit " << extra;
        ASSERT_EQ(L->nativeCalls, 0) << "limit " << extra;
        ASSERT_EQ(RuntimeTest::EvalLua(L, "local t = {} for i = 1, 100 do t[i] = i .. '' end return t[100]"), "100")
            << "limit " << extra;
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(failures, 100) << "the sweep should fail at many allocation points";
    lua_close(L);
}

/* ---- the verifier ---- */

struct CodeCase {
    const char* name;
    Instruction code[4];
    int size;
    bool valid;
};

TEST(ExecutionCheckCode, RejectsOperandsOutOfRange) {
    const CodeCase cases[] = {
        {"return only", {MakeABC(OP_RETURN, 0, 1, 0)}, 1, true},
        {"move in range", {MakeABC(OP_MOVE, 1, 0, 0), MakeABC(OP_RETURN, 0, 1, 0)}, 2, true},
        {"register past the frame", {MakeABC(OP_MOVE, 2, 0, 0), MakeABC(OP_RETURN, 0, 1, 0)}, 2, false},
        {"constant in range", {MakeABx(OP_LOADK, 0, 0), MakeABC(OP_RETURN, 0, 1, 0)}, 2, true},
        {"constant past the table", {MakeABx(OP_LOADK, 0, 1), MakeABC(OP_RETURN, 0, 1, 0)}, 2, false},
        {"rk constant past the table",
         {MakeABC(OP_ADD, 0, ConstantOperand(5), 0), MakeABC(OP_RETURN, 0, 1, 0)},
         2,
         false},
        {"global name not a string", {MakeABx(OP_GETGLOBAL, 0, 0), MakeABC(OP_RETURN, 0, 1, 0)}, 2, false},
        {"upvalue of a function without", {MakeABC(OP_GETUPVAL, 0, 0, 0), MakeABC(OP_RETURN, 0, 1, 0)}, 2, false},
        {"jump inside", {MakeAsBx(OP_JMP, 0, 0), MakeABC(OP_RETURN, 0, 1, 0)}, 2, true},
        {"specialized forms exist in memory only",
         {MakeABC(OP_ADDRK, 0, 0, ConstantOperand(0)), MakeABC(OP_RETURN, 0, 1, 0)},
         2,
         false},
        {"jump outside", {MakeAsBx(OP_JMP, 0, 5), MakeABC(OP_RETURN, 0, 1, 0)}, 2, false},
        {"jump backwards outside", {MakeAsBx(OP_JMP, 0, -3), MakeABC(OP_RETURN, 0, 1, 0)}, 2, false},
        {"test followed by a jump",
         {MakeABC(OP_TEST, 0, 0, 1), MakeAsBx(OP_JMP, 0, 0), MakeABC(OP_RETURN, 0, 1, 0)},
         3,
         true},
        {"test without its jump",
         {MakeABC(OP_TEST, 0, 0, 1), MakeABC(OP_MOVE, 0, 1, 0), MakeABC(OP_RETURN, 0, 1, 0)},
         3,
         false},
        {"closure of a missing prototype", {MakeABx(OP_CLOSURE, 0, 0), MakeABC(OP_RETURN, 0, 1, 0)}, 2, false},
        {"call with arguments past the frame", {MakeABC(OP_CALL, 0, 4, 1), MakeABC(OP_RETURN, 0, 1, 0)}, 2, false},
        {"no final return", {MakeABC(OP_MOVE, 0, 1, 0)}, 1, false},
        {"unknown opcode", {static_cast<Instruction>(OP_COUNT), MakeABC(OP_RETURN, 0, 1, 0)}, 2, false},
        {"long constant load",
         {MakeABC(OP_LOADKX, 1, 0, 0), MakeAx(OP_EXTRAARG, 0), MakeABC(OP_RETURN, 0, 1, 0)},
         3,
         true},
        {"long constant load without its operand", {MakeABC(OP_LOADKX, 1, 0, 0), MakeABC(OP_RETURN, 0, 1, 0)}, 2, false},
        {"long constant past the table",
         {MakeABC(OP_LOADKX, 1, 0, 0), MakeAx(OP_EXTRAARG, 1), MakeABC(OP_RETURN, 0, 1, 0)},
         3,
         false},
        {"long global name not a string",
         {MakeABC(OP_SETGLOBALX, 0, 0, 0), MakeAx(OP_EXTRAARG, 0), MakeABC(OP_RETURN, 0, 1, 0)},
         3,
         false},
        {"long list past the frame",
         {MakeABC(OP_SETLISTX, 0, 2, 0), MakeAx(OP_EXTRAARG, OpLayout::MaxAx), MakeABC(OP_RETURN, 0, 1, 0)},
         3,
         false},
        {"long open list",
         {MakeABC(OP_SETLISTX, 0, 0, 0), MakeAx(OP_EXTRAARG, OpLayout::MaxAx), MakeABC(OP_RETURN, 0, 1, 0)},
         3,
         true},
        {"operand word on its own does nothing", {MakeAx(OP_EXTRAARG, OpLayout::MaxAx), MakeABC(OP_RETURN, 0, 1, 0)}, 2, true},
    };
    for (const CodeCase& c : cases) {
        TValue constant;
        SetNumber(&constant, 1);
        Proto p;
        std::memset(static_cast<void*>(&p), 0, sizeof(p));
        p.code = const_cast<Instruction*>(c.code);
        p.sizeCode = c.size;
        p.constants = &constant;
        p.sizeConstants = 1;
        p.maxStackSize = 2;
        EXPECT_EQ(CheckCode(&p), c.valid) << c.name;
    }
}

}  // namespace
