// Memory.cpp: memory pools, string buffers and module hooks (see Memory.h).
//
// A pool hands out two kinds of block.
//
// Small blocks (up to kLargestSmallBlock bytes) come from size classes. For each
// class a pool keeps chunks of kChunkBytes that hold slots of that one size; the
// header near the start of a chunk, found by masking a block's address, names the
// owning pool and the class and keeps the chunk's free slots. Headers sit at one of
// kHeaderColors cache-line offsets, chosen by the chunk's address: at one offset
// every header would map to the same few cache sets, and freeing blocks spread over
// many chunks (a collection) would miss on nearly every header. Chunks are carved from
// one range of address space reserved at the first small allocation, so telling a
// small block from a large one is a single range test. A chunk whose last block is
// given back returns to the range, where a few stay ready and the others give their
// pages back to the system. The requested size of every slot is kept as one byte per
// slot in the chunk header (the slot's size minus the request; for large differences
// the request itself sits in the slot's unused tail), so the accounting stays exact
// without a header on every block.
//
// Large blocks, and every block when no range could be reserved or the range is full,
// are the runtime's blocks with a BlockPrefix in front: the owning pool and the
// requested size. The prefix keeps the payload aligned as malloc's is.
//
// Builds with AddressSanitizer use runtime blocks only, so that the sanitizer watches
// every block on its own (chunks would hide overruns from one slot into the next).
//
// Pool records, chunks and the range are trivially destructible and live in plain
// storage, so that blocks freed during static destruction, in whatever order it runs,
// still find valid accounting.
//
// Threads: each pool record has a lock of its own, taken for every request and
// release and for reads of its accounting: one pool (the interpreter's, for one) may
// serve states that run on several threads. The range that all pools share is taken
// and given back under a lock of its own, always taken inside a pool's.
#include "Platform/Memory.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>

#include "Platform/Diag.h"

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_POOL_RUNTIME_BLOCKS_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_POOL_RUNTIME_BLOCKS_ONLY 1
#endif
#endif

struct Chunk;

namespace {

// Size classes: 16 to 128 bytes in steps of 8, then eight classes per doubling up to
// kLargestSmallBlock. Steps of 8 keep the waste of small objects low; a slot of a
// size that is a multiple of 16 is aligned to 16.
constexpr unsigned kClassCount = 47;
constexpr unsigned kLargestSmallBlock = 2048;

constexpr unsigned SlotSizeOfClass(unsigned sizeClass) {
    if (sizeClass < 15) {
        return 16 + 8 * sizeClass;
    }
    unsigned group = (sizeClass - 15) / 8;
    return (128u << group) + (16u << group) * ((sizeClass - 15) % 8 + 1);
}
static_assert(SlotSizeOfClass(kClassCount - 1) == kLargestSmallBlock, "the last class holds the largest small block");

} // namespace

/*
** The lock of a pool record, taken for every request and release, so it must
** cost next to nothing. A pool is biased to the first thread that uses it:
** as long as no other thread touches it, that thread enters and leaves with
** plain stores and loads, and no atomic exchange, whose full fence would
** make it wait for every store it has pending (most of the cost of an
** allocation in the collector's sweep). The first other thread to take the
** lock revokes the bias for good: it marks the pool shared, has the kernel
** pass every thread of the process through a memory barrier
** (membarrier(2)), and waits until the owner has left any operation it was
** in; from then on every thread takes the spin lock. Without the
** membarrier call (another system, a sandbox that forbids it) and under
** ThreadSanitizer, which cannot see that kind of ordering, pools are never
** biased. A thread that finds the spin lock taken spins briefly and then
** yields. Trivially destructible, as the records must be (see the top of
** the file).
*/
#if defined(__SANITIZE_THREAD__)
#define OSTREL_POOL_NO_BIAS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSTREL_POOL_NO_BIAS 1
#endif
#endif

namespace {
/* the owner of a pool whose bias was revoked: an address no thread's anchor can have */
char s_sharedPoolMarker;
constexpr const void* kShared = &s_sharedPoolMarker;
} // namespace

