// OstrelCoreTest.cpp: construction, names, running text, callbacks and fatal exits of
// the configuration state.
#include <gtest/gtest.h>

#include <cfenv>
#include <string>
#include <vector>

#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"
#include "OstrelTestSupport.h"

namespace {

using CoreTest = OstrelFixture;

// lua_rawget replaces the key with its value, so a single pop restores the stack. An absent entry
// gives LUA_TNIL.
int RegistryType(lua_State* L, const char* key) {
    lua_pushstring(L, key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    const int type = lua_type(L, -1);
    lua_pop(L, 1);
    return type;
}

TEST_F(CoreTest, ConstructionLeavesTheGlobalsAsTheOnlyTableAndInstallsItsEntries) {
    lua_State* state = L();
    ASSERT_EQ(lua_gettop(state), 1);
    // With the globals pushed, index -1 is the global table and -2 the current one; raw equality
    // then compares identity, without metamethods.
    lua_pushvalue(state, LUA_GLOBALSINDEX);
    EXPECT_TRUE(lua_rawequal(state, -1, -2));
    lua_pop(state, 1);

    EXPECT_EQ(RegistryType(state, "_Tags"), LUA_TTABLE);
    EXPECT_EQ(RegistryType(state, "_ImportTable"), LUA_TTABLE);
    EXPECT_EQ(RegistryType(state, "_ConfigName"), LUA_TSTRING);
    lua_pushstring(state, "_ConfigPointer");
    lua_rawget(state, LUA_REGISTRYINDEX);
    // lua_touserdata returns null for values that are not userdata, so the comparison checks the
    // kind of the entry together with the address.
    EXPECT_EQ(lua_touserdata(state, -1), static_cast<void*>(&ostrel));
    lua_pop(state, 1);

    for (const char* global : {"_ALERT", "_PRINT", "import", "_ImportCallback"}) {
        EXPECT_EQ(ostrel.GetType(global), Ostrel::LUATYPE_FUNCTION) << global;
        lua_getglobal(state, global);
        // GetType does not tell native functions from script functions, hence this second check
        // that the entry is implemented in C.
        EXPECT_TRUE(lua_iscfunction(state, -1)) << global;
        lua_pop(state, 1);
    }
    EXPECT_EQ(ostrel.GetType("pcall"), Ostrel::LUATYPE_FUNCTION); // the base library
    EXPECT_EQ(ostrel.GetType("coroutine"), Ostrel::LUATYPE_TABLE);
    EXPECT_EQ(lua_gettop(state), 1);
}

TEST(CoreNameTest, NamesAreStoredAndReplaced) {
    Ostrel unnamed;
    // A state made without a name has an empty one, not a null one. Null appears only after
    // SetName(nullptr), as checked below, so callers of GetName must be ready for both.
    ASSERT_NE(unnamed.GetName(), nullptr);
    EXPECT_STREQ(unnamed.GetName(), "");

    Ostrel named("alpha");
    EXPECT_STREQ(named.GetName(), "alpha");
    named.SetName("beta");
    EXPECT_STREQ(named.GetName(), "beta");
    named.SetName(nullptr);
    EXPECT_EQ(named.GetName(), nullptr);
    EXPECT_EQ(lua_gettop(named.GetState()), 1);
}

TEST_F(CoreTest, StatesAreFoundFromTheirInterpreterStatesAndCoroutines) {
    EXPECT_EQ(Ostrel::GetOstrel(L()), &ostrel);
    EXPECT_EQ(Ostrel::GetParentOstrel(L()), nullptr);

    // The new thread stays on the stack during the checks because that reference keeps it from
    // being collected; it is popped afterwards.
    lua_State* coroutine = lua_newthread(L());
    // The two lookups complement each other: GetOstrel answers for the main state and gives null
    // for a coroutine, while GetParentOstrel gives null for the main state and finds the owner of
    // a coroutine.
    EXPECT_EQ(Ostrel::GetOstrel(coroutine), nullptr);
    EXPECT_EQ(Ostrel::GetParentOstrel(coroutine), &ostrel);
    lua_pop(L(), 1);

    // A state opened directly through the library has no owner, and both lookups must say so by
    // returning null.
    lua_State* bare = lua_open();
    EXPECT_EQ(Ostrel::GetOstrel(bare), nullptr);
    EXPECT_EQ(Ostrel::GetParentOstrel(bare), nullptr);
    lua_close(bare);
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(CoreTest, RunStringReportsErrorsOnlyThroughTheAlertCallback) {
    EXPECT_TRUE(ostrel.RunString("x = 1 + 2", false));
    EXPECT_TRUE(alerts.empty());

    // A text that does not compile and one that fails while running both give false and exactly
    // one alert.
    EXPECT_FALSE(ostrel.RunString("x = = 1", false));
    ASSERT_EQ(alerts.size(), 1u);
    alerts.clear();

    EXPECT_FALSE(ostrel.RunString("function f() error('boom') end f()", false));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("boom"), std::string::npos) << alerts[0];
    alerts.clear();

    // The error value is a table, which has no text of its own; the alert still arrives, with
    // "nil" in its place.
    EXPECT_FALSE(ostrel.RunString("error({})", false));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "nil");

    // The state stays usable, with the current table on top.
    EXPECT_TRUE(ostrel.RunString("y = x * 2", false));
    // x kept the value 3 from the first run through three failed ones, so y is 6.
    EXPECT_EQ(Eval("y"), "6");
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(CoreTest, RunStringDropsWhatTheChunkReturns) {
    // The three results must not stay above the current table, since calls that work on the table
    // on top would then find a number there.
    EXPECT_TRUE(ostrel.RunString("return 1, 2, 3", false));
    EXPECT_EQ(lua_gettop(L()), 1);
    EXPECT_TRUE(lua_istable(L(), -1));
}

TEST_F(CoreTest, RunStringCallsANamedFunctionOnlyWhenAskedAndTheTextIsShortEnough) {
    Run("calls = 0 function tick() calls = calls + 1 end");
    // With true, the text is taken as the name of a global function and called, although "tick"
    // alone is not a valid chunk.
    EXPECT_TRUE(ostrel.RunString("tick", true));
    EXPECT_EQ(Eval("calls"), "1");

    EXPECT_FALSE(ostrel.RunString("tick", false)); // a bare name does not compile
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(Eval("calls"), "1");

    // Function names of 2044 and 2045 characters, set from the host.
    for (std::size_t length : {std::size_t(2044), std::size_t(2045)}) {
        alerts.clear();
        Run("calls = 0");
        const std::string name(length, 'f');
        // Stores the tick function under the long name: key and function are pushed in turn, and
        // lua_settable takes both off the stack.
        lua_pushstring(L(), name.c_str());
        lua_getglobal(L(), "tick");
        lua_settable(L(), LUA_GLOBALSINDEX);
        const bool ran = ostrel.RunString(name.c_str(), true);
        // The limit lies between the two lengths. A name of 2044 characters is called and calls
        // goes from 0 to 1; with 2045 the text is compiled as it stands, fails, and calls stays 0.
        if (length == 2044) {
            EXPECT_TRUE(ran);
            EXPECT_EQ(Eval("calls"), "1");
        } else {
            EXPECT_FALSE(ran); // runs unchanged: a bare name
            EXPECT_EQ(Eval("calls"), "0");
            EXPECT_EQ(alerts.size(), 1u);
        }
    }
}

TEST_F(CoreTest, PrintSendsEveryPieceToThePrintCallback) {
    // print puts a tab between its arguments and a line feed at the end. _PRINT, used directly
    // below, adds neither.
    Run("print('a', 12)");
    EXPECT_EQ(printed, "a\t12\n");

    printed.clear();
    Run("_PRINT(3)");
    EXPECT_EQ(printed, "3");

    // A table cannot be turned into text, so _PRINT raises a script error instead of printing
    // something in its place.
    EXPECT_FALSE(ostrel.RunString("_PRINT({})", false));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("Print called without valid parameters"), std::string::npos) << alerts[0];
}

TEST(CoreCallbackTest, WithoutCallbacksOutputAndErrorsAreDropped) {
    Ostrel quiet;
    EXPECT_TRUE(quiet.RunString("print('nobody listens')", false));
    // The missing alert callback hides the message but not the outcome: the caller still gets
    // false.
    EXPECT_FALSE(quiet.RunString("error('nobody listens')", false));
    EXPECT_EQ(lua_gettop(quiet.GetState()), 1);
}

TEST(CoreCallbackTest, ExceptionsOfCallbacksBecomeScriptErrors) {
    Ostrel state;
    std::vector<std::string> alerts;
    state.SetOnAlert([&alerts](const char* text) { alerts.push_back(text); });
    // The exception is thrown while the interpreter is running the script. It has to become a Lua
    // error before it leaves the native function; otherwise it would pass through the interpreter
    // and out of RunString.
    state.SetOnPrint([](const char*) { throw std::runtime_error("printer jammed"); });
    EXPECT_FALSE(state.RunString("print('x')", false));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("printer jammed"), std::string::npos) << alerts[0];
}

