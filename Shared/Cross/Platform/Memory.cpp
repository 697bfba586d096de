// Memory.cpp: memory pools, string buffers and module hooks (see Memory.h).
//
// Every block is the runtime's block with a BlockPrefix in front: the owning pool
// and the requested size. The prefix keeps the payload aligned as malloc's is.
// Pool records and the module table are trivially destructible and live in plain
// storage, so that blocks freed during static destruction, in whatever order it
// runs, still find valid accounting. Each pool record has a lock of its own: one
// pool (the interpreter's, for one) may serve states that run on several threads.
#include "Platform/Memory.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "Platform/Diag.h"

struct PoolRecord {
    char name[64];
    PoolKind kind;
    size_t byteLimit;
    PoolStats stats;
    // Requests for new memory so far, and the request number from which injected
    // failures start (0: none); failPersistent keeps refusing after that one.
    uint64_t requests;
    uint64_t failAt;
    bool failPersistent;
    // The pool object is gone but blocks were still live; the record is freed with
    // the last of them.
    bool retired;
    // Guards everything above; taken for every request, release and read of the stats.
    std::mutex lock;
};

// Records must stay usable through static destruction (see the top of the file).
static_assert(std::is_trivially_destructible<std::mutex>::value, "a pool record needs a trivial lock");

namespace {

struct alignas(std::max_align_t) BlockPrefix {
    PoolRecord* pool;
    size_t size;
};

PoolRecord s_stringBuffers = {"StringBuffer", POOL_KIND_GENERAL, 0, PoolStats(), 0, 0, false, false, {}};

inline BlockPrefix* PrefixOf(const void* block) {
    return reinterpret_cast<BlockPrefix*>(const_cast<char*>(static_cast<const char*>(block))) - 1;
}

[[noreturn]] void FatalWrongPool(const PoolRecord* pool, const BlockPrefix* prefix) {
    DiagSetLocation(__FILE__, __LINE__);
    DiagFatal("MEMORY -- block %p of pool '%s' given to pool '%s'", static_cast<const void*>(prefix + 1),
              prefix->pool != nullptr ? prefix->pool->name : "(none)", pool->name);
}

[[noreturn]] void FatalNoPool() {
    DiagSetLocation(__FILE__, __LINE__);
    DiagFatal("MEMORY -- null pool handle");
}

void* Reallocate(PoolRecord* pool, void* block, size_t size) {
    std::lock_guard<std::mutex> guard(pool->lock);
    BlockPrefix* oldPrefix = nullptr;
    size_t oldSize = 0;
    if (block != nullptr) {
        oldPrefix = PrefixOf(block);
        if (oldPrefix->pool != pool) {
            FatalWrongPool(pool, oldPrefix);
        }
        oldSize = oldPrefix->size;
    }
    PoolStats& stats = pool->stats;
    if (block == nullptr || size > oldSize) {
        uint64_t request = ++pool->requests;
        if (pool->failAt != 0 && (request == pool->failAt || (pool->failPersistent && request > pool->failAt))) {
            ++stats.failures;
            return nullptr;
        }
    }
    if (pool->byteLimit != 0 && size > oldSize && stats.liveBytes - oldSize + size > pool->byteLimit) {
        ++stats.failures;
        return nullptr;
    }
    void* raw = std::realloc(oldPrefix, sizeof(BlockPrefix) + size);
    if (raw == nullptr) {
        ++stats.failures;
        return nullptr;
    }
    BlockPrefix* prefix = static_cast<BlockPrefix*>(raw);
    prefix->pool = pool;
    prefix->size = size;
    stats.liveBytes = stats.liveBytes - oldSize + size;
    if (oldPrefix != nullptr) {
        ++stats.reallocations;
    } else {
        ++stats.allocations;
        ++stats.liveBlocks;
    }
    if (stats.liveBytes > stats.peakBytes) {
        stats.peakBytes = stats.liveBytes;
    }
    return prefix + 1;
}

// Gives a block back; true when it was the last live block of a retired pool, whose
// record the caller then deletes (outside the lock).
bool Release(PoolRecord* pool, void* block) {
    std::lock_guard<std::mutex> guard(pool->lock);
    BlockPrefix* prefix = PrefixOf(block);
    if (prefix->pool != pool) {
        FatalWrongPool(pool, prefix);
    }
    PoolStats& stats = pool->stats;
    stats.liveBytes -= prefix->size;
    --stats.liveBlocks;
    ++stats.frees;
    std::free(prefix);
    return pool->retired && stats.liveBlocks == 0;
}

// The live pool objects, for Find, in the order of their creation; plain storage
// like the records. A process has few pools.
const unsigned MAX_POOLS = 256;
MemoryPool* s_livePools[MAX_POOLS];
std::mutex s_livePoolsLock;

} // namespace

MemoryPool::MemoryPool(const char* name, PoolKind kind, unsigned size)
    : handle(new PoolRecord{{0}, kind, size, PoolStats(), 0, 0, false, false, {}}) {
    if (name != nullptr) {
        std::strncpy(handle->name, name, sizeof handle->name - 1);
    }
    std::lock_guard<std::mutex> guard(s_livePoolsLock);
    for (MemoryPool*& entry : s_livePools) {
        if (entry == nullptr) {
            entry = this;
            break; // past the table's end a pool works but cannot be found by name
        }
    }
}