class PoolLock {
public:
    /* the fast way in: true when the calling thread owns the bias (then LeaveBiased, not unlock) */
    bool TryEnterBiased() {
        const void* me = ThisThread();
        if (owner_.load(std::memory_order_relaxed) != me) {
            return false;
        }
        busy_.store(true, std::memory_order_relaxed);
        /* a revoker's membarrier orders this store before the load below */
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (owner_.load(std::memory_order_relaxed) != me) {
            busy_.store(false, std::memory_order_release);
            return false;
        }
        return true;
    }
    void LeaveBiased() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        busy_.store(false, std::memory_order_release);
    }

    void lock() {
        while (locked_.exchange(true, std::memory_order_acquire)) {
            for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
                if (spins >= 64) {
                    std::this_thread::yield();
                } else {
                    SpinPause();
                }
            }
        }
        const void* owner = owner_.load(std::memory_order_relaxed);
        if (owner == kShared || owner == ThisThread()) {
            return;
        }
        if (owner == nullptr) {
            /* the first user: the pool is biased to it if the system allows */
            owner_.store(BiasingAvailable() ? ThisThread() : kShared, std::memory_order_relaxed);
            return;
        }
        /* another thread owns the bias: revoke it, then wait until it is out */
        owner_.store(kShared, std::memory_order_relaxed);
        BarrierOnEveryThread();
        while (busy_.load(std::memory_order_acquire)) {
            SpinPause();
        }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    static const void* ThisThread() {
        static thread_local __attribute__((tls_model("initial-exec"))) char anchor;
        return &anchor;
    }
    static bool BiasingAvailable();
    static void BarrierOnEveryThread();
    static void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::atomic<bool> locked_{false};
    std::atomic<const void*> owner_{nullptr}; /* null until first used; kShared once revoked */
    std::atomic<bool> busy_{false};           /* the owner is inside an operation */
};

#if defined(OSTREL_POOL_NO_BIAS) || !defined(__linux__)
bool PoolLock::BiasingAvailable() {
    return false;
}
void PoolLock::BarrierOnEveryThread() {}
#else
/* whether the process could register for expedited membarriers; asked once */
bool PoolLock::BiasingAvailable() {
    static const bool available = [] {
        long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        return commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
               syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    }();
    return available;
}
void PoolLock::BarrierOnEveryThread() {
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
        /* registered, so it cannot fail; if it did, ordering could not be trusted */
        DiagSetLocation(__FILE__, __LINE__);
        DiagFatal("MEMORY -- membarrier failed while revoking a pool's bias");
    }
}
#endif

/* the way into a pool record for one request or release: biased or locked */
class PoolAccess {
public:
    explicit PoolAccess(PoolLock& lock) : lock_(lock), biased_(lock.TryEnterBiased()) {
        if (!biased_) {
            lock_.lock();
        }
    }
    ~PoolAccess() {
        if (biased_) {
            lock_.LeaveBiased();
        } else {
            lock_.unlock();
        }
    }
    PoolAccess(const PoolAccess&) = delete;
    PoolAccess& operator=(const PoolAccess&) = delete;

private:
    PoolLock& lock_;
    bool biased_;
};

struct SizeClassChunks {
    Chunk* current; // where allocations come from
    Chunk* partial; // other chunks with free slots, doubly linked
};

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
    SizeClassChunks classes[kClassCount];
    // Guards everything above; taken for every request, release and read of the stats.
    PoolLock lock;
};

// Records must stay usable through static destruction (see the top of the file).
static_assert(std::is_trivially_destructible<PoolLock>::value, "a pool record needs a trivial lock");

// The header of a chunk; one byte per slot follows it (see SlackOf), then the slots.
struct Chunk {
    PoolRecord* pool;
    Chunk* next; // in the pool's partial list of the class, or in the range's free list
    Chunk* previous;
    void* freeSlots; // slots given back, linked through their first word
    char* unused;    // slots never handed out run from here to end
    char* end;
    char* slots;
    uint32_t slotSize;
    uint32_t live;       // slots handed out and not given back
    uint32_t reciprocal; // (offset * reciprocal) >> 32 == offset / slotSize for offsets in a chunk
    uint8_t sizeClass;
    bool inPartial;
    bool pagesReleased; // a free chunk whose pages went back to the system
};

