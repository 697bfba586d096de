/*
** LuaMemory.cpp: the process-wide allocation and exit hooks, and the one
** allocator of the interpreter built on them.
**
** Every block of every state passes through MemoryRealloc, which keeps the
** state's byte count exact so that the collector's threshold means what it
** says. This file does not decide when to collect (LuaGC) and does not
** unwind errors itself (LuaCall's ThrowError does).
*/
#include "Lua/LuaMemory.h"

#include <cstdlib>

#include "Lua/LuaCall.h"
#include "Lua/LuaDebug.h"
#include "Lua/LuaHooks.h"
#include "Lua/LuaLimits.h"
#include "Lua/LuaState.h"

namespace {

void* RuntimeRealloc(void* block, std::size_t size) {
    return std::realloc(block, size);
}
void RuntimeFree(void* block) {
    std::free(block);
}
void RuntimeExit(int status) {
    std::exit(status);
}

/* the slots are never null: the setters refuse null hooks */
lua_ReallocHook g_reallocHook = RuntimeRealloc;
lua_FreeHook g_freeHook = RuntimeFree;
lua_ExitHook g_exitHook = RuntimeExit;

/* smallest vector MemoryGrowVector hands out */
constexpr int kMinimumVectorSize = 4;

} // namespace

void lua_setallochooks(lua_ReallocHook reallocHook, lua_FreeHook freeHook) {
    /* the pair is replaced together or not at all: mixing allocators would
       hand blocks of one to the other */
    if (reallocHook == nullptr || freeHook == nullptr)
        return;
    g_reallocHook = reallocHook;
    g_freeHook = freeHook;
}

void lua_setexithook(lua_ExitHook exitHook) {
    if (exitHook != nullptr)
        g_exitHook = exitHook;
}

void* MemoryRealloc(lua_State* L, void* block, std::size_t oldSize, std::size_t newSize) {
    if (newSize == 0) {
        if (block == nullptr)
            return nullptr;
        g_freeHook(block);
        if (L != nullptr)
            G(L)->totalBytes -= oldSize;
        return nullptr;
    }
    if (newSize >= LuaLimit::MaxBlockSize) {
        if (L == nullptr)
            return nullptr; /* no state to raise the error in */
        RunError(L, "memory allocation error: block too big");
    }
    void* result = g_reallocHook(block, newSize);
    if (result == nullptr) {
        if (L == nullptr)
            return nullptr; /* the state is still being created */
        ThrowError(L, LUA_ERRMEM);
    }
    if (L != nullptr)
        G(L)->totalBytes = G(L)->totalBytes - oldSize + newSize;
    return result;
}

void* MemoryTryRealloc(lua_State* L, void* block, std::size_t oldSize, std::size_t newSize) {
    if (newSize == 0 || newSize >= LuaLimit::MaxBlockSize)
        return MemoryRealloc(L, block, oldSize, newSize);
    void* result = g_reallocHook(block, newSize);
    if (result != nullptr && L != nullptr)
        G(L)->totalBytes = G(L)->totalBytes - oldSize + newSize;
    return result;
}

void* MemoryGrowVector(lua_State* L, void* block, int* size, std::size_t elementSize, int limit,
                       const char* whatOverflows) {
    int newSize;
    if (*size >= limit)
        RunError(L, "%s", whatOverflows);
    if (*size > limit / 2)
        newSize = limit; /* doubling would pass the limit: take what is left */
    else
        newSize = *size * 2 < kMinimumVectorSize ? kMinimumVectorSize : *size * 2;
    if (newSize > limit)
        newSize = limit;
    void* result = MemoryRealloc(L, block, static_cast<std::size_t>(*size) * elementSize,
                                 static_cast<std::size_t>(newSize) * elementSize);
    *size = newSize; /* only once the block really has the new size */
    return result;
}

void CallExitHook(int status) {
    g_exitHook(status);
    /* a host hook that returns anyway must not let the interpreter go on
       with a state whose error was never caught */
    std::abort();
}
