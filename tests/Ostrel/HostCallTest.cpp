// HostCallTest.cpp: script code reached from the host's own calls.
//
// Metamethods, _ALERT, _PRINT, bound-variable handlers and finalisers that raise, host
// callbacks that throw or call back into their state, native functions that throw C++
// exceptions, and the instruction budget. Each operation must give its failure result,
// report through the alert callback and leave both stacks as they were; inside a script's
// protected call the error must travel on to that call instead.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"
#include "Ostrel/OstrelSave.h"
#include "OstrelTestSupport.h"
#include "Platform/DataStream.h"

namespace {

using HostCallTest = OstrelFixture;

// Looks for a substring because a script's error() normally puts the chunk name and line in front
// of its message, so whole strings would not compare equal. An empty list gives false.
bool AnyAlertHas(const std::vector<std::string>& alerts, const std::string& text) {
    for (const std::string& alert : alerts) {
        if (alert.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// After a failed host call the state must go on working.
void ExpectUsable(Ostrel& ostrel) {
    // The idle stack height is 1, not 0; one PushTable raises it to 2. Any other height here means
    // the call before left a value behind or took one too many.
    EXPECT_EQ(lua_gettop(ostrel.GetState()), 1);
    // The script writes a new global and the host reads it back, so both directions are tried. A
    // test that put a raising __newindex on the globals must take it off first, or this assignment
    // would raise.
    EXPECT_TRUE(ostrel.RunString("usable_probe = 40 + 2", false));
    double probe = 0;
    EXPECT_TRUE(ostrel.GetNumber("usable_probe", probe));
    EXPECT_EQ(probe, 42);
}

TEST_F(HostCallTest, ARaisingIndexOnTheGlobalsFailsEveryGetter) {
    // __index is consulted only for keys the table lacks, so "missing" raises 'no missing' while
    // setmetatable and other existing globals can still be read.
    Run("setmetatable(_G, { __index = function(t, k) error('no ' .. k) end })");
    // Each output starts with a recognisable value, so a getter that cleared or overwrote it
    // before failing would show up in the checks below.
    double number = 7;
    bool flag = true;
    std::string text = "kept";
    char buffer[16] = "kept";
    long integer = 7;
    std::wstring wide = L"kept";
    EXPECT_FALSE(ostrel.GetNumber("missing", number));
    EXPECT_FALSE(ostrel.GetBoolean("missing", flag));
    EXPECT_FALSE(ostrel.GetString("missing", text));
    EXPECT_FALSE(ostrel.GetString("missing", buffer, sizeof buffer));
    EXPECT_FALSE(OstrelGetLong(ostrel, "missing", integer));
    EXPECT_FALSE(OstrelGetBool(ostrel, "missing", flag));
    EXPECT_FALSE(OstrelGetWString(ostrel, "missing", wide));
    // GetType has no separate failure result: a read that raises gives the same answer as an
    // absent global.
    EXPECT_EQ(ostrel.GetType("missing"), Ostrel::LUATYPE_NIL);
    EXPECT_EQ(number, 7);
    EXPECT_TRUE(flag);
    EXPECT_EQ(text, "kept");
    EXPECT_STREQ(buffer, "kept");
    EXPECT_EQ(integer, 7);
    EXPECT_EQ(wide, L"kept");
    EXPECT_TRUE(AnyAlertHas(alerts, "no missing"));
    EXPECT_EQ(lua_gettop(L()), 1);
    Run("setmetatable(_G, nil)");
    ExpectUsable(ostrel);
}

TEST_F(HostCallTest, ARaisingNewIndexLeavesNothingWritten) {
    // __newindex runs only for keys that are not yet in the table, which n, s, b and w are. The
    // handler raises without a rawset, so nothing may be stored.
    Run("setmetatable(_G, { __newindex = function(t, k, v) error('refused ' .. k) end })");
    ostrel.SetNumber("n", 1);
    ostrel.SetString("s", "v");
    ostrel.SetBoolean("b", true);
    OstrelSetWString(ostrel, "w", L"v");
    EXPECT_TRUE(AnyAlertHas(alerts, "refused n"));
    EXPECT_TRUE(AnyAlertHas(alerts, "refused w"));
    Run("setmetatable(_G, nil)");
    // rawget goes past any metamethod, so nil here means that the key is really absent.
    EXPECT_EQ(Eval("rawget(_G, 'n') == nil and rawget(_G, 's') == nil and rawget(_G, 'b') == nil"), "true");
    ExpectUsable(ostrel);
}

TEST_F(HostCallTest, ARaisingEqualityCannotFailAReference) {
    // Both tables share one metatable because Lua calls __eq only when both operands have the same
    // handler. An ordinary comparison of a with b would therefore raise, and only a raw one stays
    // quiet.
    Run("local meta = { __eq = function() error('no equality') end } "
        "a = setmetatable({}, meta) b = setmetatable({}, meta)");
    Ostrel::RefTable first = ostrel.CreateRefTable("a");
    Ostrel::RefTable second = ostrel.CreateRefTable("b");
    EXPECT_NE(first.m_ref, -1);
    EXPECT_NE(second.m_ref, -1);
    EXPECT_NE(first.m_ref, second.m_ref); // the same only when raw-equal
    EXPECT_TRUE(alerts.empty()) << AllAlerts();
    ostrel.RemoveRefTable(first);
    ostrel.RemoveRefTable(second);
    ExpectUsable(ostrel);
}

TEST_F(HostCallTest, TheTableStackStaysAsItWasInsideASubTable) {
    // The handler raises for 'missing' alone and returns nothing for other absent keys, so the
    // same sub-table can show a failed read followed by a working write and read.
    Run("sub = setmetatable({}, { __index = function(t, k) if k == 'missing' then error('sub index') end end "
        "})");
    ostrel.PushTable("sub");
    double number = 0;
    EXPECT_FALSE(ostrel.GetNumber("missing", number));
    // One base slot plus the pushed sub-table makes 2. A failed read that popped the table would
    // send the following SetNumber to the wrong one.
    EXPECT_EQ(lua_gettop(L()), 2);
    ostrel.SetNumber("present", 3);
    EXPECT_TRUE(ostrel.GetNumber("present", number));
    EXPECT_EQ(number, 3);
    ostrel.PopTable();
    ExpectUsable(ostrel);
}

TEST_F(HostCallTest, AFailedPushTableStillEntersATable) {
    // The sub-table cannot be read: the host still gets a table to work on and to leave,
    // so that its PushTable and PopTable stay paired.
    Run("setmetatable(_G, { __index = function(t, k) error('no ' .. k) end })");
    // Looking up the name itself raises, through __index on the globals. PushTable returns no
    // status, so the checks below look at the stack: a second slot, holding a table with no
    // entries.
    ostrel.PushTable("unreadable");
    EXPECT_EQ(lua_gettop(L()), 2);
    EXPECT_TRUE(lua_istable(L(), -1));
    EXPECT_EQ(ostrel.CountEntry(), 0u);
    ostrel.PopTable();
    EXPECT_TRUE(AnyAlertHas(alerts, "no unreadable"));
    Run("setmetatable(_G, nil)");
    ExpectUsable(ostrel);
}

TEST_F(HostCallTest, AnAlertFunctionThatRaisesStillReachesTheHost) {
    // The assignment to _ALERT is done before error('first') runs, so the failing handler is in
    // place for that error. The first message must still arrive, not just the one from the
    // handler.
    EXPECT_FALSE(ostrel.RunString("_ALERT = function(m) error('alert broke') end error('first')", false));
    EXPECT_TRUE(AnyAlertHas(alerts, "first"));
    // Without this, alerts from the script above would still be in the list for the next check.
    // _ALERT itself stays set, so the getter's error meets the same broken handler.
    alerts.clear();
    double number = 0;
    Run("setmetatable(_G, { __index = function() error('from index') end })");
    EXPECT_FALSE(ostrel.GetNumber("missing", number));
    EXPECT_TRUE(AnyAlertHas(alerts, "from index"));
    Run("setmetatable(_G, nil)");
    ExpectUsable(ostrel);
}

TEST_F(HostCallTest, AFinalizerThatRaisesDuringACollection) {
    // newproxy(true) makes a userdata with a metatable of its own, on which __gc can be set. The
    // local goes out of scope when the chunk ends, leaving the proxy unreachable for the
    // collection that follows.
    Run("local p = newproxy(true) getmetatable(p).__gc = function() error('finalizer broke') end");
    ostrel.DoGarbageCollectionNow();
    EXPECT_TRUE(AnyAlertHas(alerts, "finalizer broke"));
    ExpectUsable(ostrel);
}

int FailingGetter(lua_State* L) {
    // luaL_error does not return; the return statement only gives the function a value in form.
    return luaL_error(L, "getter failed");
}

TEST_F(HostCallTest, ABoundVariableWhoseGetterRaises) {
    const Ostrel::LuaFunc getter = {FailingGetter, 0, nullptr};
    ostrel.BindConstant("failing", getter);
    double number = 5;
    EXPECT_FALSE(ostrel.GetNumber("failing", number));
    EXPECT_EQ(number, 5);
    EXPECT_TRUE(AnyAlertHas(alerts, "getter failed"));
    ExpectUsable(ostrel);
}

// The text from what() becomes the script's error message.
int ThrowStandard(lua_State*) {
    throw std::runtime_error("native boom");
}

// An int carries no message, so the script error gets the fixed text "unknown C++ exception".
int ThrowOther(lua_State*) {
    throw 42;
}

TEST_F(HostCallTest, NativeFunctionsThatThrowRaiseScriptErrors) {
    ostrel.RegisterCFunc("standard", Ostrel::LuaFunc{ThrowStandard, 0, nullptr});
    ostrel.RegisterCFunc("other", Ostrel::LuaFunc{ThrowOther, 0, nullptr});
    EXPECT_FALSE(ostrel.RunString("standard()", false));
    EXPECT_TRUE(AnyAlertHas(alerts, "native boom"));
    EXPECT_FALSE(ostrel.RunString("other()", false));
    EXPECT_TRUE(AnyAlertHas(alerts, "unknown C++ exception"));
    // The results go into globals so that Eval can read them afterwards. The message is compared
    // whole: no script position is put in front of a native exception's text.
    Run("ok, message = pcall(standard)");
    EXPECT_EQ(Eval("ok"), "false");
    EXPECT_EQ(Eval("message"), "native boom");
    ExpectUsable(ostrel);
}

TEST_F(HostCallTest, AThousandEscapesThroughPcallLeaveTheStateWhole) {
    ostrel.RegisterCFunc("standard", Ostrel::LuaFunc{ThrowStandard, 0, nullptr});
    ostrel.RegisterCFunc("other", Ostrel::LuaFunc{ThrowOther, 0, nullptr});
    // 500 rounds of two calls make the thousand escapes, and the assert stops the loop if either
    // pcall reports success. The recursion below nests 150 protected calls, where stock Lua allows
    // 200 nested C calls, so a leak of even one count per escape would go far beyond the limit.
    Run("for i = 1, 500 do assert(not pcall(standard)) assert(not pcall(other)) end");
    // Nested C calls are counted; escapes that left the count behind would make this
    // recursion through pcall overflow.
    Run("local function down(n) if n == 0 then return true end "
        "local ok, result = pcall(down, n - 1) return ok and result end "
        "assert(down(150))");
    ExpectUsable(ostrel);
}

TEST(HostCallbackTest, AnAlertCallbackThatThrowsEndsInAFailedRun) {
    Ostrel state;
    int calls = 0;
    state.SetOnAlert([&calls](const char*) {
        // Counted before the throw, so the count shows that the callback was entered even though
        // it never returns normally.
        ++calls;
        throw std::runtime_error("alert jammed");
    });
    EXPECT_FALSE(state.RunString("error('x')", false));
    EXPECT_GE(calls, 1);
    // The second callback throws a type not derived from std::exception, so a handler for that
    // class alone would let it through.
    state.SetOnAlert([&calls](const char*) {
        ++calls;
        throw 7;
    });
    EXPECT_FALSE(state.RunString("error('y')", false));
    double number = 0;
    state.RunString("setmetatable(_G, { __index = function() error('z') end })", false);
    EXPECT_FALSE(state.GetNumber("missing", number));
    // The callback holds a reference to calls, which is declared after state and so destroyed
    // before it. An empty callback leaves the state nothing that refers to it.
    state.SetOnAlert(Ostrel::TextCallback());
    state.RunString("setmetatable(_G, nil)", false);
    ExpectUsable(state);
}

TEST(HostCallbackTest, APrintCallbackThatThrowsSomethingElse) {
    Ostrel state;
    std::vector<std::string> alerts;
    state.SetOnAlert([&alerts](const char* text) { alerts.push_back(text); });
    // The exception starts in host code but crosses a script's print call, so it must turn into a
    // script error, fail the run and reach the alert callback.
    state.SetOnPrint([](const char*) { throw 7; });
    EXPECT_FALSE(state.RunString("print('x')", false));
    EXPECT_TRUE(AnyAlertHas(alerts, "unknown C++ exception"));
    state.SetOnPrint(Ostrel::TextCallback());
    ExpectUsable(state);
}

TEST(HostCallbackTest, CallbacksMayCallBackIntoTheirState) {
    Ostrel state;
    std::vector<std::string> alerts;
    std::vector<double> seen;
    state.SetOnAlert([&alerts](const char* text) { alerts.push_back(text); });
    state.SetOnPrint([&](const char* text) {
        if (std::string(text) == "tick") {
            // With true as the second argument the text is taken as the name of a function to
            // call; "tick" alone would not compile as a chunk. The call runs while the outer
            // script is still inside print.
            EXPECT_TRUE(state.RunString("tick", true));
            double count = 0;
            if (state.GetNumber("ticks", count)) {
                seen.push_back(count);
            }
        }
    });
    ASSERT_TRUE(
        state.RunString("ticks = 0 function tick() ticks = ticks + 1 end print('tick') print('tick')", false))
        << (alerts.empty() ? "" : alerts[0]);
    // ticks starts at 0; the first print calls tick and reads 1, the second reads 2. Other values
    // would mean a nested call was lost or run twice.
    EXPECT_EQ(seen, (std::vector<double>{1, 2}));
    // Runs a script while an error is being reported. The count starts from nil, so (nil or 0) + 1
    // gives 1, and the check below also shows that the error was reported just once.
    state.SetOnAlert([&](const char*) { state.RunString("alerted = (alerted or 0) + 1", false); });
    EXPECT_FALSE(state.RunString("error('e')", false));
    double alerted = 0;
    EXPECT_TRUE(state.GetNumber("alerted", alerted));
    EXPECT_EQ(alerted, 1);
    state.SetOnPrint(Ostrel::TextCallback());
    ExpectUsable(state);
}

TEST_F(HostCallTest, AHostCallbackExceptionReachesTheHostWithTheStateRestored) {
    // Here the host itself made the call and no script is running, so the exception passes out to
    // the host with its type intact instead of becoming a script error.
    ostrel.SetOnRegister([](const char*) { throw std::runtime_error("register refused"); });
    EXPECT_THROW(ostrel.RegisterCFunc("standard", Ostrel::LuaFunc{ThrowStandard, 0, nullptr}),
                 std::runtime_error);
    ostrel.SetOnRegister(Ostrel::TextCallback());
    EXPECT_EQ(ostrel.GetType("standard"), Ostrel::LUATYPE_FUNCTION); // stored before the callback ran
    ExpectUsable(ostrel);
}

// A native function that reads through the host interface from inside a coroutine: the
// state's own thread is not the one running, so the error cannot travel to a protected
// call of its own and the read fails instead.
int ReadFromCoroutine(lua_State* L) {
    Ostrel* ostrel = Ostrel::GetParentOstrel(L);
    lua_State* main = ostrel->GetState();
    // GetNumber reads from the table on top of the main thread's stack. That thread is in the
    // middle of resuming the coroutine, so the globals are pushed to be sure of what lies on top.
    lua_pushvalue(main, LUA_GLOBALSINDEX);
    double number = 0;
    const bool found = ostrel->GetNumber("missing", number);
    // The main thread goes on with its own call once the coroutine returns, so its stack must be
    // back at the height it had.
    lua_pop(main, 1);
    // The result goes on L, the coroutine's stack, because that is where the return value is taken
    // from.
    lua_pushboolean(L, found);
    return 1;
}

TEST_F(HostCallTest, AHostCallOnTheStateFromInsideACoroutine) {
    ostrel.RegisterCFunc("read", Ostrel::LuaFunc{ReadFromCoroutine, 0, nullptr});
    Run("setmetatable(_G, { __index = function(t, k) if k == 'missing' then error('no missing') end end })");
    Run("result = coroutine.wrap(function() return read() end)()");
    EXPECT_EQ(Eval("result"), "false");
    EXPECT_TRUE(AnyAlertHas(alerts, "no missing"));
    Run("setmetatable(_G, nil)");
    ExpectUsable(ostrel);
}

TEST_F(HostCallTest, TheBudgetStopsAnEndlessIndexUnderAGetter) {
    ostrel.SetInstructionBudget(100000);
    EXPECT_EQ(ostrel.GetInstructionBudget(), 100000u);
    // present is stored before the metatable is set, and its key exists, so reading it later never
    // enters the endless handler.
    Run("present = 1 setmetatable(_G, { __index = function() while true do end end })");
    double number = 0;
    EXPECT_FALSE(ostrel.GetNumber("missing", number));
    EXPECT_TRUE(AnyAlertHas(alerts, "instruction budget exhausted"));
    // Running out of budget fails that one call only; the next read works without the budget being
    // set again.
    EXPECT_TRUE(ostrel.GetNumber("present", number));
    EXPECT_EQ(number, 1);
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(HostCallTest, TheBudgetStopsEndlessScripts) {
    ostrel.SetInstructionBudget(100000);
    // Each script escapes a simple count in its own way: a coroutine has its own thread, a pcall
    // in a loop swallows the error and starts again, repeated resumes run only short slices, and a
    // finaliser or _ALERT runs outside the main chunk's own code.
    const char* const endless[] = {
        "while true do end",
        "coroutine.wrap(function() while true do end end)()",
        "while true do pcall(function() while true do end end) end",
        "local co = coroutine.create(function() while true do coroutine.yield() end end) "
        "while true do coroutine.resume(co) end",
        "local p = newproxy(true) getmetatable(p).__gc = function() while true do end end p = nil "
        "collectgarbage()",
        "_ALERT = function() while true do end end error('and then')",
    };
    for (const char* script : endless) {
        // Cleared for each script, so an earlier message cannot satisfy the check for this one.
        alerts.clear();
        EXPECT_FALSE(ostrel.RunString(script, false)) << script;
        // In the last script the error being reported is 'and then', and it is the handler that
        // runs out of budget, so either message is accepted.
        EXPECT_TRUE(AnyAlertHas(alerts, "instruction budget exhausted") || AnyAlertHas(alerts, "and then"))
            << script;
        EXPECT_EQ(lua_gettop(L()), 1) << script;
    }
    // The last script left an endless _ALERT behind in the globals, which any later error would
    // run into.
    Run("_ALERT = nil");
    ostrel.SetInstructionBudget(0);
    ExpectUsable(ostrel);
}

// As a comparison for sort, no result counts as false; for foreachi it means go on. Being native,
// it runs no script instructions, so the work has to be counted in the library function itself.
int NoResults(lua_State*) {
    return 0;
}

// Library functions that run long inside one call without using memory in proportion:
// the budget counts their work as instructions.
TEST_F(HostCallTest, TheBudgetStopsLibraryFunctionsThatRunLongInOneCall) {
    ostrel.RegisterLibrary(Ostrel::STDLIB_STRING);
    ostrel.RegisterLibrary(Ostrel::STDLIB_TABLE);
    ostrel.RegisterCFunc("nothing", Ostrel::LuaFunc{NoResults, 0, nullptr});
    // Built before the budget is set, so that only the calls under test are charged. setn records
    // a size without storing elements; 2147483646 is one below the largest 32-bit int, so the n +
    // 1 of an insert still fits.
    Run("subject = string.rep('a', 100000) huge = {} table.setn(huge, 2147483646)");
    ostrel.SetInstructionBudget(1000000);
    // The subject holds no 'b', so the patterns ending in b fail only after trying every split.
    // With '%b()', each of the 100000 opening brackets scans to the end for a partner, some 5
    // billion steps in all.
    const char* const longRunning[] = {
        "string.find(subject, '.-.-.-.-b')",
        "string.gsub(subject, '.-.-.-b', '')",
        "for w in string.gfind(subject, '.-.-.-b') do end",
        "string.find(subject, '.' .. subject .. 'b')",                  // a long literal run
        "string.find(subject, '[' .. string.rep('b', 100000) .. ']')",  // a long set
        "string.find(string.rep('(', 100000), '%b()')",
        "string.find(subject, '(a*)%1%1b')",
        "string.find(string.rep(subject, 40), subject .. 'b', 1, true)",  // quadratic plain search
        "table.sort(huge, nothing)",
        "table.foreachi(huge, nothing)",
        "table.insert(huge, 1, 'x')",
        "table.remove(huge, 1)",
    };
    for (const char* script : longRunning) {
        alerts.clear();
        EXPECT_FALSE(ostrel.RunString(script, false)) << script;
        EXPECT_TRUE(AnyAlertHas(alerts, "instruction budget exhausted")) << script << ": " << AllAlerts();
        EXPECT_EQ(lua_gettop(L()), 1) << script;
    }
    // Nothing moved in the table whose insert and remove were stopped.
    EXPECT_EQ(Eval("table.getn(huge)"), "2147483646");
    // An insert that had run to its end would have left 'x' here.
    EXPECT_EQ(Eval("huge[1]"), "nil");
    // Ordinary matching stays far within a budget.
    Run("local n = 0 for w in string.gfind(string.rep('word ', 1000), '%a+') do n = n + 1 end words = n");
    EXPECT_EQ(Eval("words"), "1000");
    ostrel.SetInstructionBudget(0);
    ExpectUsable(ostrel);
}

TEST_F(HostCallTest, TheBudgetHoldsForLoadedText) {
    ostrel.SetInstructionBudget(100000);
    MemoryStream stream;
    const std::string text = "while true do end";
    stream.Open(0, STREAM_MODE_READWRITE);
    stream.Write(text.data(), static_cast<unsigned>(text.size()));
    // Writing leaves the position at the end of the text; without going back to 0 the load would
    // find nothing to read.
    stream.SetPos(0);
    EXPECT_FALSE(OstrelSave::LoadLua(ostrel, stream));
    EXPECT_TRUE(AnyAlertHas(alerts, "instruction budget exhausted"));
    EXPECT_EQ(lua_gettop(L()), 1);
}

// A host that runs its loading inside a protected call of its own (as the attribute
// loader does) still has the budget.
int LoadEndlessText(lua_State* L) {
    Ostrel* ostrel = Ostrel::GetOstrel(L);
    MemoryStream stream;
    const std::string text = "while true do end";
    stream.Open(0, STREAM_MODE_READWRITE);
    stream.Write(text.data(), static_cast<unsigned>(text.size()));
    stream.SetPos(0);
    lua_pushboolean(L, OstrelSave::LoadLua(*ostrel, stream));
    return 1;
}

TEST_F(HostCallTest, TheBudgetHoldsInsideTheHostsOwnProtectedCall) {
    ostrel.SetInstructionBudget(100000);
    // The status is 0 because LoadLua turns the exhausted budget into a false result inside the
    // callback, so no error reaches lua_cpcall. The boolean pushed there is dropped, which keeps
    // the stack at 1.
    ASSERT_EQ(lua_cpcall(L(), LoadEndlessText, nullptr), 0);
    EXPECT_TRUE(AnyAlertHas(alerts, "instruction budget exhausted"));
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(HostCallTest, TheBudgetIsOffByDefaultAndCountsEachCallOnItsOwn) {
    EXPECT_EQ(ostrel.GetInstructionBudget(), 0u);
    const char* work = "local n = 0 for i = 1, 20000 do n = n + i end total = n";
    Run(work); // some 60000 instructions
    // Five runs of about 60000 make 300000. If the count were carried over between calls, the
    // fourth run would pass 200000 and fail.
    ostrel.SetInstructionBudget(200000);
    for (int run = 0; run < 5; ++run) {
        Run(work); // together far past the budget; each run on its own is within it
    }
    ostrel.SetInstructionBudget(1000);
    EXPECT_FALSE(ostrel.RunString(work, false));
    // 0 switches the limit off again, so the work that has just failed under 1000 completes.
    ostrel.SetInstructionBudget(0);
    Run(work);
}

} // namespace
