// Tests of the binding layer: handles and their counts, the dispatcher's
// argument checks and exception translation, the context stack, static tables
// and the binding exception's messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Lua/lauxlib.h"
#include "Ostrel/LuaBinding.h"
#include "Ostrel/Ostrel.h"

namespace {

using LuaBinding::Obj;
using LuaBinding::StackVar;
// Signature shared by the callables bound here: one text comes in, and the StackVar going out
// stands for the single value the callable has pushed on the current context's stack. The
// dispatcher checks the stack height after the call, so pushing and returning have to agree.
typedef boost::function1<StackVar, const char*> TextFunction;

// A state that records alerts, with a small helper to run a chunk.
struct BoundState {
    Ostrel state{"binding"};
    std::vector<std::string> alerts;
    BoundState() {
        // The handler captures this, so a BoundState has to stay at its address for as long as its
        // state can raise alerts.
        state.SetOnAlert([this](const char* text) { alerts.push_back(text); });
    }
    bool Run(const char* text) { return state.RunString(text, false); }
    // The result of GetString is ignored: a global that cannot be read as text gives whatever is
    // in out, which starts empty. A comparison with a non-empty text therefore also proves that
    // the global exists.
    std::string Global(const char* name) {
        std::string out;
        state.GetString(name, out);
        return out;
    }
};

// Pushes "got:<text>" and records the state it ran in.
struct Echo {
    // Not owned. The function object is copied into the binding, and the pointer lets every copy
    // record into the one vector of the test, which must outlive the calls.
    std::vector<lua_State*>* contexts;
    StackVar operator()(const char* text) const {
        // The calling state is not an argument; it is on top of the context stack only while the
        // dispatcher runs the callable. The result must be pushed on this state, which may be a
        // coroutine rather than the main one.
        lua_State* L = LuaBinding::GetContext();
        contexts->push_back(L);
        lua_pushfstring(L, "got:%s", text);
        return StackVar(L, 0);
    }
};

TEST(LuaBinding, BoundFunctionReceivesTextAndReturnsItsResult) {
    BoundState s;
    std::vector<lua_State*> contexts;
    // The handle is kept in a local for the whole test, because the function is removed from the
    // state when its last handle goes.
    Obj handle = LuaBinding::Bind(&s.state, "Echo", TextFunction(Echo{&contexts}));
    EXPECT_TRUE(handle.IsRegistered());
    EXPECT_EQ(Ostrel::LUATYPE_FUNCTION, s.state.GetType("Echo"));
    // The number 5 is accepted where a text is expected and arrives as "5", so b becomes "got:5".
    ASSERT_TRUE(s.Run("a = Echo('x'); b = Echo(5)"));
    EXPECT_EQ("got:x", s.Global("a"));
    EXPECT_EQ("got:5", s.Global("b"));
    ASSERT_EQ(2u, contexts.size());
    EXPECT_EQ(s.state.GetState(), contexts[0]);
    EXPECT_EQ(nullptr, LuaBinding::GetContext()); // empty again between calls
}

TEST(LuaBinding, BadCallsBecomeScriptErrorsWithTheirMessages) {
    BoundState s;
    std::vector<lua_State*> contexts;
    Obj handle = LuaBinding::Bind(&s.state, "Inherit", TextFunction(Echo{&contexts}));
    struct Case {
        const char* chunk;
        const char* messageStart;
    } cases[] = {
        {"Inherit()", "invalid number of arguments"},
        {"Inherit('a', 'b')", "invalid number of arguments"},
        {"Inherit({})", "Invalid parameter 1 (type=const char*) in function Inherit"},
    };
    // The alerts are cleared for each row, so a size of 1 means that this very call raised exactly
    // one alert. messageStart may occur anywhere in the alert, since the result of find is only
    // compared with npos.
    for (const Case& c : cases) {
        s.alerts.clear();
        EXPECT_FALSE(s.Run(c.chunk)) << c.chunk;
        ASSERT_EQ(1u, s.alerts.size()) << c.chunk;
        EXPECT_NE(std::string::npos, s.alerts[0].find(c.messageStart)) << s.alerts[0];
        EXPECT_EQ(nullptr, LuaBinding::GetContext());
    }
    // The argument checks come before the call: none of the three rejected calls reached the
    // function object.
    EXPECT_TRUE(contexts.empty());
    // the state stays usable
    EXPECT_TRUE(s.Run("ok = Inherit('y')"));
    EXPECT_EQ("got:y", s.Global("ok"));
}

TEST(LuaBinding, EmptyFunctionObjectAndUnbalancedStackAreScriptErrors) {
    BoundState s;
    // An empty boost::function can be bound. Calling it throws a C++ exception, which the
    // dispatcher has to turn into a script error, as C++ exceptions must not travel through the
    // interpreter on their own.
    Obj empty = LuaBinding::Bind(&s.state, "Empty", TextFunction());
    EXPECT_FALSE(s.Run("Empty('a')"));
    ASSERT_EQ(1u, s.alerts.size());
    EXPECT_NE(std::string::npos, s.alerts[0].find("call to empty boost::function"));

    // Leaves two values while announcing one. With one argument the stack is 1 high before the
    // call and should be 2 after it; here it is 3, and the message reports all three numbers.
    Obj unbalanced = LuaBinding::Bind(&s.state, "Twice", TextFunction([](const char* text) {
        lua_State* L = LuaBinding::GetContext();
        lua_pushstring(L, text);
        lua_pushstring(L, text);
        return StackVar(L, 0);
    }));
    s.alerts.clear();
    EXPECT_FALSE(s.Run("Twice('a')"));
    ASSERT_EQ(1u, s.alerts.size());
    EXPECT_NE(std::string::npos,
              s.alerts[0].find("Invalid stack after function call (stack index before 1, return count 1, "
                               "stack index after 3)"))
        << s.alerts[0];
}

TEST(LuaBinding, NestedDispatchSeesInnermostStateAndUnwinds) {
    BoundState s;
    std::vector<lua_State*> inner;
    Obj echo = LuaBinding::Bind(&s.state, "Echo", TextFunction(Echo{&inner}));
    std::vector<lua_State*> outerSeen;
    Obj outer = LuaBinding::Bind(&s.state, "Outer", TextFunction([&](const char* text) {
        lua_State* L = LuaBinding::GetContext();
        // run script code (in a coroutine, a different lua_State) that calls Echo
        lua_State* thread = lua_newthread(L);
        // The call is set up on the thread's own stack, so the dispatcher for Echo runs with the
        // thread as its state. That pushes a second context above the one of Outer.
        lua_getglobal(thread, "Echo");
        lua_pushstring(thread, text);
        lua_call(thread, 1, 1);
        // Read after the nested call has returned: the inner dispatch must have removed just its
        // own entry, which makes the state of Outer the current context again.
        outerSeen.push_back(LuaBinding::GetContext());
        lua_pop(L, 1); // the thread
        lua_pushstring(L, lua_tostring(thread, -1));
        return StackVar(L, 0);
    }));
    ASSERT_TRUE(s.Run("r = Outer('n')"));
    EXPECT_EQ("got:n", s.Global("r"));
    ASSERT_EQ(1u, inner.size());
    EXPECT_NE(s.state.GetState(), inner[0]); // the coroutine was on top inside Echo
    ASSERT_EQ(1u, outerSeen.size());
    EXPECT_EQ(s.state.GetState(), outerSeen[0]); // and the outer state again after it
    EXPECT_EQ(nullptr, LuaBinding::GetContext());
}

TEST(LuaBinding, ScriptErrorInsideCallableLeavesContextEmpty) {
    BoundState s;
    Obj raiser = LuaBinding::Bind(&s.state, "Raise", TextFunction([](const char* text) -> StackVar {
        lua_State* L = LuaBinding::GetContext();
        // luaL_error does not come back, so the return below is never reached and the callable is
        // left in the middle. The dispatcher still has to take its entry off the context stack, or
        // a later GetContext would name a call that is over.
        luaL_error(L, "raised %s", text);
        return StackVar(L, 0);
    }));
    EXPECT_FALSE(s.Run("Raise('x')"));
    ASSERT_EQ(1u, s.alerts.size());
    EXPECT_NE(std::string::npos, s.alerts[0].find("raised x"));
    EXPECT_EQ(nullptr, LuaBinding::GetContext());
}

TEST(LuaBinding, HandleCountsAndRelease) {
    BoundState s;
    std::vector<std::string> cleared;
    s.state.SetOnClear([&](const char* name) { cleared.push_back(name); });
    std::vector<lua_State*> contexts;
    // The count goes from 1 with first to 3 with copy and assigned, then to 2 when first is reset.
    // At the end of the block both remaining handles go, and only the step to 0 removes the
    // function and reports it through OnClear.
    Obj first = LuaBinding::Bind(&s.state, "Echo", TextFunction(Echo{&contexts}));
    {
        Obj copy(first);
        Obj assigned;
        assigned = copy;
        assigned = assigned; // self-assignment changes nothing
        first.Reset();
        EXPECT_FALSE(first.IsRegistered());
        EXPECT_TRUE(copy.IsRegistered());
        EXPECT_TRUE(s.Run("x = Echo('still')"));
        EXPECT_TRUE(cleared.empty());
    }
    // the last copy is gone: the function is removed
    ASSERT_EQ(1u, cleared.size());
    EXPECT_EQ("Echo", cleared[0]);
    EXPECT_EQ(Ostrel::LUATYPE_NIL, s.state.GetType("Echo"));
    Obj empty;
    // Resetting a handle that never held a binding is allowed and does nothing.
    empty.Reset();
    EXPECT_FALSE(empty.IsRegistered());
}

// After release, a copy of the function that a script kept is an error naming it, never
// a call into the callable that is gone.
TEST(LuaBindingRelease, AKeptCopyOfAReleasedFunctionIsAScriptError) {
    BoundState s;
    std::vector<lua_State*> contexts;
    Obj handle = LuaBinding::Bind(&s.state, "e", TextFunction(Echo{&contexts}));
    // The script variable holds the same function value as the global e. Releasing the handle can
    // take the global away, but not this second reference, so the function value itself has to
    // know that it was released.
    ASSERT_TRUE(s.Run("saved = e"));
    handle.Reset();
    EXPECT_EQ(Ostrel::LUATYPE_NIL, s.state.GetType("e"));
    EXPECT_FALSE(s.Run("saved('hi')"));
    ASSERT_EQ(1u, s.alerts.size());
    EXPECT_NE(std::string::npos, s.alerts[0].find("function 'e' is no longer bound")) << s.alerts[0];
    EXPECT_TRUE(contexts.empty());
    // A new binding, perhaps at the same address, leaves the old copy released.
    Obj again = LuaBinding::Bind(&s.state, "e", TextFunction(Echo{&contexts}));
    EXPECT_FALSE(s.Run("saved('hi')"));
    ASSERT_TRUE(s.Run("r = e('new')"));
    EXPECT_EQ("got:new", s.Global("r"));
}

TEST(LuaBindingRelease, ReleaseWhileAnotherTableIsCurrent) {
    BoundState s;
    std::vector<std::string> cleared;
    s.state.SetOnClear([&](const char* name) { cleared.push_back(name); });
    std::vector<lua_State*> contexts;
    Obj handle = LuaBinding::Bind(&s.state, "e", TextFunction(Echo{&contexts}));
    ASSERT_TRUE(s.Run("saved = e sub = { e = function() return 'own' end }"));
    // GetType now looks in sub, which has an e of its own. The release must go to the table the
    // binding was stored in, not to the table that happens to be current.
    s.state.PushTable("sub");
    handle.Reset();
    EXPECT_EQ(Ostrel::LUATYPE_FUNCTION, s.state.GetType("e")); // the sub-table's own function stays
    s.state.PopTable();
    EXPECT_EQ(Ostrel::LUATYPE_NIL, s.state.GetType("e")); // the binding went from where it was stored
    EXPECT_EQ(std::vector<std::string>{"e"}, cleared);
    EXPECT_FALSE(s.Run("saved('hi')"));
    ASSERT_TRUE(s.Run("assert(sub.e() == 'own')"));
}

TEST(LuaBindingRelease, AReplacedFunctionIsNotRemovedByTheRelease) {
    BoundState s;
    std::vector<lua_State*> contexts;
    Obj handle = LuaBinding::Bind(&s.state, "e", TextFunction(Echo{&contexts}));
    // The name e now belongs to the script. The release must not clear it by name alone, since the
    // value stored there is no longer the bound function.
    ASSERT_TRUE(s.Run("e = function() return 'script' end"));
    handle.Reset();
    ASSERT_TRUE(s.Run("assert(e() == 'script')"));
}

// A function object that releases the last handle of its own binding, then goes on
// using what it holds.
struct ReleaseSelf {
    // Points at the handle variable of the test, not at a copy of it: a copy held in here would
    // count as a further handle and keep the binding registered.
    Obj* handle;
    std::string prefix;
    StackVar operator()(const char* text) const {
        handle->Reset(); // the callable, and this object in it, must survive the call
        lua_State* L = LuaBinding::GetContext();
        lua_pushstring(L, (prefix + text).c_str());
        return StackVar(L, 0);
    }
};

TEST(LuaBindingRelease, AFunctionThatReleasesItselfWhileItRuns) {
    BoundState s;
    // Declared before it is assigned because ReleaseSelf needs its address. After the assignment
    // it is the only handle, so the Reset inside the call is the last release.
    Obj handle;
    // A text of 64 characters is longer than the inline buffer of the common std::string
    // implementations, so prefix lives on the heap and using it after its destruction would read
    // freed memory.
    handle = LuaBinding::Bind(&s.state, "once", TextFunction(ReleaseSelf{&handle, std::string(64, 'p')}));
    ASSERT_TRUE(s.Run("kept = once r = once('x')"));
    EXPECT_EQ(std::string(64, 'p') + "x", s.Global("r"));
    EXPECT_EQ(Ostrel::LUATYPE_NIL, s.state.GetType("once"));
    EXPECT_FALSE(s.Run("kept('y')"));
    ASSERT_EQ(1u, s.alerts.size());
    EXPECT_NE(std::string::npos, s.alerts[0].find("function 'once' is no longer bound")) << s.alerts[0];
}

TEST(LuaBindingRelease, AHandleThatOutlivesItsState) {
    std::vector<lua_State*> contexts;
    Obj handle;
    Obj copy;
    {
        Ostrel state("short-lived");
        handle = LuaBinding::Bind(&state, "e", TextFunction(Echo{&contexts}));
        copy = handle;
    }
    // IsRegistered tells whether the handle still refers to a binding. It stays true after the
    // state has gone, so it must not be taken as proof that the state exists.
    EXPECT_TRUE(handle.IsRegistered());
    handle.Reset();
    copy.Reset(); // the last release: the callable goes without touching the state
    EXPECT_FALSE(copy.IsRegistered());
}

int ReturnSeven(lua_State* L) {
    lua_pushnumber(L, 7);
    return 1;
}

TEST(LuaBinding, StaticBindAndClear) {
    BoundState s;
    const LuaBinding::StaticBound rows[] = {{"Seven", ReturnSeven}, {"AlsoSeven", ReturnSeven}};
    // A count of 0 binds nothing, even though the array has rows: the count decides, not the
    // content.
    LuaBinding::StaticBind(s.state, rows, 0);
    EXPECT_EQ(Ostrel::LUATYPE_NIL, s.state.GetType("Seven"));
    LuaBinding::StaticBind(s.state, rows, 2);
    ASSERT_TRUE(s.Run("n = Seven() + AlsoSeven()"));
    double n = 0;
    ASSERT_TRUE(s.state.GetNumber("n", n));
    EXPECT_EQ(14, n);
    LuaBinding::StaticClear(s.state, rows, 2);
    EXPECT_EQ(Ostrel::LUATYPE_NIL, s.state.GetType("Seven"));
    EXPECT_EQ(Ostrel::LUATYPE_NIL, s.state.GetType("AlsoSeven"));
}

TEST(LuaBindingException, RaisersFormatAndCut) {
    try {
        LuaBinding::Exception::ThrowInvalidStackOnReturn(1, 1, 3);
    } catch (const LuaBinding::Exception& e) {
        EXPECT_STREQ(
            "Invalid stack after function call (stack index before 1, return count 1, stack index after 3)",
            e.what());
        // The copy must carry the message with it, because exceptions may be copied while they are
        // thrown or caught.
        LuaBinding::Exception copy(e);
        EXPECT_STREQ(e.what(), copy.what());
    }
    try {
        LuaBinding::Exception::ThrowInvalidParameters(1, "const char*", "Reference");
    } catch (const std::exception& e) {
        EXPECT_STREQ("Invalid parameter 1 (type=const char*) in function Reference", e.what());
    }
    // 2000 characters go in and 1023 come out: longer messages are cut, without an error of their
    // own.
    const std::string longText(2000, 'x');
    try {
        LuaBinding::Exception::ThrowMessage("%s", longText.c_str());
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(1023, 'x'), e.what());
    }
}

// The statement runs in a child process, so ending it does not end the test run. The dispatcher is
// taken from a real binding and closed over the number 1 in place of its callable; lua_pcall does
// not help here, as the failure ends the process instead of raising a script error.
TEST(LuaBindingDeathTest, DispatcherWithoutLightUserdataIsFatal) {
    // a dispatched function must carry its callable as a light userdata
    EXPECT_DEATH(
        {
            Ostrel state("fatal");
            lua_State* L = state.GetState();
            // find the dispatcher through a real binding, then re-close it over a number
            std::vector<lua_State*> contexts;
            Obj handle = LuaBinding::Bind(&state, "Echo", TextFunction(Echo{&contexts}));
            lua_getglobal(L, "Echo");
            lua_CFunction dispatcher = lua_tocfunction(L, -1);
            lua_pop(L, 1);
            lua_pushnumber(L, 1);
            lua_pushcclosure(L, dispatcher, 1);
            lua_pushstring(L, "x");
            lua_pcall(L, 1, 0, 0);
        },
        "LUA -- Invalid LuaBinding stack ");
}

} // namespace
