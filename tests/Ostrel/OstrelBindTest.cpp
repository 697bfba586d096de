// OstrelBindTest.cpp: native functions, bound variables and constants, and the register
// and clear callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"
#include "OstrelTestSupport.h"

namespace {

// Records the register and clear callbacks in the order they fire.
class BindTest : public OstrelFixture {
protected:
    // Both callbacks append to one vector, so a test can compare the relative order of register
    // and clear events as well as their number.
    BindTest() {
        ostrel.SetOnRegister([this](const char* name) { events.push_back(std::string("register ") + name); });
        ostrel.SetOnClear([this](const char* name) { events.push_back(std::string("clear ") + name); });
    }
    std::vector<std::string> events;
};

int Answer(lua_State* L) {
    lua_pushnumber(L, 42);
    return 1;
}

// A getter that returns its key's type and value, to show what it was called with.
int EchoKey(lua_State* L) {
    const char* tableType = lua_typename(L, lua_type(L, 1));
    const char* keyType = lua_typename(L, lua_type(L, 2)); // before lua_tostring converts it
    lua_pushfstring(L, "%s:%s:%s", tableType, keyType, lua_tostring(L, 2));
    return 1;
}

// A setter that keeps its three arguments in the global "lastWrite".
int RecordWrite(lua_State* L) {
    lua_pushstring(L, "lastWrite");
    // The arguments arrive as table, key and value, so config.speed = 7 leaves the text
    // "table:speed:7".
    lua_pushfstring(L, "%s:%s:%s", lua_typename(L, lua_type(L, 1)), lua_tostring(L, 2), lua_tostring(L, 3));
    // The key pushed first lies under the formatted text, which is the order lua_settable needs;
    // it pops both.
    lua_settable(L, LUA_GLOBALSINDEX);
    return 0;
}

// Returns the texts of its two light-userdata upvalues.
int Upvalues(lua_State* L) {
    // Upvalue indices start at 1 and follow the order of the pointer array given at registration,
    // so "up" and "values" join to "upvalues".
    lua_pushstring(L, static_cast<const char*>(lua_touserdata(L, lua_upvalueindex(1))));
    lua_pushstring(L, static_cast<const char*>(lua_touserdata(L, lua_upvalueindex(2))));
    lua_concat(L, 2);
    return 1;
}

// The three fields are the native function, the number of upvalues and the array of their
// pointers; with a count of 0 the array may be null.
const Ostrel::LuaFunc kAnswer = {Answer, 0, nullptr};
const Ostrel::LuaFunc kEchoKey = {EchoKey, 0, nullptr};
const Ostrel::LuaFunc kRecordWrite = {RecordWrite, 0, nullptr};
// A null function means "none": as a setter it makes a variable read-only, as a getter or as a
// function to register it makes the call do nothing.
const Ostrel::LuaFunc kNone = {nullptr, 0, nullptr};

TEST_F(BindTest, ConstantsAreReadThroughTheirGetterAndCannotBeWritten) {
    ostrel.BindConstant("answer", kAnswer);
    EXPECT_EQ(events, std::vector<std::string>{"register answer"});
    EXPECT_EQ(ostrel.GetType("answer"), Ostrel::LUATYPE_BOUNDVAR);
    EXPECT_EQ(Eval("answer"), "42");
    // rawget bypasses metamethods, so nil here shows that the 42 above came from the getter and is
    // not stored in the globals.
    EXPECT_EQ(Eval("rawget(_G, 'answer')"), "nil");

    // The write sits inside a script function so that the error arises with a Lua function on the
    // call stack, which the alert then lists.
    EXPECT_FALSE(ostrel.RunString("function writer() answer = 1 end writer()", false));
    ASSERT_EQ(alerts.size(), 1u);
    const std::string& message = alerts[0];
    // rfind with position 0 can match only at the start, so this checks the beginning of the
    // message and leaves the rest to the next check.
    EXPECT_EQ(message.rfind("attempt to write to `answer' (a read-only value)\n", 0), 0u) << message;
    EXPECT_NE(message.find("\n  Lua "), std::string::npos) << message; // the call stack follows
    EXPECT_EQ(Eval("answer"), "42");

    // GetType reports the bound name, but walking the current table must not yield it, since it
    // has no entry there.
    bool seen = false;
    for (Ostrel::Iterator it = ostrel.IterateBegin(); it != ostrel.IterateEnd(); ++it) {
        seen = seen || std::string(it.GetName()) == "answer";
    }
    EXPECT_FALSE(seen);
}

TEST_F(BindTest, WritesGoToTheSetterAndNeverIntoTheTable) {
    Run("config = {}");
    // Bindings go into the table on top, so config is pushed first; popping it makes the globals
    // current again for what follows.
    ostrel.PushTable("config");
    ostrel.BindVar("speed", kEchoKey, kRecordWrite);
    ostrel.PopTable();

    EXPECT_EQ(Eval("config.speed"), "table:string:speed");
    Run("config.speed = 7");
    EXPECT_EQ(Eval("lastWrite"), "table:speed:7");
    // Lua consults __index and __newindex only for absent keys. If the assignment had stored 7 in
    // config, later reads and writes of speed would bypass both functions.
    EXPECT_EQ(Eval("rawget(config, 'speed')"), "nil");

    // Keys that are not bound behave as in a plain table.
    EXPECT_EQ(Eval("config.other"), "nil");
    Run("config.other = 3");
    EXPECT_EQ(Eval("rawget(config, 'other')"), "3");
}

TEST_F(BindTest, NamesOfDigitsAreBoundUnderNumberKeysAndStillReachable) {
    Run("slots = {}");
    ostrel.PushTable("slots");
    // In Lua t[5] and t["5"] are different entries. The name "5" has to be bound under the number
    // key, or slots[5] would miss it; the getter confirms this by seeing a key of type number.
    ostrel.BindConstant("5", kEchoKey);
    ostrel.PopTable();
    EXPECT_EQ(Eval("slots[5]"), "table:number:5");
    EXPECT_FALSE(ostrel.RunString("slots[5] = 1", false));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].rfind("attempt to write to `5' (a read-only value)", 0), 0u) << alerts[0];
}

