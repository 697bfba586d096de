// BenchMemory.cpp: counting allocation hooks and the shared state of the benchmarks.
//
// See BenchMemory.h. The counts cover what the interpreter asks for; the headers added
// here and the C runtime's own overhead are not counted.
#include "BenchMemory.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Lua/LuaHooks.h"
#include "Lua/lualib.h"

#if __has_include("Ostrel/Ostrel.h")
#include "Ostrel/Ostrel.h"
#define OSTREL_BENCH_WITH_LIBRARY 1
#else
#define OSTREL_BENCH_WITH_LIBRARY 0
#endif

namespace {

// A header as large as the strictest alignment keeps the blocks aligned for any type.
constexpr std::size_t kHeaderSize = alignof(std::max_align_t);
static_assert(kHeaderSize >= sizeof(std::size_t), "the header holds the block size");

std::size_t g_liveBytes = 0;
std::size_t g_liveBlocks = 0;

void* CountingRealloc(void* block, std::size_t size) {
    if (size > static_cast<std::size_t>(-1) - kHeaderSize) {
        return nullptr;
    }
    std::size_t oldSize = 0;
    void* oldBase = nullptr;
    if (block != nullptr) {
        oldBase = static_cast<char*>(block) - kHeaderSize;
        std::memcpy(&oldSize, oldBase, sizeof oldSize);
    }
    void* base = std::realloc(oldBase, size + kHeaderSize);
    if (base == nullptr) {
        return nullptr;
    }
    std::memcpy(base, &size, sizeof size);
    g_liveBytes = g_liveBytes - oldSize + size;
    if (block == nullptr) {
        ++g_liveBlocks;
    }
    return static_cast<char*>(base) + kHeaderSize;
}

void CountingFree(void* block) {
    void* base = static_cast<char*>(block) - kHeaderSize;
    std::size_t size = 0;
    std::memcpy(&size, base, sizeof size);
    g_liveBytes -= size;
    --g_liveBlocks;
    std::free(base);
}

} // namespace

namespace BenchMemory {

void Install() {
    static bool installed = false;
    if (installed) {
        return;
    }
#if OSTREL_BENCH_WITH_LIBRARY
    {
        Ostrel firstConstruction("bench");
    }
#endif
    lua_setallochooks(CountingRealloc, CountingFree);
    installed = true;
}

std::size_t LiveBytes() { return g_liveBytes; }
std::size_t LiveBlocks() { return g_liveBlocks; }

void CollectAll(lua_State* L) { lua_setgcthreshold(L, 0); }

} // namespace BenchMemory

void OpenStandardLibraries(lua_State* L) {
    const lua_CFunction openers[] = {luaopen_base, luaopen_table, luaopen_io,
                                     luaopen_string, luaopen_math, luaopen_debug};
    for (lua_CFunction open : openers) {
        open(L);
        lua_settop(L, 0);
    }
}

BenchState::BenchState(bool withLibraries) {
    BenchMemory::Install();
    m_state = lua_open();
    if (m_state == nullptr) {
        throw std::bad_alloc();
    }
    if (withLibraries) {
        OpenStandardLibraries(m_state);
    }
}

BenchState::~BenchState() { lua_close(m_state); }