MemoryPool* MemoryPool::Find(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(s_livePoolsLock);
    for (MemoryPool* entry : s_livePools) {
        if (entry != nullptr && std::strcmp(entry->handle->name, name) == 0) {
            return entry;
        }
    }
    return nullptr;
}

MemoryPool::~MemoryPool() {
    {
        std::lock_guard<std::mutex> guard(s_livePoolsLock);
        // Later pools move up, so that the table keeps the order of creation.
        auto end = std::remove(std::begin(s_livePools), std::end(s_livePools), this);
        std::fill(end, std::end(s_livePools), nullptr);
    }
    bool unused;
    {
        std::lock_guard<std::mutex> guard(handle->lock);
        unused = handle->stats.liveBlocks == 0;
        handle->retired = !unused;
    }
    if (unused) {
        delete handle;
    }
}

const char* MemoryPool::GetName() const {
    return handle->name;
}

PoolKind MemoryPool::GetKind() const {
    return handle->kind;
}

PoolStats MemoryPool::GetStats() const {
    std::lock_guard<std::mutex> guard(handle->lock);
    return handle->stats;
}

void MemoryPool::ResetCounters() {
    std::lock_guard<std::mutex> guard(handle->lock);
    PoolStats& stats = handle->stats;
    stats.allocations = 0;
    stats.reallocations = 0;
    stats.frees = 0;
    stats.failures = 0;
    stats.peakBytes = stats.liveBytes;
}

void MemoryPool::SetByteLimit(size_t limit) {
    std::lock_guard<std::mutex> guard(handle->lock);
    handle->byteLimit = limit;
}

size_t MemoryPool::GetByteLimit() const {
    std::lock_guard<std::mutex> guard(handle->lock);
    return handle->byteLimit;
}

void MemoryPool::FailRequest(uint64_t nth, bool persistent) {
    std::lock_guard<std::mutex> guard(handle->lock);
    handle->failAt = nth == 0 ? 0 : handle->requests + nth;
    handle->failPersistent = nth != 0 && persistent;
}

uint64_t MemoryPool::GetRequestCount() const {
    std::lock_guard<std::mutex> guard(handle->lock);
    return handle->requests;
}

void* PoolRealloc(PoolHandle pool, void* block, unsigned size) {
    if (pool == nullptr) {
        FatalNoPool();
    }
    return Reallocate(pool, block, size);
}

void PoolFree(PoolHandle pool, void* block) {
    if (pool == nullptr) {
        FatalNoPool();
    }
    if (block == nullptr) {
        DiagSetLocation(__FILE__, __LINE__);
        DiagFatal("MEMORY -- null block freed into pool '%s'", pool->name);
    }
    if (Release(pool, block)) {
        delete pool;
    }
}

PoolHandle PoolOfBlock(const void* block) {
    return block != nullptr ? PrefixOf(block)->pool : nullptr;
}

void* StringBufferAlloc(unsigned count, unsigned elementSize) {
    size_t bytes = static_cast<size_t>(count) * elementSize;
    if (elementSize != 0 && bytes / elementSize != count) {
        std::lock_guard<std::mutex> guard(s_stringBuffers.lock);
        ++s_stringBuffers.stats.failures;
        return nullptr;
    }
    return Reallocate(&s_stringBuffers, nullptr, bytes);
}

void StringBufferFree(void* buffer) {
    if (buffer != nullptr) {
        Release(&s_stringBuffers, buffer);
    }
}

PoolStats StringBufferGetStats() {
    std::lock_guard<std::mutex> guard(s_stringBuffers.lock);
    return s_stringBuffers.stats;
}

// ---- modules -------------------------------------------------------------------

namespace {

struct ModuleEntry {
    ModuleHandle module;
    unsigned hooks;
};

// A process has few modules that use this service; a fixed table needs no
// allocation and outlives every static object.
const unsigned MAX_MODULES = 64;
ModuleEntry s_modules[MAX_MODULES];

ModuleEntry* FindModule(ModuleHandle module) {
    for (ModuleEntry& entry : s_modules) {
        if (entry.hooks != 0 && entry.module == module) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

ModuleHandle ModuleOfAddress(const void* address) {
    Dl_info info;
    if (address == nullptr || dladdr(address, &info) == 0) {
        return nullptr;
    }
    return info.dli_fbase;
}

ModuleAllocHooks::ModuleAllocHooks(ModuleHandle module) : m_module(module) {
    Dl_info info;
    if (module != nullptr && dladdr(module, &info) != 0 && info.dli_fname != nullptr) {
        m_modulePath = info.dli_fname;
    }
    if (ModuleEntry* entry = FindModule(module)) {
        ++entry->hooks;
        return;
    }
    for (ModuleEntry& entry : s_modules) {
        if (entry.hooks == 0) {
            entry.module = module;
            entry.hooks = 1;
            return;
        }
    }
    DiagSetLocation(__FILE__, __LINE__);
    DiagFatal("MEMORY -- more than %u modules", MAX_MODULES);
}

ModuleAllocHooks::~ModuleAllocHooks() {
    if (ModuleEntry* entry = FindModule(m_module)) {
        --entry->hooks;
    }
}

bool ModuleAllocHooks::IsModuleRegistered(ModuleHandle module) {
    return FindModule(module) != nullptr;
}

unsigned ModuleAllocHooks::GetRegisteredCount() {
    return static_cast<unsigned>(std::count_if(std::begin(s_modules), std::end(s_modules),
                                               [](const ModuleEntry& entry) { return entry.hooks != 0; }));
}
