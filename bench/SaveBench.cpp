// SaveBench.cpp: saving and loading a large state, beside Debian's lua5.1 reading the
// same text.
//
// One state of about 100 MB of saved text (OSTREL_SAVE_BENCH_MB sets another size) is
// built once: many small tables (units with names, numbers, flags and a short list),
// long arrays of numbers (whole and fractional), and long strings (some with quotes,
// backslashes and line feeds). Its values repeat, so that the saved text stays within
// the 2^18 constants per function that lua5.1 compiles.
//
//   BM_SaveLarge        OstrelSave::SaveLua into a stream that keeps nothing; MB/s of
//                       text, and the peak of the C++ heap above its level before the
//                       save (the writer's own memory: it holds no text beyond its buffer)
//   BM_LoadLarge        OstrelSave::LoadLua of that text into a fresh state (compile and
//                       run); MB/s of text
//   BM_Lua51Compile     lua5.1 -e: loadstring of the same text, timed inside lua5.1 with
//                       os.clock; MB/s
//   BM_Lua51CompileRun  the same, loadstring and running the chunk
//
// All four run in one program, one after the other, so that their rates can be compared
// on the same machine at the same time. The lua5.1 ones are skipped when lua5.1 is not
// installed. Run them alone (each iteration moves 100 MB), interleaved, and compare the
// medians (see bench/README.md):
//   build/release/bench/ostrel_bench --benchmark_filter='Large|Lua51' --benchmark_repetitions=7
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#if __has_include("Ostrel/OstrelSave.h")

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BenchMemory.h"
#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"
#include "Ostrel/OstrelSave.h"
#include "Platform/DataStream.h"