TEST(CoreCallbackTest, PrintAndAlertWithoutAConfigurationState) {
    // The two script functions copied into a state that no Ostrel owns.
    Ostrel owner;
    lua_State* bare = lua_open();
    for (const char* global : {"_PRINT", "_ALERT"}) {
        lua_getglobal(owner.GetState(), global);
        lua_pushstring(bare, global);
        // Only the C function pointer is carried over, so the copy has no upvalues and must find
        // its owner through the state that calls it.
        lua_pushcfunction(bare, lua_tocfunction(owner.GetState(), -1));
        lua_settable(bare, LUA_GLOBALSINDEX);
        lua_pop(owner.GetState(), 1);
    }
    lua_getglobal(bare, "_ALERT");
    lua_pushstring(bare, "ignored");
    // Without an owner _ALERT returns quietly, whereas _PRINT below raises an error. An error
    // inside the alert path would have no one left to report it.
    EXPECT_EQ(lua_pcall(bare, 1, 0, 0), 0);

    lua_getglobal(bare, "_PRINT");
    lua_pushstring(bare, "text");
    ASSERT_NE(lua_pcall(bare, 1, 0, 0), 0);
    EXPECT_STREQ(lua_tostring(bare, -1), "Print called without valid self");
    lua_close(bare);
}

