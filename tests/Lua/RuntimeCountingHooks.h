/*
** RuntimeCountingHooks.h: allocation hooks for the runtime tests that count
** every live block and byte of the interpreter and can refuse memory past
** a byte limit, plus small helpers to run Lua text in a state.
**
** Each block carries a header with its size, so the free hook knows how
** much it returns. The hooks must stay installed while any state made
** under them is open; fixtures install them in SetUp.
*/
#ifndef OSTREL_TESTS_RUNTIMECOUNTINGHOOKS_H
#define OSTREL_TESTS_RUNTIMECOUNTINGHOOKS_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Lua/LuaHooks.h"
#include "Lua/lauxlib.h"
#include "Lua/lua.h"

namespace RuntimeTest {

struct AllocationCounters {
    std::size_t liveBytes = 0;
    std::size_t liveBlocks = 0;
    std::size_t reallocCalls = 0;
    std::size_t byteLimit = static_cast<std::size_t>(-1); /* refuse growth past this many live bytes */
};

inline AllocationCounters& Counters() {
    static AllocationCounters counters;
    return counters;
}

constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

inline void* CountingRealloc(void* block, std::size_t size) {
    AllocationCounters& c = Counters();
    ++c.reallocCalls;
    char* base = nullptr;
    std::size_t oldSize = 0;
    if (block != nullptr) {
        base = static_cast<char*>(block) - kBlockHeader;
        std::memcpy(&oldSize, base, sizeof(oldSize));
    }
    if (size > oldSize && c.liveBytes - oldSize + size > c.byteLimit)
        return nullptr;
    char* resized = static_cast<char*>(std::realloc(base, size + kBlockHeader));
    if (resized == nullptr)
        return nullptr;
    std::memcpy(resized, &size, sizeof(size));
    c.liveBytes = c.liveBytes - oldSize + size;
    if (block == nullptr)
        ++c.liveBlocks;
    return resized + kBlockHeader;
}

inline void CountingFree(void* block) {
    AllocationCounters& c = Counters();
    char* base = static_cast<char*>(block) - kBlockHeader;
    std::size_t size;
    std::memcpy(&size, base, sizeof(size));
    c.liveBytes -= size;
    --c.liveBlocks;
    std::free(base);
}

inline void InstallCountingHooks() {
    lua_setallochooks(CountingRealloc, CountingFree);
    Counters().byteLimit = static_cast<std::size_t>(-1);
}

/* limit the state to `extra' more bytes than it holds now */
inline void LimitGrowth(std::size_t extra) {
    Counters().byteLimit = Counters().liveBytes + extra;
}
inline void Unlimit() {
    Counters().byteLimit = static_cast<std::size_t>(-1);
}

/* load and run text protected; returns the status and leaves the stack as it was */
inline int RunLua(lua_State* L, const char* text, std::string* message = nullptr) {
    int top = lua_gettop(L);
    int status = luaL_loadbuffer(L, text, std::strlen(text), "=test");
    if (status == 0)
        status = lua_pcall(L, 0, 0, 0);
    if (status != 0 && message != nullptr) {
        const char* text_ = lua_tostring(L, -1);
        *message = text_ != nullptr ? text_ : "(no message)";
    }
    lua_settop(L, top);
    return status;
}

/* run text that returns one value and give it as a string ("nil" etc. for others) */
inline std::string EvalLua(lua_State* L, const char* text) {
    int top = lua_gettop(L);
    std::string result;
    if (luaL_loadbuffer(L, text, std::strlen(text), "=test") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
        result = std::string("error: ") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
    } else if (lua_isstring(L, -1)) {
        result = lua_tostring(L, -1);
    } else {
        result = lua_typename(L, lua_type(L, -1));
    }
    lua_settop(L, top);
    return result;
}

} // namespace RuntimeTest

#endif
