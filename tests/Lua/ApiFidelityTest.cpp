/*
** ApiFidelityTest.cpp: what a host written against Lua 5.0's headers sees
** of the C API where no script can look: the default panic function, the
** messages and byte-order-mark handling of luaL_loadfile, and what each
** library opener leaves on the stack.
**
** Behaviour that a script shows is covered by tests/Lua/scripts.
*/
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Lua/LuaHooks.h"
#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"

namespace {

struct StateCloser {
    lua_State* L;
    ~StateCloser() { lua_close(L); }
};

/* ------------------------------------------------------------ panic */

lua_CFunction g_previousPanic = nullptr;
int g_hostPanicCalls = 0;
int g_previousPanicResult = -1;

/* a host's panic function that chains to the one it replaced, as hosts do */
int ChainingPanic(lua_State* L) {
    ++g_hostPanicCalls;
    g_previousPanicResult = g_previousPanic(L);
    return 0;
}

struct ExitRequested {
    int status;
};
[[noreturn]] void ThrowingExit(int status) {
    throw ExitRequested{status};
}
[[noreturn]] void ProcessExit(int status) {
    std::exit(status);
}

TEST(ApiFidelity, DefaultPanicIsAFunctionThatReturnsSoThatHostsCanChainIt) {
    lua_State* L = lua_open();
    ASSERT_NE(L, nullptr);
    StateCloser closer{L};
    g_previousPanic = lua_atpanic(L, ChainingPanic);
    ASSERT_NE(g_previousPanic, nullptr);

    /* called directly it does nothing: no result, the stack untouched */
    lua_pushstring(L, "message");
    EXPECT_EQ(g_previousPanic(L), 0);
    EXPECT_EQ(lua_gettop(L), 1);
    EXPECT_STREQ(lua_tostring(L, 1), "message");

    /* an unprotected error: the host's panic, the default one, then the exit hook with status 1 */
    g_hostPanicCalls = 0;
    g_previousPanicResult = -1;
    lua_setexithook(ThrowingExit);
    int status = -1;
    try {
        lua_error(L);
    } catch (const ExitRequested& exit) {
        status = exit.status;
    }
    lua_setexithook(ProcessExit);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(g_hostPanicCalls, 1);
    EXPECT_EQ(g_previousPanicResult, 0);
    EXPECT_EQ(lua_atpanic(L, g_previousPanic), ChainingPanic);
}

/* ------------------------------------------------------------ luaL_loadfile */

class LoadFile : public ::testing::Test {
protected:
    void SetUp() override {
        L = lua_open();
        ASSERT_NE(L, nullptr);
        luaopen_base(L);
        luaopen_string(L);
        lua_settop(L, 0);
        folder = ::testing::TempDir();
        if (folder.empty() || folder.back() != '/')
            folder += '/';
    }
    void TearDown() override {
        for (const std::string& path : written)
            std::remove(path.c_str());
        lua_close(L);
    }

    std::string Write(const char* name, const std::string& bytes) {
        std::string path = folder + name;
        FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file == nullptr)
            return path;
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        written.push_back(path);
        return path;
    }

    /* loads and runs the file: its one result as text, or "error N: message" */
    std::string Run(const std::string& path) {
        lua_pushstring(L, "below"); /* the loader must leave what it found untouched */
        int status = luaL_loadfile(L, path.c_str());
        EXPECT_EQ(lua_gettop(L), 2);
        if (status == 0)
            status = lua_pcall(L, 0, 1, 0);
        std::string result = status != 0 ? "error " + std::to_string(status) + ": " : "";
        const char* text = lua_tostring(L, -1);
        result += text != nullptr ? text : lua_typename(L, lua_type(L, -1));
        EXPECT_STREQ(lua_tostring(L, 1), "below");
        lua_settop(L, 0);
        return result;
    }

    lua_State* L = nullptr;
    std::string folder;
    std::vector<std::string> written;
};

