// Memory.h: the memory service, named pools, string buffers and module hooks.
//
// A MemoryPool is a named source of blocks with exact accounting: live bytes, live
// blocks, and the counts of allocations, reallocations and frees. Small blocks come
// from size classes of the pool's own, in chunks that name their pool; larger ones
// from the C runtime, with a small header that holds their size and pool. Either way
// the counts are exact and a block given back to the wrong pool is caught. A pool may
// have a byte limit: a request that would take its live bytes past the limit fails
// (PoolRealloc returns null) and is counted.
//
// String buffers are the storage of the library's string types: the same kind of
// block, accounted in one process-wide record of their own.
//
// ModuleAllocHooks records, for as long as it lives, that a module (a shared
// library or the program) uses this service; it redirects nothing.
//
// Pools and string buffers may be used from several threads at once: each pool's
// accounting is kept under a lock of its own. The module records are not guarded;
// modules come and go while one thread runs.
#ifndef PLATFORM_MEMORY_H
#define PLATFORM_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "Platform/PlatformApi.h"

// Pool kinds. Kind 0 is a general pool; it is the only kind there is.
typedef unsigned PoolKind;
const PoolKind POOL_KIND_GENERAL = 0;

struct PoolRecord;
// What PoolRealloc and PoolFree work on: the pool's record.
typedef PoolRecord* PoolHandle;

// A snapshot of a pool's accounting.
struct PoolStats {
    size_t liveBytes = 0;       // bytes in blocks not yet freed (requested sizes)
    size_t liveBlocks = 0;      // blocks not yet freed
    size_t peakBytes = 0;       // the highest liveBytes reached
    uint64_t allocations = 0;   // new blocks handed out
    uint64_t reallocations = 0; // existing blocks resized
    uint64_t frees = 0;         // blocks given back
    uint64_t failures = 0;      // requests refused (limit reached or the runtime had none)
};

class PLATFORM_API MemoryPool {
public:
    // The pool's handle, first member by contract: a pointer to the pool object may
    // be read as a pointer to its handle.
    PoolHandle handle;

    // size is the pool's byte limit; 0 means no limit. The name is copied (up to 63
    // bytes).
    MemoryPool(const char* name, PoolKind kind, unsigned size);
    // Blocks still live are not freed: they may belong to objects that static
    // destruction reaches later. The pool's record then stays behind until the last
    // of them is given back, so the handle stays usable for PoolFree and PoolRealloc.
    ~MemoryPool();
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    operator PoolHandle() const { return handle; }
    PoolHandle GetHandle() const { return handle; }

    // The live pool of that name (the first created, when several share it), or null.
    // Lets a program reach a pool that a library made, such as the interpreter's
    // "Lua", to limit or watch it.
    static MemoryPool* Find(const char* name);

    const char* GetName() const;
    PoolKind GetKind() const;
    PoolStats GetStats() const;
    // Counters back to zero except what is live (live bytes and blocks, and peak = live).
    void ResetCounters();
    // 0 removes the limit. Lowering it below the live bytes frees nothing; it only
    // refuses growth from then on.
    void SetByteLimit(size_t limit);
    size_t GetByteLimit() const;

    // Failure injection, for tests of what runs out of memory. Counting from the next
    // request, the nth request for new memory (an allocation, or a reallocation that
    // grows a block) is refused as if the limit had been reached; with persistent,
    // every such request after it is refused too. nth 0 switches injection off.
    // Shrinking reallocations and frees are never refused.
    void FailRequest(uint64_t nth, bool persistent = false);
    // Requests for new memory made since the pool was created (refused ones included);
    // ResetCounters leaves it alone.
    uint64_t GetRequestCount() const;
};

// Resizes block (null: allocates) to size bytes in pool; contents are kept up to the
// smaller size. Returns null, leaving block untouched, when the pool's limit or the
// runtime refuses. A size of 0 gives a valid block of no bytes. A block is aligned to
// 8 bytes, and to alignof(std::max_align_t) when its size is a multiple of that: as
// much as any object of its size can need.
PLATFORM_API void* PoolRealloc(PoolHandle pool, void* block, unsigned size);
// Gives block (never null) back to pool. A block of another pool is fatal.
PLATFORM_API void PoolFree(PoolHandle pool, void* block);
// The pool that block was allocated from (null for a null block). Blocks only.
PLATFORM_API PoolHandle PoolOfBlock(const void* block);

// count elements of elementSize bytes each (1 narrow, 2 wide). Null when the
// product overflows or memory is exhausted.
PLATFORM_API void* StringBufferAlloc(unsigned count, unsigned elementSize);
// Releases a buffer from StringBufferAlloc; null is ignored.
PLATFORM_API void StringBufferFree(void* buffer);
PLATFORM_API PoolStats StringBufferGetStats();

// A module of the process: the base address at which the dynamic loader mapped it.
typedef const void* ModuleHandle;

// The module whose image contains address, or null when no module does.
PLATFORM_API ModuleHandle ModuleOfAddress(const void* address);

class PLATFORM_API ModuleAllocHooks {
public:
    explicit ModuleAllocHooks(ModuleHandle module);
    ~ModuleAllocHooks();
    ModuleAllocHooks(const ModuleAllocHooks&) = delete;
    ModuleAllocHooks& operator=(const ModuleAllocHooks&) = delete;

    ModuleHandle GetModule() const { return m_module; }
    // The module's file as the dynamic loader reports it (empty when unknown).
    const char* GetModulePath() const { return m_modulePath.c_str(); }

    // Whether some live ModuleAllocHooks was constructed for module.
    static bool IsModuleRegistered(ModuleHandle module);
    static unsigned GetRegisteredCount();

private:
    ModuleHandle m_module;
    std::string m_modulePath;
};

#endif
