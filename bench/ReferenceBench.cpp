// ReferenceBench.cpp: the cost of script references as the number of live ones grows.
//
// Each benchmark holds N live references to N distinct tables and then, per
// iteration, references one more table and releases it again. The host side goes
// through Ostrel::CreateRefTable and RemoveRefTable (luax_ref, luax_unref); the
// reference beside it is the auxiliary library's own luaL_ref and luaL_unref on a
// plain table, whose free list is the cost the host side should match. Both times
// are per create-and-release pair; with O(1) references they stay flat as N grows.
// A third benchmark fills and empties N references, the pattern of a loader that
// keeps one handle per object.
#if __has_include("Ostrel/Ostrel.h")

#include <benchmark/benchmark.h>

#include <vector>

#include "BenchMemory.h"
#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"

namespace {

// References count distinct new tables through reference, one at a time (the stack
// of a native call holds far fewer values than the counts measured here).
template <typename Reference> void ReferenceNewTables(lua_State* L, int count, Reference reference) {
    for (int index = 0; index < count; ++index) {
        lua_newtable(L);
        reference(index);
        lua_pop(L, 1);
    }
}

void BM_OstrelRefCreateRelease(benchmark::State& state) {
    BenchMemory::Install();
    Ostrel ostrel("bench");
    lua_State* L = ostrel.GetState();
    const int live = static_cast<int>(state.range(0));
    std::vector<Ostrel::RefTable> held(static_cast<size_t>(live));
    ReferenceNewTables(L, live,
                       [&](int index) { held[static_cast<size_t>(index)] = ostrel.CreateRefTable(-1); });
    lua_newtable(L);
    for (auto _ : state) {
        Ostrel::RefTable ref = ostrel.CreateRefTable(-1);
        benchmark::DoNotOptimize(ref);
        ostrel.RemoveRefTable(ref);
    }
    lua_pop(L, 1);
    for (Ostrel::RefTable& ref : held) {
        ostrel.RemoveRefTable(ref);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_OstrelRefCreateRelease)->Arg(100)->Arg(1000)->Arg(10000)->Arg(30000);

void BM_AuxLibRefCreateRelease(benchmark::State& state) {
    BenchState bench(false);
    lua_State* L = bench.get();
    const int live = static_cast<int>(state.range(0));
    lua_newtable(L);
    const int table = lua_gettop(L);
    ReferenceNewTables(L, live, [&](int) {
        lua_pushvalue(L, -1);
        luaL_ref(L, table);
    });
    lua_newtable(L);
    for (auto _ : state) {
        lua_pushvalue(L, -1);
        const int ref = luaL_ref(L, table);
        benchmark::DoNotOptimize(ref);
        luaL_unref(L, table, ref);
    }
    lua_settop(L, 0);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AuxLibRefCreateRelease)->Arg(100)->Arg(1000)->Arg(10000)->Arg(30000);

void BM_OstrelRefFillAndEmpty(benchmark::State& state) {
    BenchMemory::Install();
    Ostrel ostrel("bench");
    lua_State* L = ostrel.GetState();
    const int count = static_cast<int>(state.range(0));
    // The tables live in one array so that only the references change per iteration.
    lua_newtable(L);
    const int tables = lua_gettop(L);
    ReferenceNewTables(L, count, [&](int index) {
        lua_pushvalue(L, -1);
        lua_rawseti(L, tables, index + 1);
    });
    std::vector<Ostrel::RefTable> held(static_cast<size_t>(count));
    for (auto _ : state) {
        for (int index = 0; index < count; ++index) {
            lua_rawgeti(L, tables, index + 1);
            held[static_cast<size_t>(index)] = ostrel.CreateRefTable(-1);
            lua_pop(L, 1);
        }
        for (Ostrel::RefTable& ref : held) {
            ostrel.RemoveRefTable(ref);
        }
    }
    lua_settop(L, tables - 1);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_OstrelRefFillAndEmpty)->Arg(1000)->Arg(30000)->Unit(benchmark::kMillisecond);

} // namespace

#endif
