/*
** HostExceptionTest.cpp: C++ exceptions of host code inside the interpreter.
**
** Native functions, hooks and chunk readers that throw become errors of the
** state with the exception's text ("unknown C++ exception" for types not
** derived from std::exception, a memory error for std::bad_alloc), so that
** every protected call sees an ordinary error and the state stays whole no
** matter how often it happens.
*/
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"

namespace {

int ThrowStandard(lua_State*) {
    throw std::runtime_error("standard boom");
}
int ThrowOther(lua_State*) {
    throw 3.5;
}
int ThrowBadAlloc(lua_State*) {
    throw std::bad_alloc();
}

class HostException : public ::testing::Test {
protected:
    void SetUp() override {
        L = lua_open();
        ASSERT_NE(L, nullptr);
        luaopen_base(L);
        lua_settop(L, 0);
    }
    void TearDown() override { lua_close(L); }

    // Calls f protected; returns the status and leaves the message in `message'.
    int Call(lua_CFunction f) {
        lua_pushcfunction(L, f);
        const int status = lua_pcall(L, 0, 0, 0);
        message = status != 0 && lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
        if (status != 0)
            lua_pop(L, 1);
        return status;
    }

    // Runs the chunk twice (the second time on a state the first run has
    // been through); every run must succeed.
    void RunTwice(const char* chunk, const char* name) {
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(luaL_loadbuffer(L, chunk, std::strlen(chunk), name), 0);
            ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0) << lua_tostring(L, -1);
        }
    }

    lua_State* L = nullptr;
    std::string message;
};

TEST_F(HostException, NativeFunctionsThatThrowRaiseErrors) {
    EXPECT_EQ(Call(ThrowStandard), LUA_ERRRUN);
    EXPECT_EQ(message, "standard boom");
    EXPECT_EQ(Call(ThrowOther), LUA_ERRRUN);
    EXPECT_EQ(message, "unknown C++ exception");
    EXPECT_EQ(Call(ThrowBadAlloc), LUA_ERRMEM);
    EXPECT_EQ(message, "not enough memory");
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(HostException, AThousandEscapesLeaveTheStateWhole) {
    lua_register(L, "standard", ThrowStandard);
    lua_register(L, "other", ThrowOther);
    const char* chunk = "for i = 1, 500 do assert(not pcall(standard)) assert(not pcall(other)) end "
                        "local function down(n) if n == 0 then return true end "
                        "  local ok, result = pcall(down, n - 1) return ok and result end "
                        "assert(down(150)) "
                        "local co = coroutine.wrap(function() standard() end) "
                        "assert(not pcall(co))";
    RunTwice(chunk, "=escapes");
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(Call(ThrowStandard), LUA_ERRRUN);
    }
    EXPECT_EQ(lua_gettop(L), 0);
}

// The libraries' own functions are called without the handler for host
// exceptions; host functions that they call back, or that take their place,
// keep it.
TEST_F(HostException, HostFunctionsReachedThroughTheLibrariesRaiseErrors) {
    luaopen_string(L);
    luaopen_table(L);
    lua_settop(L, 0);
    lua_register(L, "standard", ThrowStandard);
    lua_register(L, "other", ThrowOther);
    const char* chunk =
        "local function fails(expected, f, a, b, c) "
        "  local ok, message = pcall(f, a, b, c) "
        "  assert(not ok, 'no error') "
        "  assert(message == expected, tostring(message)) "
        "end "
        "fails('standard boom', table.sort, { 3, 1, 2 }, standard) "
        "fails('unknown C++ exception', table.sort, { 3, 1, 2 }, other) "
        "fails('standard boom', string.gsub, 'abc', '%w', standard) "
        "fails('standard boom', tostring, setmetatable({}, { __tostring = standard })) "
        "fails('standard boom', table.foreach, { 1 }, standard) "
        "local rep = string.rep "
        "string.rep = standard "
        "fails('standard boom', string.rep, 'x', 2) "
        "string.rep = rep "
        "fails(\"bad argument #1 to `?' (string expected, got nil)\", string.rep) "
        "fails('plain', error, 'plain', 0) "
        "fails('deep', table.sort, { 3, 1, 2 }, function() error('deep', 0) end) "
        "assert(string.rep('ab', 2) == 'abab')";
    RunTwice(chunk, "=library");
    EXPECT_EQ(lua_gettop(L), 0);
}

void ThrowingHook(lua_State*, lua_Debug*) {
    throw std::logic_error("hook boom");
}

TEST_F(HostException, AHookThatThrowsRaisesAnError) {
    const char* chunk = "local n = 0 for i = 1, 100 do n = n + i end";
    ASSERT_EQ(luaL_loadbuffer(L, chunk, std::strlen(chunk), "=hooked"), 0);
    lua_sethook(L, ThrowingHook, LUA_MASKCOUNT, 10);
    ASSERT_NE(lua_pcall(L, 0, 0, 0), 0);
    EXPECT_STREQ(lua_tostring(L, -1), "hook boom");
    lua_pop(L, 1);
    lua_sethook(L, nullptr, 0, 0);
    ASSERT_EQ(luaL_loadbuffer(L, chunk, std::strlen(chunk), "=hooked"), 0);
    EXPECT_EQ(lua_pcall(L, 0, 0, 0), 0);
}

const char* ThrowingReader(lua_State*, void*, size_t*) {
    throw std::runtime_error("reader boom");
}

TEST_F(HostException, AReaderThatThrowsFailsTheLoad) {
    EXPECT_NE(lua_load(L, ThrowingReader, nullptr, "=reader"), 0);
    EXPECT_STREQ(lua_tostring(L, -1), "reader boom");
    lua_pop(L, 1);
    EXPECT_EQ(lua_gettop(L), 0);
}

} // namespace