namespace {

constexpr size_t kChunkBytes = size_t(1) << 16;
constexpr uintptr_t kChunkMask = ~static_cast<uintptr_t>(kChunkBytes - 1);
// A chunk's header is kHeaderColorStep * (chunk number % kHeaderColors) bytes past the
// chunk's start (see the top of the file); the first page holds it whatever the offset.
constexpr size_t kHeaderColorStep = 64;
constexpr size_t kHeaderColors = 32;
constexpr size_t kLargestHeaderOffset = kHeaderColorStep * (kHeaderColors - 1);
static_assert(kLargestHeaderOffset + 2 * sizeof(Chunk) <= 4096, "a free chunk's header stays in its first page");
// The range is made readable and writable in steps of this many bytes.
constexpr size_t kCommitStep = size_t(1) << 21;
// Free chunks keep their pages while the chunks in use are more than an eighth of
// the most in use since the last release: a collector that frees and refills many
// chunks every cycle must not pay a page fault for every page it reuses. Once the
// use falls below that (a large state was closed), the free chunks beyond the first
// kReadyChunks give their pages back to the system.
constexpr size_t kReadyChunks = 32;
// A slack byte of this value means: the requested size is in the slot's last 4 bytes.
constexpr uint8_t kSlackInTail = 255;

struct ClassLayout {
    uint32_t slotSize;
    uint32_t slotCount;
    uint32_t firstSlot; // offset of the first slot from the chunk's header
    uint32_t reciprocal;
};

struct ClassTables {
    ClassLayout layouts[kClassCount];
    uint8_t classOfUnits[kLargestSmallBlock / 8 + 1]; // by (size + 7) / 8
    constexpr ClassTables() : layouts(), classOfUnits() {
        for (unsigned c = 0; c < kClassCount; ++c) {
            uint32_t slot = SlotSizeOfClass(c);
            uint32_t count = static_cast<uint32_t>((kChunkBytes - kLargestHeaderOffset - sizeof(Chunk) - 15) / (slot + 1));
            uint32_t first = static_cast<uint32_t>((sizeof(Chunk) + count + 15) & ~size_t(15));
            // ceil(2^32 / slot): exact for every offset below 2^16, since slot < 2^16
            uint32_t reciprocal = static_cast<uint32_t>(((uint64_t(1) << 32) + slot - 1) / slot);
            layouts[c] = ClassLayout{slot, count, first, reciprocal};
        }
        unsigned c = 0;
        for (unsigned units = 0; units <= kLargestSmallBlock / 8; ++units) {
            while (SlotSizeOfClass(c) < units * 8) {
                ++c;
            }
            classOfUnits[units] = static_cast<uint8_t>(c);
        }
    }
};
constexpr ClassTables kClasses;

inline unsigned ClassOfSize(size_t size) {
    return kClasses.classOfUnits[(size + 7) >> 3];
}

// ---- the range of chunks ------------------------------------------------------

struct ChunkRange {
    std::atomic<uintptr_t> base; // 0 until reserved
    size_t reserved;             // written before base is published
    size_t carved;               // bytes handed out as chunks so far
    size_t committed;            // bytes made readable and writable
    size_t pageSize;
    Chunk* freeChunks;
    size_t freeCount;
    size_t peakInUse; // the most chunks in use at once since the last release of pages
    bool tried;
    std::mutex lock;
};
ChunkRange s_range;

#if defined(OSTREL_POOL_RUNTIME_BLOCKS_ONLY)
constexpr bool kUseChunks = false;
#else
constexpr bool kUseChunks = true;
#endif

// Reserves the range once, as large as the system allows (64 GiB down to 256 MiB);
// without any, every block is a runtime block. Called under the lock.
void ReserveRange() {
    if (s_range.tried) {
        return;
    }
    s_range.tried = true;
    long page = sysconf(_SC_PAGESIZE);
    s_range.pageSize = page > 0 ? static_cast<size_t>(page) : 4096;
    for (size_t size = size_t(1) << 36; size >= (size_t(1) << 28); size >>= 1) {
        void* mapped = mmap(nullptr, size + kChunkBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) {
            continue;
        }
        uintptr_t start = (reinterpret_cast<uintptr_t>(mapped) + kChunkBytes - 1) & kChunkMask;
        size_t head = start - reinterpret_cast<uintptr_t>(mapped);
        if (head > 0) {
            munmap(mapped, head);
        }
        if (kChunkBytes - head > 0) {
            munmap(reinterpret_cast<void*>(start + size), kChunkBytes - head);
        }
        s_range.reserved = size;
        s_range.base.store(start, std::memory_order_release);
        return;
    }
}

inline bool IsChunkSlot(const void* block) {
    uintptr_t base = s_range.base.load(std::memory_order_acquire);
    return base != 0 && reinterpret_cast<uintptr_t>(block) - base < s_range.reserved;
}

inline Chunk* HeaderOfChunkAt(uintptr_t start) {
    return reinterpret_cast<Chunk*>(start + kHeaderColorStep * ((start / kChunkBytes) % kHeaderColors));
}

inline Chunk* ChunkOf(const void* block) {
    return HeaderOfChunkAt(reinterpret_cast<uintptr_t>(block) & kChunkMask);
}

inline char* StartOfChunk(Chunk* chunk) {
    return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(chunk) & kChunkMask);
}