TEST_F(LoadFile, FilesThatCannotBeOpenedOrReadGiveTheSystemsReason) {
    std::string missing = folder + "no-such-file.lua";
    EXPECT_EQ(Run(missing), "error " + std::to_string(LUA_ERRFILE) + ": cannot read " + missing + ": " +
                                std::strerror(ENOENT));
    /* a folder opens but cannot be read */
    std::string readFailure =
        "error " + std::to_string(LUA_ERRFILE) + ": cannot read " + folder + ": " + std::strerror(EISDIR);
    EXPECT_EQ(Run(folder), readFailure);
}

TEST_F(LoadFile, AByteOrderMarkIsSkippedAndAPartialOneIsKept) {
    const std::string mark = "\xEF\xBB\xBF";
    EXPECT_EQ(Run(Write("bom.lua", mark + "return 1 + 1")), "2");
    EXPECT_EQ(Run(Write("bom-hash.lua", mark + "#!/usr/bin/env ostrel-lua\nreturn 3")), "3");
    EXPECT_EQ(Run(Write("bom-only.lua", mark)), "nil");
    EXPECT_EQ(Run(Write("no-bom.lua", "return 'plain'")), "plain");

    /* a binary chunk behind a mark */
    ASSERT_EQ(luaL_loadbuffer(L, "return 'dumped'", 15, "=dumped"), 0);
    lua_setglobal(L, "f");
    ASSERT_EQ(lua_dostring(L, "chunk = string.dump(f)"), 0);
    lua_getglobal(L, "chunk");
    std::string chunk(lua_tostring(L, -1), lua_strlen(L, -1));
    lua_settop(L, 0);
    EXPECT_EQ(Run(Write("bom.luac", mark + chunk)), "dumped");

    /* bytes that only begin like a mark belong to the chunk, and the lexer sees them */
    std::string partial = Run(Write("partial.lua", "\xEF\xBB"
                                                   "return 4"));
    EXPECT_EQ(partial.rfind("error " + std::to_string(LUA_ERRSYNTAX) + ":", 0), 0u) << partial;
    EXPECT_EQ(Run(Write("mark-later.lua", "return '" + mark + "'")), mark);
}

/* ------------------------------------------------------------ openers */

/* the value at index is the global `name', or the file metatable for "FILE*" */
bool IsLibraryValue(lua_State* L, int index, const char* name) {
    if (std::strcmp(name, LUA_FILEHANDLE) == 0)
        luaL_getmetatable(L, LUA_FILEHANDLE);
    else
        lua_getglobal(L, name);
    bool same = lua_istable(L, -1) && lua_rawequal(L, index, -1);
    lua_pop(L, 1);
    return same;
}

TEST(ApiFidelity, EveryOpenerLeavesWhatLua50sLeaves) {
    struct Case {
        const char* name;
        lua_CFunction opener;
        int results;
        std::vector<const char*> left; /* from the bottom of the stack up */
    };
    const Case cases[] = {
        {"base", luaopen_base, 0, {"coroutine"}},
        {"table", luaopen_table, 1, {"table"}},
        {"io", luaopen_io, 1, {"os", LUA_FILEHANDLE, "io"}},
        {"string", luaopen_string, 1, {"string"}},
        {"math", luaopen_math, 1, {"math"}},
        {"debug", luaopen_debug, 1, {"debug"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lua_State* L = lua_open();
        ASSERT_NE(L, nullptr);
        StateCloser closer{L};
        EXPECT_EQ(c.opener(L), c.results);
        ASSERT_EQ(lua_gettop(L), static_cast<int>(c.left.size()));
        for (std::size_t i = 0; i < c.left.size(); ++i)
            EXPECT_TRUE(IsLibraryValue(L, static_cast<int>(i) + 1, c.left[i])) << c.left[i];
    }
    /* the metatable left by io is the one of its files */
    lua_State* L = lua_open();
    ASSERT_NE(L, nullptr);
    StateCloser closer{L};
    luaopen_io(L);
    ASSERT_EQ(luaL_loadbuffer(L, "return io.stdout", 16, "=io"), 0);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
    ASSERT_TRUE(lua_getmetatable(L, -1));
    EXPECT_TRUE(lua_rawequal(L, -1, 2));
}

} // namespace
