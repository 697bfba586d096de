// Tests of the library registry, the built-in libraries and the global state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ostrel/LuaLibMan.h"
#include "Ostrel/Ostrel.h"

namespace {

// A host library that records every call it gets.
class RecordingLibrary : public LuaLibrary {
public:
    // Announces the object to the registry on construction, and the destructor withdraws it under
    // the same name. Tests declare the library before any Ostrel, so the configurations are
    // destroyed first and can still call DeRegister on a live object. By the time RemLibrary runs,
    // no configuration holds the entry any more.
    explicit RecordingLibrary(const char* name) : m_name(name) { LuaLibMan::AddLibrary(name, this); }
    ~RecordingLibrary() override { LuaLibMan::RemLibrary(m_name, this); }
    bool Register(Ostrel& configuration) override {
        calls.push_back("register " + std::string(configuration.GetName()));
        return true;
    }
    bool DeRegister(Ostrel& configuration) override {
        calls.push_back("deregister " + std::string(configuration.GetName()));
        // Drops the handles stored for this configuration, so that bindings kept by the library do
        // not outlast its registration there.
        ClearLuaBindingObj(configuration);
        return true;
    }
    std::vector<std::string> calls;

private:
    // Only the pointer is kept, and the destructor reads it again, so the text must outlive the
    // object. The string literals used here do.
    const char* m_name;
};

TEST(LuaLibMan, CountsRequestsPerConfiguration) {
    RecordingLibrary library("Recorder");
    Ostrel a("a"), b("b");
    // Traces the count: a goes to 1, then 2, while b has its own count of 1. Register runs only on
    // the step from 0 to 1, which gives one call for each configuration.
    EXPECT_TRUE(a.RegisterLibrary("Recorder"));
    EXPECT_TRUE(a.RegisterLibrary("RECORDER")); // names compare without regard to case
    EXPECT_TRUE(b.RegisterLibrary("recorder"));
    EXPECT_EQ((std::vector<std::string>{"register a", "register b"}), library.calls);
    EXPECT_TRUE(a.DeRegisterLibrary("Recorder"));
    EXPECT_EQ(2u, library.calls.size()); // a still holds one request
    EXPECT_TRUE(a.DeRegisterLibrary("Recorder"));
    EXPECT_EQ("deregister a", library.calls.back());
    EXPECT_FALSE(a.DeRegisterLibrary("Recorder")); // no longer registered in a
    EXPECT_FALSE(a.RegisterLibrary("NoSuchLibrary"));
    EXPECT_FALSE(a.DeRegisterLibrary("NoSuchLibrary"));
    EXPECT_TRUE(b.DeRegisterLibrary("Recorder"));
}

TEST(LuaLibMan, DestroyingConfigurationDeregistersOnce) {
    RecordingLibrary library("Recorder");
    {
        Ostrel c("c");
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(c.RegisterLibrary("Recorder"));
    }
    // Three requests were never given back, yet destroying c produces a single deregister call
    // rather than one for each request.
    EXPECT_EQ((std::vector<std::string>{"register c", "deregister c"}), library.calls);
}

TEST(LuaLibMan, AnnouncementsThatChangeNothing) {
    RecordingLibrary first("Shared");
    RecordingLibrary second("shared");           // same name: refused
    LuaLibMan::AddLibrary("SecondName", &first); // same object: refused
    LuaLibMan::AddLibrary("", &first);
    LuaLibMan::AddLibrary(nullptr, &first);
    LuaLibMan::AddLibrary("Nothing", nullptr);
    // The name has 26 characters. Since second was already refused as "shared", it ends up with no
    // entry at all, which is why its call list must stay empty.
    LuaLibMan::AddLibrary("AVeryLongLibraryNameOver23", &second); // longer than 23: refused
    Ostrel c("c");
    EXPECT_TRUE(c.RegisterLibrary("SHARED"));
    EXPECT_EQ(1u, first.calls.size());
    EXPECT_TRUE(second.calls.empty());
    EXPECT_FALSE(c.RegisterLibrary("SecondName"));
    EXPECT_FALSE(c.RegisterLibrary("AVeryLongLibraryNameOver23"));
    // an entry in use is not removed
    LuaLibMan::RemLibrary("Shared", &first);
    // This second request succeeds only if the entry survived RemLibrary. It raises the count to
    // 2, so two releases follow.
    EXPECT_TRUE(c.RegisterLibrary("Shared"));
    EXPECT_TRUE(c.DeRegisterLibrary("Shared"));
    EXPECT_TRUE(c.DeRegisterLibrary("Shared"));
}

TEST(LuaLibMan, StoredHandlesAreReleasedOnDeregistration) {
    RecordingLibrary library("Holder");
    Ostrel c("c");
    std::vector<std::string> cleared;
    c.SetOnClear([&](const char* name) { cleared.push_back(name); });
    ASSERT_TRUE(c.RegisterLibrary("Holder"));
    {
        LuaBinding::Obj handle = LuaBinding::Bind(
            &c, "Hold", boost::function1<LuaBinding::StackVar, const char*>([](const char* text) {
                // A bound function takes no state argument, so it asks the binding layer for the
                // state of the current call. The test never calls Hold; it only checks whether the
                // global exists.
                lua_State* L = LuaBinding::GetContext();
                lua_pushstring(L, text);
                return LuaBinding::StackVar(L, 0);
            }));
        library.StoreLuaBindingObj(c, handle);
    }
    EXPECT_EQ(Ostrel::LUATYPE_FUNCTION, c.GetType("Hold")); // the library keeps it alive
    library.ClearLuaBindingObj(c);
    EXPECT_EQ(Ostrel::LUATYPE_NIL, c.GetType("Hold"));
    // The clear callback must have reported the name exactly once.
    EXPECT_EQ(std::vector<std::string>{"Hold"}, cleared);
    library.ClearLuaBindingObj(c); // nothing stored: nothing happens
}

TEST(BuiltInLibraries, OpenByNameAndKeepTheStack) {
    Ostrel c("c");
    lua_State* L = c.GetState();
    // Opening a Lua library can leave values on the stack, so this height is compared after the
    // requests to show that registration restores it.
    const int top = lua_gettop(L);
    EXPECT_EQ(Ostrel::LUATYPE_NIL, c.GetType("math"));
    EXPECT_TRUE(c.RegisterLibrary(Ostrel::STDLIB_MATH));
    EXPECT_EQ(top, lua_gettop(L));
    EXPECT_EQ(Ostrel::LUATYPE_TABLE, c.GetType("math"));
    EXPECT_TRUE(c.DeRegisterLibrary(Ostrel::STDLIB_MATH));
    EXPECT_EQ(Ostrel::LUATYPE_TABLE, c.GetType("math")); // its tables stay
    // The request ignores case, but the global table still has Lua's own lower-case name.
    EXPECT_TRUE(c.RegisterLibrary("String"));
    EXPECT_EQ(Ostrel::LUATYPE_TABLE, c.GetType("string"));
    for (const char* name : {Ostrel::STDLIB_IO, Ostrel::STDLIB_TABLE, Ostrel::STDLIB_DEBUG})
        EXPECT_TRUE(c.RegisterLibrary(name)) << name;
    EXPECT_EQ(Ostrel::LUATYPE_TABLE, c.GetType("io"));
    // No request names os, yet its table is expected once the loop is done.
    EXPECT_EQ(Ostrel::LUATYPE_TABLE, c.GetType("os"));
    EXPECT_EQ(top, lua_gettop(L));
    EXPECT_FALSE(c.RegisterLibrary("base")); // the base library is not a registered library
}

TEST(BuiltInLibraries, DebuggerLibraryHasNoGlobals) {
    Ostrel c("c");
    // Comparing the number of entries before and after catches a new global of whatever name.
    unsigned before = c.CountEntry();
    EXPECT_TRUE(c.RegisterLibrary(LUALIB_DEBUGGER));
    EXPECT_EQ(before, c.CountEntry());
    EXPECT_TRUE(c.DeRegisterLibrary(LUALIB_DEBUGGER));
}

TEST(GlobalLua, InitializeAndShutdown) {
    // The global state is shared by the whole process, so this holds only if no earlier test
    // leaves it initialized.
    EXPECT_EQ(nullptr, GlobalLua::GetState());
    GlobalLua::Shutdown(); // without Initialize: nothing
    GlobalLua::Initialize();
    Ostrel* global = GlobalLua::GetState();
    // ASSERT rather than EXPECT, because the following lines dereference the pointer.
    ASSERT_NE(nullptr, global);
    EXPECT_STREQ("Global", global->GetName());
    EXPECT_EQ(Ostrel::LUATYPE_TABLE, global->GetType("math"));
    EXPECT_EQ(Ostrel::LUATYPE_TABLE, global->GetType("string"));
    EXPECT_EQ(Ostrel::LUATYPE_TABLE, global->GetType("table"));
    // Initialize opens only some of the built-in libraries: io and debug stay absent until
    // requested.
    EXPECT_EQ(Ostrel::LUATYPE_NIL, global->GetType("io"));
    EXPECT_EQ(Ostrel::LUATYPE_NIL, global->GetType("debug"));
    GlobalLua::Shutdown();
    // The state is gone after Shutdown, so the pointer held in global is not used past this point.
    EXPECT_EQ(nullptr, GlobalLua::GetState());
}

} // namespace