Chunk* TakeChunk() {
    std::lock_guard<std::mutex> guard(s_range.lock);
    ReserveRange();
    if (Chunk* chunk = s_range.freeChunks) {
        s_range.freeChunks = chunk->next;
        --s_range.freeCount;
        s_range.peakInUse = std::max(s_range.peakInUse, s_range.carved / kChunkBytes - s_range.freeCount);
        return chunk;
    }
    uintptr_t base = s_range.base.load(std::memory_order_relaxed);
    if (base == 0 || s_range.reserved - s_range.carved < kChunkBytes) {
        return nullptr;
    }
    if (s_range.carved + kChunkBytes > s_range.committed) {
        size_t step = std::min(kCommitStep, s_range.reserved - s_range.committed);
        if (mprotect(reinterpret_cast<void*>(base + s_range.committed), step, PROT_READ | PROT_WRITE) != 0) {
            return nullptr;
        }
        s_range.committed += step;
    }
    Chunk* chunk = HeaderOfChunkAt(base + s_range.carved);
    s_range.carved += kChunkBytes;
    s_range.peakInUse = std::max(s_range.peakInUse, s_range.carved / kChunkBytes - s_range.freeCount);
    return chunk;
}

void GiveBackChunk(Chunk* chunk) {
    std::lock_guard<std::mutex> guard(s_range.lock);
    chunk->next = s_range.freeChunks;
    chunk->pagesReleased = false;
    s_range.freeChunks = chunk;
    ++s_range.freeCount;
    size_t inUse = s_range.carved / kChunkBytes - s_range.freeCount;
    if (inUse > s_range.peakInUse / 8 || s_range.freeCount <= kReadyChunks) {
        return;
    }
    size_t kept = 0;
    for (Chunk* free = s_range.freeChunks; free != nullptr; free = free->next) {
        if (++kept <= kReadyChunks || free->pagesReleased) {
            continue;
        }
        // the first page keeps the free list's link; the rest reads as zeros when reused
        madvise(StartOfChunk(free) + s_range.pageSize, kChunkBytes - s_range.pageSize, MADV_DONTNEED);
        free->pagesReleased = true;
    }
    s_range.peakInUse = inUse;
}

// ---- slots ----------------------------------------------------------------------

inline uint8_t* SlackOf(Chunk* chunk, const void* slot) {
    uint64_t offset = static_cast<uint64_t>(static_cast<const char*>(slot) - chunk->slots);
    return reinterpret_cast<uint8_t*>(chunk + 1) + ((offset * chunk->reciprocal) >> 32);
}

inline size_t SlotRequest(Chunk* chunk, const void* slot) {
    uint8_t slack = *SlackOf(chunk, slot);
    if (slack != kSlackInTail) {
        return chunk->slotSize - slack;
    }
    uint32_t size;
    std::memcpy(&size, static_cast<const char*>(slot) + chunk->slotSize - sizeof size, sizeof size);
    return size;
}

