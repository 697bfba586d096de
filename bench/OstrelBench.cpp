// OstrelBench.cpp: benchmarks of the configuration library's common operations.
//
// Constructing and destroying an Ostrel, running a short configuration text with
// RunString, reading and writing a number by name with GetNumber and SetNumber, a
// loop with and without an instruction budget, and the attribute loader's deep copy
// (luax_tableclone) of a unit-shaped table. The bytes that one Ostrel holds are
// reported as a counter. Built only when the library's
// header is part of the tree; the interpreter alone is measured in InterpreterBench.cpp.
#if __has_include("Ostrel/Ostrel.h")

#include <benchmark/benchmark.h>

#include <string>

#include "BenchMemory.h"
#include "Lua/lauxlib.h"
#include "Ostrel/LuaExtension.h"
#include "Ostrel/Ostrel.h"

namespace {

const char* const kConfigurationText = "unit = { name = \"scout\", cost = 80, health = 120, flying = false,\n"
                                       "  weapons = { { name = \"rifle\", damage = 12 } } }\n"
                                       "speed = unit.health / 40\n";

void BM_OstrelConstructDestroy(benchmark::State& state) {
    BenchMemory::Install();
    {
        const std::size_t before = BenchMemory::LiveBytes();
        Ostrel measured("bench");
        measured.DoGarbageCollectionNow();
        state.counters["bytes_per_ostrel"] = static_cast<double>(BenchMemory::LiveBytes() - before);
    }
    for (auto _ : state) {
        Ostrel ostrel("bench");
        benchmark::DoNotOptimize(ostrel.GetState());
    }
}
BENCHMARK(BM_OstrelConstructDestroy);

void BM_OstrelRunString(benchmark::State& state) {
    BenchMemory::Install();
    Ostrel ostrel("bench");
    std::string lastError;
    ostrel.SetOnAlert([&lastError](const char* message) { lastError = message; });
    for (auto _ : state) {
        if (!ostrel.RunString(kConfigurationText, false)) {
            state.SkipWithError(lastError.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::char_traits<char>::length(kConfigurationText)));
}
BENCHMARK(BM_OstrelRunString);

void BM_OstrelGetNumber(benchmark::State& state) {
    BenchMemory::Install();
    Ostrel ostrel("bench");
    ostrel.SetNumber("game_speed", 1.5);
    double sum = 0;
    for (auto _ : state) {
        double value = 0;
        if (!ostrel.GetNumber("game_speed", value)) {
            state.SkipWithError("GetNumber found no number");
            break;
        }
        sum += value;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_OstrelGetNumber);

void BM_OstrelSetNumber(benchmark::State& state) {
    BenchMemory::Install();
    Ostrel ostrel("bench");
    double value = 0;
    for (auto _ : state) {
        ostrel.SetNumber("game_speed", value);
        value += 1;
    }
    double stored = 0;
    if (!ostrel.GetNumber("game_speed", stored) || stored != value - 1) {
        state.SkipWithError("SetNumber did not store the last value");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_OstrelSetNumber);

// A loop of some 300000 instructions, without a budget (argument 0) and under one that
// it stays within (argument 1): what counting every instruction costs.
void BM_OstrelInstructionBudget(benchmark::State& state) {
    BenchMemory::Install();
    Ostrel ostrel("bench");
    if (state.range(0) != 0) {
        ostrel.SetInstructionBudget(10000000);
    }
    std::string lastError;
    ostrel.SetOnAlert([&lastError](const char* message) { lastError = message; });
    const char* const loop = "local n = 0 for i = 1, 100000 do n = n + i * 2 end total = n";
    for (auto _ : state) {
        if (!ostrel.RunString(loop, false)) {
            state.SkipWithError(lastError.c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100000);
}
BENCHMARK(BM_OstrelInstructionBudget)->Arg(0)->Arg(1);

// A game-data entry as attribute files build it: 28 tables, 99 entries.
const char* const kUnitText =
    "unit = { name = 'unit_0042', race = 'north', group_size = 3,\n"
    "  cost = { credits = 240, energy = 30, ore = 12, time = 35 },\n"
    "  health = { max = 640, regeneration = 2, armour = { type = 'heavy', value = 12, front = 2, rear = 1 } },\n"
    "  moving = { speed_max = 5, acceleration = 1, rotation_rate = 72 },\n"
    "  sight = { radius = 31, detect_hidden = false },\n"
    "  abilities = { 'ability_3', 'ability_9', 'ability_11' },\n"
    "  ui = { icon = 'icons/units/unit_0042', tooltip = 'Tooltip text', hotkey = 'u' },\n"
    "  flags = { can_swim = true, can_climb = false, is_mounted = false },\n"
    "  weapons = {} }\n"
    "for w = 1, 3 do unit.weapons[w] = { name = 'blade_' .. w, kind = 'blade',\n"
    "  damage = { min = 5 + w, max = 25 + w, bonus = w }, range = { min = 0, max = 20 + w },\n"
    "  accuracy = { short = 70, medium = 50, long = 20 }, reload = { duration = 2, frequency = 3 },\n"
    "  piercing = w == 2, target_types = { 'light', 'heavy' } } end\n";
const int kUnitEntries = 99;

void BM_LuaxTableClone(benchmark::State& state) {
    BenchMemory::Install();
    Ostrel ostrel("bench");
    lua_State* L = ostrel.GetState();
    const int top = lua_gettop(L);
    if (luaL_loadbuffer(L, kUnitText, std::char_traits<char>::length(kUnitText), "=unit") != 0 ||
        lua_pcall(L, 0, 0, 0) != 0) {
        state.SkipWithError("the unit text did not run");
        return;
    }
    lua_pushstring(L, "unit");
    lua_rawget(L, LUA_GLOBALSINDEX);
    const int source = lua_gettop(L);
    for (auto _ : state) {
        lua_newtable(L);
        luax_tableclone(L, source, -1);
        lua_pop(L, 1);
    }
    lua_settop(L, top);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kUnitEntries);
}
BENCHMARK(BM_LuaxTableClone);

} // namespace

#endif
