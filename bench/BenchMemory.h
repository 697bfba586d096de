// BenchMemory.h: the allocator under every benchmark, and the state they share.
//
// All interpreter memory of the benchmark program goes through counting allocation
// hooks (a size header in front of each block, then the C runtime's realloc and free),
// so that the memory figures are exact and every benchmark runs on the same allocator.
// The configuration library installs its own hooks at its first construction, which
// would then meet blocks it did not allocate; Install therefore lets that happen first
// (when the library is part of the build) and installs the counting hooks after it.
// Every benchmark calls Install (BenchState does) before it opens a state.
//
// Not thread-safe: the benchmarks run on one thread.
#ifndef OSTREL_BENCH_BENCHMEMORY_H
#define OSTREL_BENCH_BENCHMEMORY_H

#include <cstddef>

#include "Lua/lua.h"

namespace BenchMemory {

void Install();
std::size_t LiveBytes();
std::size_t LiveBlocks();

// Runs a full collection, so that the live figures hold only what is reachable.
void CollectAll(lua_State* L);

} // namespace BenchMemory

// Opens the base (with coroutine), table, io (with os), string, math and debug libraries,
// dropping what each opener leaves on the stack.
void OpenStandardLibraries(lua_State* L);

// An interpreter state for the length of one benchmark, with or without the standard
// libraries.
class BenchState {
public:
    explicit BenchState(bool withLibraries = true);
    ~BenchState();
    BenchState(const BenchState&) = delete;
    BenchState& operator=(const BenchState&) = delete;

    lua_State* get() const { return m_state; }

private:
    lua_State* m_state;
};

#endif