// size <= chunk->slotSize
inline void SetSlotRequest(Chunk* chunk, void* slot, size_t size) {
    size_t slack = chunk->slotSize - size;
    if (slack < kSlackInTail) {
        *SlackOf(chunk, slot) = static_cast<uint8_t>(slack);
        return;
    }
    *SlackOf(chunk, slot) = kSlackInTail;
    uint32_t request = static_cast<uint32_t>(size);
    std::memcpy(static_cast<char*>(slot) + chunk->slotSize - sizeof request, &request, sizeof request);
}

void InitChunk(Chunk* chunk, PoolRecord* pool, unsigned sizeClass) {
    const ClassLayout& layout = kClasses.layouts[sizeClass];
    chunk->pool = pool;
    chunk->next = nullptr;
    chunk->previous = nullptr;
    chunk->freeSlots = nullptr;
    chunk->slots = reinterpret_cast<char*>(chunk) + layout.firstSlot;
    chunk->unused = chunk->slots;
    chunk->end = chunk->slots + size_t(layout.slotCount) * layout.slotSize;
    chunk->slotSize = layout.slotSize;
    chunk->live = 0;
    chunk->reciprocal = layout.reciprocal;
    chunk->sizeClass = static_cast<uint8_t>(sizeClass);
    chunk->inPartial = false;
}

void UnlinkPartial(SizeClassChunks& chunks, Chunk* chunk) {
    if (chunk->previous != nullptr) {
        chunk->previous->next = chunk->next;
    } else {
        chunks.partial = chunk->next;
    }
    if (chunk->next != nullptr) {
        chunk->next->previous = chunk->previous;
    }
    chunk->next = nullptr;
    chunk->previous = nullptr;
    chunk->inPartial = false;
}

inline void* TakeSlot(Chunk* chunk) {
    if (void* slot = chunk->freeSlots) {
        chunk->freeSlots = *static_cast<void**>(slot);
        ++chunk->live;
        return slot;
    }
    if (chunk->unused < chunk->end) {
        void* slot = chunk->unused;
        chunk->unused += chunk->slotSize;
        ++chunk->live;
        return slot;
    }
    return nullptr;
}

// The current chunk of the class is full (or there is none): another chunk of the
// pool with free slots, else a new one, becomes current. The full one rejoins the
// partial list when one of its slots is given back.
__attribute__((noinline)) void* TakeSlotSlowly(PoolRecord* pool, unsigned sizeClass) {
    SizeClassChunks& chunks = pool->classes[sizeClass];
    Chunk* chunk = chunks.partial;
    if (chunk != nullptr) {
        UnlinkPartial(chunks, chunk);
    } else {
        chunk = TakeChunk();
        if (chunk == nullptr) {
            return nullptr;
        }
        InitChunk(chunk, pool, sizeClass);
    }
    chunks.current = chunk;
    return TakeSlot(chunk);
}

// A slot of the class for size bytes, its request recorded; null when no chunk is to
// be had.
inline void* NewSlot(PoolRecord* pool, size_t size) {
    unsigned sizeClass = ClassOfSize(size);
    Chunk* chunk = pool->classes[sizeClass].current;
    void* slot = chunk != nullptr ? TakeSlot(chunk) : nullptr;
    if (slot == nullptr) {
        slot = TakeSlotSlowly(pool, sizeClass);
        if (slot == nullptr) {
            return nullptr;
        }
        chunk = pool->classes[sizeClass].current;
    }
    SetSlotRequest(chunk, slot, size);
    return slot;
}

void GiveBackSlot(Chunk* chunk, void* slot) {
    *static_cast<void**>(slot) = chunk->freeSlots;
    chunk->freeSlots = slot;
    --chunk->live;
    SizeClassChunks& chunks = chunk->pool->classes[chunk->sizeClass];
    if (chunk == chunks.current) {
        return;
    }
    if (chunk->live == 0) {
        if (chunk->inPartial) {
            UnlinkPartial(chunks, chunk);
        }
        GiveBackChunk(chunk);
        return;
    }
    if (!chunk->inPartial) {
        chunk->previous = nullptr;
        chunk->next = chunks.partial;
        if (chunks.partial != nullptr) {
            chunks.partial->previous = chunk;
        }
        chunks.partial = chunk;
        chunk->inPartial = true;
    }
}