TEST(CoreCallbackTest, TwoStatesKeepTheirOwnCallbacksAndEntries) {
    Ostrel first("first");
    Ostrel second("second");
    std::string firstOutput;
    std::string secondOutput;
    first.SetOnPrint([&firstOutput](const char* text) { firstOutput += text; });
    second.SetOnPrint([&secondOutput](const char* text) { secondOutput += text; });
    first.RunString("v = 1 print('one')", false);
    second.RunString("print('two')", false);
    EXPECT_EQ(firstOutput, "one\n");
    EXPECT_EQ(secondOutput, "two\n");
    // Globals belong to one state, so v set in the first is absent from the second.
    EXPECT_EQ(second.GetType("v"), Ostrel::LUATYPE_NIL);
    EXPECT_STREQ(first.GetName(), "first");
    EXPECT_STREQ(second.GetName(), "second");
}

TEST_F(CoreTest, RunStringMasksFloatingPointTrapsAndClearsTheFlags) {
    // Raises a flag beforehand, so the final check for 0 proves that the run cleared the flags and
    // did not merely leave them unset.
    std::feraiseexcept(FE_INEXACT);
    feenableexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW);
    // Each trap is provoked: 1/0 divides by zero, 0/0 is invalid, and squaring 2 eleven times
    // would give 2^2048, beyond the range of a double. With the traps active, the first would end
    // the process with a signal.
    const bool ran = ostrel.RunString("a = 1 / 0  b = 0 / 0  c = 2  for i = 1, 11 do c = c * c end", false);
    // Traps and flags are read into locals, and the traps switched off, before the first
    // expectation, so that the test framework's own work can neither trap nor change the values.
    const int traps = fegetexcept();
    const int flags = std::fetestexcept(FE_ALL_EXCEPT);
    fedisableexcept(FE_ALL_EXCEPT);

    EXPECT_TRUE(ran) << AllAlerts();
    EXPECT_EQ(traps, FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW);
    EXPECT_EQ(flags, 0);
}

TEST_F(CoreTest, GarbageIsCollectedOnRequestAndTheThresholdIsResetAfterEachRun) {
    Run("junk = {} for i = 1, 20000 do junk[i] = { i } end");
    // The library counts in kilobytes, so the threshold after a run is 10 MB, however much the
    // script allocated.
    EXPECT_EQ(lua_getgcthreshold(L()), 10240);
    // Dropping the reference frees nothing by itself; the 20000 small tables remain counted until
    // a collection runs.
    Run("junk = nil");
    const int before = lua_getgccount(L());
    ostrel.DoGarbageCollectionNow();
    EXPECT_LT(lua_getgccount(L()), before);
}

using CoreDeathTest = OstrelFixture;

TEST_F(CoreDeathTest, AnErrorOutsideEveryProtectedCallIsFatal) {
    // The second argument is a regular expression, so the parentheses of the message are escaped.
    // No lua_pcall surrounds lua_error here, which leads to the state's fatal exit.
    EXPECT_DEATH(
        {
            lua_pushstring(L(), "unprotected");
            lua_error(L());
        },
        "LUA -- Fatal error \\(1\\)");
}

// Calling by name looks the function up in the table on top. With a number there the process ends
// and names the function it was asked for.
TEST_F(CoreDeathTest, CallingByNameNeedsATableOnTop) {
    EXPECT_DEATH(
        {
            lua_pushnumber(L(), 1);
            ostrel.RunString("tick", true);
        },
        "LUA -- ostrel 'tick'");
}

} // namespace