TEST_F(BindTest, RegisterCFuncStoresAClosureWithItsUpvalues) {
    // The closure holds bare pointers to these arrays and reads them when the script calls it, so
    // they must live at least as long as the last call.
    static char first[] = "up";
    static char second[] = "values";
    void* pointers[] = {first, second};
    const Ostrel::LuaFunc function = {Upvalues, 2, pointers};
    ostrel.RegisterCFunc("joined", function);
    EXPECT_EQ(Eval("joined()"), "upvalues");
    EXPECT_EQ(events, std::vector<std::string>{"register joined"});

    // An existing function stays, silently.
    ostrel.RegisterCFunc("joined", kAnswer);
    // The result would be "42" if the second registration had taken effect, and the event count
    // below would be 2.
    EXPECT_EQ(Eval("joined()"), "upvalues");
    EXPECT_EQ(events.size(), 1u);

    // A number is replaced.
    Run("n = 1");
    // The number gives way without a clear event: the total of 2 is made up of the registrations
    // of joined and n.
    ostrel.RegisterCFunc("n", kAnswer);
    EXPECT_EQ(Eval("n()"), "42");
    EXPECT_EQ(events.size(), 2u);

    // A null function and a null name are both ignored, without an alert being needed and without
    // a register event, so the count stays at 2.
    ostrel.RegisterCFunc("nothing", kNone);
    ostrel.RegisterCFunc(nullptr, kAnswer);
    EXPECT_EQ(ostrel.GetType("nothing"), Ostrel::LUATYPE_NIL);
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(BindTest, BindingAgainReplacesTheFirstBinding) {
    ostrel.BindVar("v", kAnswer, kNone);
    // The old binding is reported as cleared before the new one is reported as registered. Its
    // getter goes with it, so v yields the echoed key and not 42.
    ostrel.BindVar("v", kEchoKey, kRecordWrite);
    const std::vector<std::string> expected = {"register v", "clear v", "register v"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(Eval("v"), "table:string:v");

    ostrel.BindVar("w", kNone, kRecordWrite); // no getter: nothing happens
    // An empty name is ignored in the same way as a missing getter; the unchanged event list
    // covers both calls.
    ostrel.BindVar("", kAnswer, kNone);
    EXPECT_EQ(ostrel.GetType("w"), Ostrel::LUATYPE_NIL);
    EXPECT_EQ(events, expected);

    Run("function f() end");
    ostrel.BindConstant("f", kAnswer); // a function stays
    EXPECT_EQ(ostrel.GetType("f"), Ostrel::LUATYPE_FUNCTION);
    // One remaining slot is the current table: binding, whether it succeeded or was refused,
    // leaves nothing else on the stack.
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(BindTest, ClearingFunctionsAndVariables) {
    Run("n = 1  function f() end");
    ostrel.BindConstant("b", kAnswer);
    // Drops the "register b" event, so that the final comparison sees clear events alone.
    events.clear();

    // A plain value is removed without a callback; the clear event belongs to functions and bound
    // variables.
    ostrel.ClearVariable("n");
    EXPECT_EQ(ostrel.GetType("n"), Ostrel::LUATYPE_NIL);
    EXPECT_TRUE(events.empty());

    // Each of the two calls refuses the other's kind: ClearVariable leaves functions alone and
    // ClearFunction leaves bound variables alone, in both cases silently.
    ostrel.ClearVariable("f");
    EXPECT_EQ(ostrel.GetType("f"), Ostrel::LUATYPE_FUNCTION);
    ostrel.ClearFunction("b");
    EXPECT_EQ(ostrel.GetType("b"), Ostrel::LUATYPE_BOUNDVAR);
    EXPECT_TRUE(events.empty());

    ostrel.ClearVariable("b");
    EXPECT_EQ(ostrel.GetType("b"), Ostrel::LUATYPE_NIL);
    ostrel.ClearFunction("f");
    EXPECT_EQ(ostrel.GetType("f"), Ostrel::LUATYPE_NIL);
    const std::vector<std::string> expected = {"clear b", "clear f"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(BindTest, AMetatableOfTheScriptIsUsedAsItIs) {
    // The metatable exists before anything is bound, so the binding has to work with an __index
    // that the script already chose.
    Run("plain = setmetatable({}, { __index = function(t, k) return 'script' end })");
    ostrel.PushTable("plain");
    ostrel.BindConstant("bound", kAnswer);
    // GetType looks in the current table, so it is asked while plain is still pushed. It finds the
    // binding even though the script's own __index hides it from scripts.
    EXPECT_EQ(ostrel.GetType("bound"), Ostrel::LUATYPE_BOUNDVAR);
    ostrel.PopTable();
    // The binding's entry is added to the existing metatable under the bound name; the metatable
    // is not exchanged for another.
    EXPECT_EQ(Eval("type(rawget(getmetatable(plain), 'bound'))"), "table");
    EXPECT_EQ(Eval("plain.bound"), "script"); // the script's __index decides
}

using BindDeathTest = BindTest;

// The number pushed here covers the table the calls expect on top. Each EXPECT_DEATH runs its
// statement in a child process, so the parent's stack stays as it is and one push serves all four
// checks. The message must carry the name that was passed.
TEST_F(BindDeathTest, BindingNeedsATableOnTop) {
    lua_pushnumber(L(), 1);
    EXPECT_DEATH(ostrel.RegisterCFunc("f", kAnswer), "LUA -- ostrel 'f'");
    EXPECT_DEATH(ostrel.BindVar("v", kAnswer, kNone), "LUA -- ostrel 'v'");
    EXPECT_DEATH(ostrel.ClearVariable("c"), "LUA -- ostrel 'c'");
    EXPECT_DEATH(ostrel.ClearFunction("d"), "LUA -- ostrel 'd'");
}

} // namespace