namespace {

// A stream that counts what it is given and keeps nothing, noting the heap's peak.
class DiscardStream : public DataStream {
public:
    explicit DiscardStream(std::size_t heapBefore) : m_heapBefore(heapBefore) {}
    unsigned Read(void*, unsigned) override { return 0; }
    unsigned Write(const void*, unsigned count) override {
        m_length += count;
        const std::size_t heap = mallinfo2().uordblks;
        if (heap > m_heapBefore && heap - m_heapBefore > m_peakAbove) {
            m_peakAbove = heap - m_heapBefore;
        }
        return count;
    }
    unsigned GetPos() const override { return m_length; }
    unsigned GetLen() const override { return m_length; }
    std::size_t PeakAbove() const { return m_peakAbove; }

private:
    unsigned m_length = 0;
    std::size_t m_heapBefore;
    std::size_t m_peakAbove = 0;
};

std::size_t TargetBytes() {
    const char* setting = std::getenv("OSTREL_SAVE_BENCH_MB");
    const long megabytes = setting != nullptr ? std::atol(setting) : 100;
    return static_cast<std::size_t>(megabytes > 0 ? megabytes : 100) << 20;
}

void SetField(lua_State* L, const char* name, double value) {
    lua_pushstring(L, name);
    lua_pushnumber(L, value);
    lua_rawset(L, -3);
}

// Fills the globals of config with about target bytes of saved text.
void BuildLargeState(Ostrel& config, std::size_t target) {
    lua_State* L = config.GetState();
    const std::size_t parts = target / 3;

    // Units: about 110 bytes of text each, in groups of 50000 (lists of more than 2^18
    // items do not compile yet).
    lua_pushstring(L, "units");
    lua_newtable(L);
    const int unitCount = static_cast<int>(parts / 110);
    const int groupSize = 50000;
    for (int i = 1; i <= unitCount; ++i) {
        if (i % groupSize == 1) {
            if (i > 1) {
                lua_rawseti(L, -2, i / groupSize);
            }
            lua_newtable(L);
        }
        lua_newtable(L);
        char name[32];
        std::snprintf(name, sizeof name, "unit%d", i % 5000);
        lua_pushstring(L, "name");
        lua_pushstring(L, name);
        lua_rawset(L, -3);
        SetField(L, "cost", i % 400);
        SetField(L, "health", (i % 997) * 0.25);
        lua_pushstring(L, "flying");
        lua_pushboolean(L, i % 3 == 0);
        lua_rawset(L, -3);
        lua_pushstring(L, "tags");
        lua_newtable(L);
        for (int tag = 1; tag <= 3; ++tag) {
            lua_pushnumber(L, tag);
            lua_pushstring(L, tag == 1 ? "ground" : tag == 2 ? "light" : "scout");
            lua_rawset(L, -3);
        }
        lua_rawset(L, -3);
        lua_rawseti(L, -2, (i - 1) % groupSize + 1);
    }
    lua_rawseti(L, -2, (unitCount - 1) / groupSize + 1);
    lua_settable(L, LUA_GLOBALSINDEX);

    // Long arrays: about 8 bytes of text per number.
    lua_pushstring(L, "arrays");
    lua_newtable(L);
    const int arrayLength = 50000;
    const int arrayCount = static_cast<int>(parts / (8 * arrayLength)) + 1;
    for (int a = 1; a <= arrayCount; ++a) {
        lua_newtable(L);
        for (int i = 1; i <= arrayLength; ++i) {
            lua_pushnumber(L, i % 2 == 0 ? (i % 20000) : (i % 8000) / 8.0);
            lua_rawseti(L, -2, i);
        }
        lua_rawseti(L, -2, a);
    }
    lua_settable(L, LUA_GLOBALSINDEX);

    // Long strings: 4 KB each.
    lua_pushstring(L, "texts");
    lua_newtable(L);
    const int textCount = static_cast<int>(parts / 4096) + 1;
    std::string text;
    for (int t = 1; t <= textCount; ++t) {
        text.assign(4096, 'x');
        for (std::size_t at = static_cast<std::size_t>(t % 64); at < text.size(); at += 61) {
            text[at] = static_cast<char>('a' + (at + static_cast<std::size_t>(t)) % 26);
        }
        if (t % 4 == 0) {
            text[100] = '"';
            text[200] = '\\';
        }
        if (t % 8 == 0) {
            text[300] = '\n';
        }
        lua_pushlstring(L, text.data(), text.size());
        lua_rawseti(L, -2, t);
    }
    lua_settable(L, LUA_GLOBALSINDEX);
}

// The state and its saved text, made once for all four benchmarks.
struct LargeState {
    std::unique_ptr<Ostrel> config;
    std::string text;
    bool ok = false;
};

LargeState& Large() {
    static LargeState large;
    if (!large.config) {
        BenchMemory::Install();
        large.config.reset(new Ostrel("large"));
        BuildLargeState(*large.config, TargetBytes());
        MemoryStream stream;
        stream.Open(static_cast<unsigned>(TargetBytes() + (TargetBytes() >> 2)), STREAM_MODE_WRITE);
        large.ok = OstrelSave::SaveLua(*large.config, false, false, stream);
        large.text.assign(stream.GetBuffer(), stream.GetLen());
    }
    return large;
}

void BM_SaveLarge(benchmark::State& state) {
    LargeState& large = Large();
    if (!large.ok) {
        state.SkipWithError("the large state did not save");
        return;
    }
    std::size_t peak = 0;
    for (auto _ : state) {
        malloc_trim(0);
        DiscardStream stream(mallinfo2().uordblks);
        if (!OstrelSave::SaveLua(*large.config, false, false, stream)) {
            state.SkipWithError("save failed");
            break;
        }
        peak = std::max(peak, stream.PeakAbove());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(large.text.size()));
    state.counters["text_MB"] = static_cast<double>(large.text.size()) / (1 << 20);
    state.counters["peak_heap_KB"] = static_cast<double>(peak) / 1024;
}
BENCHMARK(BM_SaveLarge)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LoadLarge(benchmark::State& state) {
    LargeState& large = Large();
    MemoryStream stream;
    stream.Open(0, STREAM_MODE_READWRITE);
    stream.Write(large.text.data(), static_cast<unsigned>(large.text.size()));
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Ostrel> fresh(new Ostrel("fresh"));
        std::string alert;
        fresh->SetOnAlert([&alert](const char* message) { alert = message; });
        fresh->SetOnPrint([&alert](const char* message) { alert += message; });
        stream.SetPos(0);
        state.ResumeTiming();
        const bool loaded = OstrelSave::LoadLua(*fresh, stream);
        state.PauseTiming();
        if (!loaded) {
            state.SkipWithError(("load failed: " + alert).c_str());
            break;
        }
        fresh.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(large.text.size()));
}
BENCHMARK(BM_LoadLarge)->Unit(benchmark::kMillisecond)->Iterations(2);

// Runs lua5.1 over the saved text once; false when it could not run. Times in seconds.
bool RunLua51(const std::string& path, double& compileSeconds, double& runSeconds) {
    const std::string command =
        "lua5.1 -e \"local f = assert(io.open('" + path +
        "', 'rb')) local text = f:read('*a') f:close() "
        "local start = os.clock() local chunk = assert(loadstring(text, 'saved')) local compiled = "
        "os.clock() "
        "chunk() local ran = os.clock() io.write(compiled - start, ' ', ran - compiled)\" 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    const int read = std::fscanf(pipe, "%lf %lf", &compileSeconds, &runSeconds);
    return pclose(pipe) == 0 && read == 2;
}

void Lua51Benchmark(benchmark::State& state, bool withRun) {
    LargeState& large = Large();
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "ostrel-save-bench.lua";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(large.text.data(), static_cast<std::streamsize>(large.text.size()));
    }
    for (auto _ : state) {
        double compile = 0, run = 0;
        if (!RunLua51(path.string(), compile, run)) {
            state.SkipWithError("lua5.1 is not installed or did not read the text");
            break;
        }
        state.SetIterationTime(withRun ? compile + run : compile);
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(large.text.size()));
}

void BM_Lua51Compile(benchmark::State& state) {
    Lua51Benchmark(state, false);
}
void BM_Lua51CompileRun(benchmark::State& state) {
    Lua51Benchmark(state, true);
}
BENCHMARK(BM_Lua51Compile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_Lua51CompileRun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

} // namespace

#endif
