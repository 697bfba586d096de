// Every byte the interpreter takes after the first configuration state exists
// comes from the pool "Lua" and goes back to it.
#include <gtest/gtest.h>

#include <cstring>

#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"
#include "Ostrel/Ostrel.h"
#include "Ostrel/OstrelInternal.h"
#include "Platform/Memory.h"

namespace {

TEST(InterpreterPool, OpeningUsingAndClosingAStateGoesThroughThePoolOnly) {
    Ostrel first("first"); // the one-time initialisation installs the pool hooks
    MemoryPool& pool = OstrelDetail::InterpreterPool();
    EXPECT_STREQ("Lua", pool.GetName());
    const PoolStats before = pool.GetStats();

    lua_State* L = lua_open();
    ASSERT_NE(nullptr, L);
    // the handle is the pool's first member
    EXPECT_EQ(static_cast<const void*>(&pool), static_cast<const void*>(&pool.handle));
    EXPECT_EQ(pool.GetHandle(), PoolOfBlock(L)); // the state itself is a pool block
    luaopen_base(L);
    luaopen_string(L);
    luaopen_table(L);
    lua_settop(L, 0);
    const char* chunk =
        "local t = {} for i = 1, 1000 do t[i] = string.rep('x', i) end\n"
        "local co = coroutine.create(function(a) coroutine.yield(a .. 'b') end)\n"
        "assert(coroutine.resume(co, 'a'))\n"
        "return table.getn(t)";
    ASSERT_EQ(0, luaL_loadbuffer(L, chunk, std::strlen(chunk), "=pool"));
    ASSERT_EQ(0, lua_pcall(L, 0, 1, 0)) << lua_tostring(L, -1);
    EXPECT_EQ(1000, lua_tonumber(L, -1));
    const PoolStats during = pool.GetStats();
    EXPECT_GT(during.liveBytes, before.liveBytes);
    lua_close(L);

    const PoolStats after = pool.GetStats();
    EXPECT_EQ(before.liveBytes, after.liveBytes);
    EXPECT_EQ(before.liveBlocks, after.liveBlocks);
    const auto allocated = after.allocations - before.allocations;
    const auto freed = after.frees - before.frees;
    EXPECT_GT(allocated, 1000u);
    EXPECT_EQ(allocated, freed);
}

}  // namespace
