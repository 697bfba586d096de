/*
** LuaMemory.h: the interpreter's only allocator.
**
** Every block goes through the process-wide realloc/free hooks (LuaHooks.h)
** and is counted in the state's byte total, which drives the collector.
** Failures raise the memory error inside a state and return null while a
** state is being created.
*/
#ifndef OSTREL_LUAMEMORY_H
#define OSTREL_LUAMEMORY_H

#include <cstddef>

#include "Lua/lua.h"

/*
** Resize block from oldSize to newSize bytes (newSize 0 frees). L may be
** null while a state is being created: then failure returns null instead
** of raising. Raises "memory allocation error: block too big" for sizes of
** LuaLimit::MaxBlockSize or more, and the memory error (LUA_ERRMEM,
** "not enough memory") when the hook returns null.
*/
void* MemoryRealloc(lua_State* L, void* block, std::size_t oldSize, std::size_t newSize);

/*
** Like MemoryRealloc, but a null from the hook is returned instead of
** raised (the byte count still follows). For optional work, such as the
** collector shrinking a table, that must not fail the operation around it.
*/
void* MemoryTryRealloc(lua_State* L, void* block, std::size_t oldSize, std::size_t newSize);

inline void* MemoryAlloc(lua_State* L, std::size_t size) { return MemoryRealloc(L, nullptr, 0, size); }
inline void MemoryFree(lua_State* L, void* block, std::size_t size) { MemoryRealloc(L, block, size, 0); }

template <typename T>
T* MemoryNewArray(lua_State* L, std::size_t n) {
    return static_cast<T*>(MemoryRealloc(L, nullptr, 0, n * sizeof(T)));
}
template <typename T>
void MemoryFreeArray(lua_State* L, T* block, std::size_t n) {
    MemoryRealloc(L, block, n * sizeof(T), 0);
}
template <typename T>
T* MemoryResizeArray(lua_State* L, T* block, std::size_t oldN, std::size_t newN) {
    return static_cast<T*>(MemoryRealloc(L, block, oldN * sizeof(T), newN * sizeof(T)));
}

/*
** Grow a vector that must hold at least one more element than *size:
** doubles it (at least 4), never past limit; at the limit raises a run-time
** error with `whatOverflows' as the message (e.g. "constant table overflow").
** Updates *size and returns the new block.
*/
void* MemoryGrowVector(lua_State* L, void* block, int* size, std::size_t elementSize, int limit,
                       const char* whatOverflows);
template <typename T>
T* MemoryGrow(lua_State* L, T* block, int used, int* size, int limit, const char* whatOverflows) {
    if (used + 1 <= *size) return block;
    return static_cast<T*>(MemoryGrowVector(L, block, size, sizeof(T), limit, whatOverflows));
}

/* the exit hook: never returns */
[[noreturn]] void CallExitHook(int status);

#endif
