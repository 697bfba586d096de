// InterpreterBench.cpp: benchmarks of the interpreter's embedding interface.
//
// What a host pays for the common operations of the C API: opening and closing a state,
// compiling a chunk, filling and reading tables by integer and by string keys, and
// calling a Lua function from C. The memory figures (bytes per state, bytes per table
// entry) come from the counting allocator of BenchMemory.h and are reported as counters
// next to the times. Script speed is measured by the scripts in bench/scripts instead.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchMemory.h"
#include "Lua/lauxlib.h"
#include "Lua/lua.h"

namespace {

// The live bytes and blocks that one call of makeState leaves behind, per state.
template <typename MakeState>
void ReportStateMemory(benchmark::State& state, MakeState makeState) {
    BenchMemory::Install();
    const std::size_t bytesBefore = BenchMemory::LiveBytes();
    const std::size_t blocksBefore = BenchMemory::LiveBlocks();
    lua_State* L = makeState();
    BenchMemory::CollectAll(L);
    state.counters["bytes_per_state"] = static_cast<double>(BenchMemory::LiveBytes() - bytesBefore);
    state.counters["blocks_per_state"] = static_cast<double>(BenchMemory::LiveBlocks() - blocksBefore);
    lua_close(L);
}

void BM_OpenCloseBareState(benchmark::State& state) {
    ReportStateMemory(state, [] { return lua_open(); });
    for (auto _ : state) {
        lua_State* L = lua_open();
        benchmark::DoNotOptimize(L);
        lua_close(L);
    }
}
BENCHMARK(BM_OpenCloseBareState);

void BM_OpenCloseStateWithLibraries(benchmark::State& state) {
    ReportStateMemory(state, [] {
        lua_State* L = lua_open();
        OpenStandardLibraries(L);
        return L;
    });
    for (auto _ : state) {
        lua_State* L = lua_open();
        OpenStandardLibraries(L);
        lua_close(L);
    }
}
BENCHMARK(BM_OpenCloseStateWithLibraries);

// About 20 KB of script in the shape of game data: functions with locals, loops and
// conditions, nested table constructors with string, number and boolean fields.
std::string MakeMidSizeChunk() {
    std::string text;
    char line[512];
    for (int unit = 0; unit < 40; ++unit) {
        std::snprintf(line, sizeof line,
                      "function make_unit_%d(level)\n"
                      "  local unit = { name = \"unit_%d\", cost = %d, health = %d, flying = %s,\n"
                      "    armour = { kind = \"light\", value = %d },\n"
                      "    weapons = { { name = \"rifle\", damage = %d, range = 12 }, { name = \"grenade\", damage = 40 } } }\n"
                      "  for i = 1, level do\n"
                      "    unit.health = unit.health + i * 2\n"
                      "    if unit.flying and i > 3 then unit.cost = unit.cost + 1 else unit.cost = unit.cost - 1 end\n"
                      "  end\n"
                      "  return unit\n"
                      "end\n",
                      unit, unit, 50 + unit * 10, 100 + unit * 7, unit % 3 == 0 ? "true" : "false", unit % 5,
                      unit + 8);
        text += line;
    }
    text += "units = {}\nfor i = 0, 39 do units[i] = getfenv(1)[\"make_unit_\" .. i](3) end\n";
    return text;
}

void BM_CompileMidSizeChunk(benchmark::State& state) {
    BenchState bench;
    lua_State* L = bench.get();
    const std::string chunk = MakeMidSizeChunk();
    for (auto _ : state) {
        if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=bench") != 0) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
        lua_settop(L, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
    state.counters["chunk_bytes"] = static_cast<double>(chunk.size());
}
BENCHMARK(BM_CompileMidSizeChunk);

// Live bytes per entry of a table of count entries, filled by fill(L, tableIndex).
template <typename Fill>
double TableBytesPerEntry(lua_State* L, int count, Fill fill) {
    BenchMemory::CollectAll(L);
    const std::size_t before = BenchMemory::LiveBytes();
    lua_newtable(L);
    fill(L, lua_gettop(L));
    BenchMemory::CollectAll(L);
    const double bytes = static_cast<double>(BenchMemory::LiveBytes() - before) / count;
    lua_pop(L, 1);
    return bytes;
}

void FillIntegerKeys(lua_State* L, int table, int count) {
    for (int i = 1; i <= count; ++i) {
        lua_pushnumber(L, i);
        lua_rawseti(L, table, i);
    }
}

// lua_rawseti then lua_rawgeti for keys 1..count of a new table: the array part.
void BM_TableIntegerKeys(benchmark::State& state) {
    BenchState bench(false);
    lua_State* L = bench.get();
    const int count = static_cast<int>(state.range(0));
    state.counters["bytes_per_entry"] =
        TableBytesPerEntry(L, count, [count](lua_State* S, int table) { FillIntegerKeys(S, table, count); });
    for (auto _ : state) {
        lua_newtable(L);
        FillIntegerKeys(L, 1, count);
        lua_Number sum = 0;
        for (int i = 1; i <= count; ++i) {
            lua_rawgeti(L, 1, i);
            sum += lua_tonumber(L, -1);
            lua_pop(L, 1);
        }
        benchmark::DoNotOptimize(sum);
        lua_settop(L, 0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count * 2);
}
BENCHMARK(BM_TableIntegerKeys)->Arg(1000)->Arg(100000);

std::vector<std::string> MakeKeys(int count) {
    std::vector<std::string> keys;
    keys.reserve(count);
    for (int i = 0; i < count; ++i) {
        keys.push_back("attribute_" + std::to_string(i));
    }
    return keys;
}

void FillStringKeys(lua_State* L, int table, const std::vector<std::string>& keys) {
    lua_Number value = 0;
    for (const std::string& key : keys) {
        lua_pushlstring(L, key.data(), key.size());
        lua_pushnumber(L, ++value);
        lua_settable(L, table);
    }
}

// lua_settable then lua_gettable with string keys pushed from C strings: the hash part,
// as a host reads attributes by name.
void BM_TableStringKeys(benchmark::State& state) {
    BenchState bench(false);
    lua_State* L = bench.get();
    const std::vector<std::string> keys = MakeKeys(static_cast<int>(state.range(0)));
    const int count = static_cast<int>(keys.size());
    state.counters["bytes_per_entry"] =
        TableBytesPerEntry(L, count, [&keys](lua_State* S, int table) { FillStringKeys(S, table, keys); });
    for (auto _ : state) {
        lua_newtable(L);
        FillStringKeys(L, 1, keys);
        lua_Number sum = 0;
        for (const std::string& key : keys) {
            lua_pushlstring(L, key.data(), key.size());
            lua_gettable(L, 1);
            sum += lua_tonumber(L, -1);
            lua_pop(L, 1);
        }
        benchmark::DoNotOptimize(sum);
        lua_settop(L, 0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count * 2);
}
BENCHMARK(BM_TableStringKeys)->Arg(100)->Arg(10000);

// A small Lua function called from C through lua_pcall, the function kept in the registry.
void BM_PcallLuaFunction(benchmark::State& state) {
    BenchState bench;
    lua_State* L = bench.get();
    const char* const source = "return function(a, b) if a > b then return a - b end return a + b end";
    if (luaL_loadbuffer(L, source, std::char_traits<char>::length(source), "=bench") != 0 ||
        lua_pcall(L, 0, 1, 0) != 0) {
        state.SkipWithError("the benchmark function did not compile");
        return;
    }
    const int function = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_Number sum = 0;
    for (auto _ : state) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, function);
        lua_pushnumber(L, 3);
        lua_pushnumber(L, sum);
        if (lua_pcall(L, 2, 1, 0) != 0) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
        sum = lua_tonumber(L, -1);
        lua_pop(L, 1);
    }
    benchmark::DoNotOptimize(sum);
    luaL_unref(L, LUA_REGISTRYINDEX, function);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PcallLuaFunction);

// The three shapes of saved state that make one function hold more constants, or one
// constructor more list items, than an instruction's operand names: N assignments
// `name_i = i.5`, a list of N distinct strings, N fields `["key_i"] = i`.
enum class SavedStateShape { Globals, List, Fields };

std::string MakeSavedState(SavedStateShape shape, int count) {
    std::string text = shape == SavedStateShape::Globals ? "" : "return {\n";
    char line[64];
    for (int i = 1; i <= count; ++i) {
        switch (shape) {
        case SavedStateShape::Globals:
            std::snprintf(line, sizeof line, "name_%d = %d.5\n", i, i);
            break;
        case SavedStateShape::List:
            std::snprintf(line, sizeof line, "\"item_%d\",\n", i);
            break;
        case SavedStateShape::Fields:
            std::snprintf(line, sizeof line, "[\"key_%d\"] = %d,\n", i, i);
            break;
        }
        text += line;
    }
    if (shape != SavedStateShape::Globals) text += "}\n";
    return text;
}

// The entry the last line made, as the chunk left it: the global, or the table's field.
bool LastEntryIsRight(lua_State* L, SavedStateShape shape, int count) {
    const std::string index = std::to_string(count);
    switch (shape) {
    case SavedStateShape::Globals:
        lua_pushstring(L, ("name_" + index).c_str());
        lua_gettable(L, LUA_GLOBALSINDEX);
        return lua_tonumber(L, -1) == count + 0.5;
    case SavedStateShape::List:
        lua_rawgeti(L, -1, count);
        return lua_isstring(L, -1) && "item_" + index == lua_tostring(L, -1);
    case SavedStateShape::Fields:
        lua_pushstring(L, ("key_" + index).c_str());
        lua_rawget(L, -2);
        return lua_tonumber(L, -1) == count;
    }
    return false;
}

// Compiling and running one chunk of saved state; the check of its last entry is not timed.
void BM_CompileSavedState(benchmark::State& state) {
    const SavedStateShape shape = static_cast<SavedStateShape>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    const std::string chunk = MakeSavedState(shape, count);
    for (auto _ : state) {
        state.PauseTiming();
        BenchState bench;
        lua_State* L = bench.get();
        state.ResumeTiming();
        if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=saved") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
        state.PauseTiming();
        if (!LastEntryIsRight(L, shape, count)) {
            state.SkipWithError("the last entry did not come back");
            break;
        }
        lua_settop(L, 0);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_CompileSavedState)
    ->ArgNames({"shape", "entries"})
    ->ArgsProduct({{0, 1, 2}, {100000, 1000000}})
    ->Unit(benchmark::kMillisecond);

} // namespace
