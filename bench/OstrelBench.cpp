// OstrelBench.cpp: benchmarks of the configuration library's common operations.
//
// Constructing and destroying an Ostrel, running a short configuration text with
// RunString, reading and writing a number by name with GetNumber and SetNumber, and a
// loop with and without an instruction budget. The bytes that one Ostrel holds are
// reported as a counter. Built only when the library's
// header is part of the tree; the interpreter alone is measured in InterpreterBench.cpp.
#if __has_include("Ostrel/Ostrel.h")

#include <benchmark/benchmark.h>

#include <string>

#include "BenchMemory.h"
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

} // namespace

#endif