// Once no block of the pool is live, only the current chunks remain, all empty.
void GiveBackEmptyChunks(PoolRecord* pool) {
    for (SizeClassChunks& chunks : pool->classes) {
        if (chunks.current != nullptr) {
            GiveBackChunk(chunks.current);
            chunks.current = nullptr;
        }
    }
}

// ---- runtime blocks -------------------------------------------------------------

struct alignas(std::max_align_t) BlockPrefix {
    PoolRecord* pool;
    size_t size;
};

inline BlockPrefix* PrefixOf(const void* block) {
    return reinterpret_cast<BlockPrefix*>(const_cast<char*>(static_cast<const char*>(block))) - 1;
}

void* NewRuntimeBlock(PoolRecord* pool, size_t size) {
    BlockPrefix* prefix = static_cast<BlockPrefix*>(std::malloc(sizeof(BlockPrefix) + size));
    if (prefix == nullptr) {
        return nullptr;
    }
    prefix->pool = pool;
    prefix->size = size;
    return prefix + 1;
}

inline bool WantsSlot(size_t size) {
    return kUseChunks && size <= kLargestSmallBlock;
}

// A new block of size bytes; null when neither a slot nor the runtime has one.
void* NewBlock(PoolRecord* pool, size_t size) {
    if (WantsSlot(size)) {
        if (void* slot = NewSlot(pool, size)) {
            return slot;
        }
    }
    return NewRuntimeBlock(pool, size);
}

// ---- the pool's operations ---------------------------------------------------------

PoolRecord s_stringBuffers = {"StringBuffer", POOL_KIND_GENERAL, 0, PoolStats(), 0, 0, false, false, {}, {}};

[[noreturn]] void FatalWrongPool(const PoolRecord* pool, const void* block, const PoolRecord* owner) {
    DiagSetLocation(__FILE__, __LINE__);
    DiagFatal("MEMORY -- block %p of pool '%s' given to pool '%s'", block, owner != nullptr ? owner->name : "(none)",
              pool->name);
}

[[noreturn]] void FatalNoPool() {
    DiagSetLocation(__FILE__, __LINE__);
    DiagFatal("MEMORY -- null pool handle");
}

// block (a slot of chunk) resized to size bytes: in place while the slot fits well
// and keeps the alignment the new size calls for, else moved. Null when memory for a
// move is lacking on growth; a shrink that cannot move stays in place.
void* ResizeSlot(PoolRecord* pool, Chunk* chunk, void* block, size_t oldSize, size_t size) {
    bool fits = size <= chunk->slotSize;
    bool wellFitted = size <= 16 || size > chunk->slotSize / 2;
    bool aligned = size % 16 != 0 || reinterpret_cast<uintptr_t>(block) % 16 == 0;
    if (fits && wellFitted && aligned) {
        SetSlotRequest(chunk, block, size);
        return block;
    }
    void* moved = NewBlock(pool, size);
    if (moved == nullptr) {
        if (!fits) {
            return nullptr;
        }
        SetSlotRequest(chunk, block, size);
        return block;
    }
    std::memcpy(moved, block, std::min(oldSize, size));
    GiveBackSlot(chunk, block);
    return moved;
}

void* ResizeRuntimeBlock(PoolRecord* pool, BlockPrefix* prefix, size_t size) {
    if (WantsSlot(size)) {
        if (void* slot = NewSlot(pool, size)) {
            std::memcpy(slot, prefix + 1, std::min(prefix->size, size));
            std::free(prefix);
            return slot;
        }
    }
    BlockPrefix* resized = static_cast<BlockPrefix*>(std::realloc(prefix, sizeof(BlockPrefix) + size));
    if (resized == nullptr) {
        return nullptr;
    }
    resized->size = size;
    return resized + 1;
}

// A new block of size bytes, under the pool's lock: the most frequent request, kept
// apart from resizing so that it stays short. Null when refused or lacking.
inline void* Allocate(PoolRecord* pool, size_t size) {
    PoolStats& stats = pool->stats;
    uint64_t request = ++pool->requests;
    if (__builtin_expect(pool->failAt != 0, 0) &&
        (request == pool->failAt || (pool->failPersistent && request > pool->failAt))) {
        ++stats.failures;
        return nullptr;
    }
    if (pool->byteLimit != 0 && stats.liveBytes + size > pool->byteLimit) {
        ++stats.failures;
        return nullptr;
    }
    void* result = NewBlock(pool, size);
    if (result == nullptr) {
        ++stats.failures;
        return nullptr;
    }
    stats.liveBytes += size;
    ++stats.allocations;
    ++stats.liveBlocks;
    if (stats.liveBytes > stats.peakBytes) {
        stats.peakBytes = stats.liveBytes;
    }
    return result;
}

__attribute__((noinline)) void* AllocateLocked(PoolRecord* pool, size_t size) {
    PoolAccess access(pool->lock);
    return Allocate(pool, size);
}

/*
** The most frequent requests and releases, done without a call so that they need no
** saved registers: the pool is biased to the calling thread, no limit or injected
** failure applies, the slot comes from (or goes back to) a chunk that needs no list
** work. Each answers false without having changed anything when the general path
** must run; the accounting is the same as that path's.
*/
inline bool AllocateQuickly(PoolRecord* pool, size_t size, void** result) {
    if (!WantsSlot(size) || !pool->lock.TryEnterBiased()) {
        return false;
    }
    Chunk* chunk = pool->classes[ClassOfSize(size)].current;
    bool quick = pool->failAt == 0 && pool->byteLimit == 0 && chunk != nullptr;
    void* slot = quick ? TakeSlot(chunk) : nullptr;
    if (slot != nullptr) {
        SetSlotRequest(chunk, slot, size);
        ++pool->requests;
        PoolStats& stats = pool->stats;
        stats.liveBytes += size;
        ++stats.allocations;
        ++stats.liveBlocks;
        if (stats.liveBytes > stats.peakBytes) {
            stats.peakBytes = stats.liveBytes;
        }
        *result = slot;
    }
    pool->lock.LeaveBiased();
    return slot != nullptr;
}

inline bool ReleaseQuickly(PoolRecord* pool, void* block) {
    if (!IsChunkSlot(block) || !pool->lock.TryEnterBiased()) {
        return false;
    }
    Chunk* chunk = ChunkOf(block);
    /* a chunk that is current, or partial and keeps a live slot, stays where it is */
    bool quick = chunk->pool == pool && !pool->retired &&
                 (chunk == pool->classes[chunk->sizeClass].current || (chunk->inPartial && chunk->live > 1));
    if (quick) {
        PoolStats& stats = pool->stats;
        stats.liveBytes -= SlotRequest(chunk, block);
        *static_cast<void**>(block) = chunk->freeSlots;
        chunk->freeSlots = block;
        --chunk->live;
        --stats.liveBlocks;
        ++stats.frees;
    }
    pool->lock.LeaveBiased();
    return quick;
}

// block (not null) resized to size bytes
__attribute__((noinline)) void* Reallocate(PoolRecord* pool, void* block, size_t size) {
    PoolAccess access(pool->lock);
    Chunk* chunk = nullptr;
    BlockPrefix* prefix = nullptr;
    size_t oldSize;
    if (IsChunkSlot(block)) {
        chunk = ChunkOf(block);
        if (chunk->pool != pool) {
            FatalWrongPool(pool, block, chunk->pool);
        }
        oldSize = SlotRequest(chunk, block);
    } else {
        prefix = PrefixOf(block);
        if (prefix->pool != pool) {
            FatalWrongPool(pool, block, prefix->pool);
        }
        oldSize = prefix->size;
    }
    PoolStats& stats = pool->stats;
    if (size > oldSize) {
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
    void* result = chunk != nullptr ? ResizeSlot(pool, chunk, block, oldSize, size)
                                    : ResizeRuntimeBlock(pool, prefix, size);
    if (result == nullptr) {
        ++stats.failures;
        return nullptr;
    }
    stats.liveBytes = stats.liveBytes - oldSize + size;
    ++stats.reallocations;
    if (stats.liveBytes > stats.peakBytes) {
        stats.peakBytes = stats.liveBytes;
    }
    return result;
}

// Gives a block back; true when it was the last live block of a retired pool, whose
// record the caller then deletes (outside the lock).
__attribute__((noinline)) bool Release(PoolRecord* pool, void* block) {
    PoolAccess access(pool->lock);
    PoolStats& stats = pool->stats;
    if (IsChunkSlot(block)) {
        Chunk* chunk = ChunkOf(block);
        if (chunk->pool != pool) {
            FatalWrongPool(pool, block, chunk->pool);
        }
        stats.liveBytes -= SlotRequest(chunk, block);
        GiveBackSlot(chunk, block);
    } else {
        BlockPrefix* prefix = PrefixOf(block);
        if (prefix->pool != pool) {
            FatalWrongPool(pool, block, prefix->pool);
        }
        stats.liveBytes -= prefix->size;
        std::free(prefix);
    }
    --stats.liveBlocks;
    ++stats.frees;
    if (pool->retired && stats.liveBlocks == 0) {
        GiveBackEmptyChunks(pool);
        return true;
    }
    return false;
}

// The live pool objects, for Find, in the order of their creation; plain storage
// like the records. A process has few pools.
const unsigned MAX_POOLS = 256;
MemoryPool* s_livePools[MAX_POOLS];
std::mutex s_livePoolsLock;

} // namespace

MemoryPool::MemoryPool(const char* name, PoolKind kind, unsigned size)
    : handle(new PoolRecord{{0}, kind, size, PoolStats(), 0, 0, false, false, {}, {}}) {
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
        std::lock_guard<PoolLock> guard(handle->lock);
        unused = handle->stats.liveBlocks == 0;
        handle->retired = !unused;
        if (unused) {
            GiveBackEmptyChunks(handle);
        }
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
    std::lock_guard<PoolLock> guard(handle->lock);
    return handle->stats;
}

void MemoryPool::ResetCounters() {
    std::lock_guard<PoolLock> guard(handle->lock);
    PoolStats& stats = handle->stats;
    stats.allocations = 0;
    stats.reallocations = 0;
    stats.frees = 0;
    stats.failures = 0;
    stats.peakBytes = stats.liveBytes;
}

void MemoryPool::SetByteLimit(size_t limit) {
    std::lock_guard<PoolLock> guard(handle->lock);
    handle->byteLimit = limit;
}

size_t MemoryPool::GetByteLimit() const {
    std::lock_guard<PoolLock> guard(handle->lock);
    return handle->byteLimit;
}

void MemoryPool::FailRequest(uint64_t nth, bool persistent) {
    std::lock_guard<PoolLock> guard(handle->lock);
    handle->failAt = nth == 0 ? 0 : handle->requests + nth;
    handle->failPersistent = nth != 0 && persistent;
}

uint64_t MemoryPool::GetRequestCount() const {
    std::lock_guard<PoolLock> guard(handle->lock);
    return handle->requests;
}

void* PoolRealloc(PoolHandle pool, void* block, unsigned size) {
    if (pool == nullptr) {
        FatalNoPool();
    }
    if (block != nullptr) {
        return Reallocate(pool, block, size);
    }
    void* result;
    if (AllocateQuickly(pool, size, &result)) {
        return result;
    }
    return AllocateLocked(pool, size);
}

void PoolFree(PoolHandle pool, void* block) {
    if (pool == nullptr) {
        FatalNoPool();
    }
    if (block == nullptr) {
        DiagSetLocation(__FILE__, __LINE__);
        DiagFatal("MEMORY -- null block freed into pool '%s'", pool->name);
    }
    if (!ReleaseQuickly(pool, block) && Release(pool, block)) {
        delete pool;
    }
}

PoolHandle PoolOfBlock(const void* block) {
    if (block == nullptr) {
        return nullptr;
    }
    return IsChunkSlot(block) ? ChunkOf(block)->pool : PrefixOf(block)->pool;
}

void* StringBufferAlloc(unsigned count, unsigned elementSize) {
    size_t bytes = static_cast<size_t>(count) * elementSize;
    if (elementSize != 0 && bytes / elementSize != count) {
        std::lock_guard<PoolLock> guard(s_stringBuffers.lock);
        ++s_stringBuffers.stats.failures;
        return nullptr;
    }
    return AllocateLocked(&s_stringBuffers, bytes);
}

void StringBufferFree(void* buffer) {
    if (buffer != nullptr) {
        Release(&s_stringBuffers, buffer);
    }
}

PoolStats StringBufferGetStats() {
    std::lock_guard<PoolLock> guard(s_stringBuffers.lock);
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
