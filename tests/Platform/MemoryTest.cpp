// MemoryTest.cpp: pools account every byte and block exactly, keep contents across
// reallocation, refuse growth past their limit, catch blocks given to the wrong
// pool; string buffers are accounted; module hooks register modules found by
// address; pools are found by name and shared by threads.
#include "Platform/Memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives pools through PoolRealloc, where a null block means a new allocation, and PoolFree, then
// compares GetStats with totals the test keeps itself. FillPattern and HasPattern write and check
// a byte sequence that follows from a seed, so moved, overlapping or cut blocks show up as wrong
// bytes. Later tests cover limits, injected failures, wrong owners, lookup by name and use from
// several threads. The last ones turn to string buffers and module registration.
void FillPattern(void* block, unsigned size, unsigned char seed) {
    unsigned char* bytes = static_cast<unsigned char*>(block);
    for (unsigned index = 0; index < size; ++index) {
        bytes[index] = static_cast<unsigned char>(seed + index);
    }
}

// Checks the first size bytes against seed, seed + 1 and so on, wrapping at 256. A shrunk block is
// checked by passing its smaller size; size 0 is true.
bool HasPattern(const void* block, unsigned size, unsigned char seed) {
    const unsigned char* bytes = static_cast<const unsigned char*>(block);
    for (unsigned index = 0; index < size; ++index) {
        if (bytes[index] != static_cast<unsigned char>(seed + index)) {
            return false;
        }
    }
    return true;
}

TEST(MemoryPoolTest, AccountsEveryStepExactly) {
    MemoryPool pool("Lua", POOL_KIND_GENERAL, 0);
    EXPECT_STREQ(pool.GetName(), "Lua");
    EXPECT_EQ(pool.GetKind(), POOL_KIND_GENERAL);
    PoolHandle handle = pool.GetHandle();
    // The handle is the pool's first member.
    EXPECT_EQ(*reinterpret_cast<PoolHandle*>(&pool), handle);

    // 10 + 20 + 30 gives the 60 live bytes expected below: the requested sizes are counted,
    // without rounding or overhead.
    void* small = PoolRealloc(pool, nullptr, 10);
    void* medium = PoolRealloc(pool, nullptr, 20);
    void* large = PoolRealloc(pool, nullptr, 30);
    ASSERT_TRUE(small && medium && large);
    PoolStats stats = pool.GetStats();
    EXPECT_EQ(stats.liveBytes, 60u);
    EXPECT_EQ(stats.liveBlocks, 3u);
    EXPECT_EQ(stats.allocations, 3u);
    EXPECT_EQ(stats.frees, 0u);

    // Live bytes become 60 - 20 + 100 = 140. Resizing counts as a reallocation, so allocations and
    // live blocks both stay at 3.
    medium = PoolRealloc(pool, medium, 100);
    ASSERT_NE(medium, nullptr);
    stats = pool.GetStats();
    EXPECT_EQ(stats.liveBytes, 140u);
    EXPECT_EQ(stats.liveBlocks, 3u);
    EXPECT_EQ(stats.allocations, 3u);
    EXPECT_EQ(stats.reallocations, 1u);
    EXPECT_EQ(stats.peakBytes, 140u);

    PoolFree(pool, small);
    // A block can be freed through the pool or through its handle. 140 - 10 - 100 leaves 30, while
    // the peak stays at 140.
    PoolFree(handle, medium);
    stats = pool.GetStats();
    EXPECT_EQ(stats.liveBytes, 30u);
    EXPECT_EQ(stats.liveBlocks, 1u);
    EXPECT_EQ(stats.frees, 2u);
    EXPECT_EQ(stats.peakBytes, 140u);

    // The owner is found from the block's address alone.
    EXPECT_EQ(PoolOfBlock(large), handle);
    PoolFree(pool, large);
    EXPECT_EQ(pool.GetStats().liveBytes, 0u);
    EXPECT_EQ(pool.GetStats().liveBlocks, 0u);
}

TEST(MemoryPoolTest, ReallocationKeepsContentsAndAlignment) {
    MemoryPool pool("Contents", POOL_KIND_GENERAL, 0);
    void* block = PoolRealloc(pool, nullptr, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
    FillPattern(block, 64, 3);
    // Growing from 64 bytes to 100000 must carry over the first 64; shrinking to 16 afterwards
    // must keep the first 16.
    block = PoolRealloc(pool, block, 100000);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(HasPattern(block, 64, 3));
    block = PoolRealloc(pool, block, 16);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(HasPattern(block, 16, 3));
    EXPECT_EQ(pool.GetStats().liveBytes, 16u);
    PoolFree(pool, block);
}

// Blocks of every size, from two pools at once, allocated, resized across the
// small/large boundary both ways and freed in random order: each keeps its contents,
// its pool and its alignment, and the accounting matches the model at every step.
TEST(MemoryPoolTest, RandomTrafficKeepsContentsAccountingAndAlignment) {
    // The model's record of one block: an index into pools, the address, the size last requested
    // and the seed of its pattern.
    struct Live {
        int pool;
        void* block;
        unsigned size;
        unsigned char seed;
    };
    MemoryPool pools[2] = {{"First", POOL_KIND_GENERAL, 0}, {"Second", POOL_KIND_GENERAL, 0}};
    std::vector<Live> live;
    // The expected totals for each pool, updated beside each call and compared after each step.
    size_t modelBytes[2] = {0, 0};
    size_t modelBlocks[2] = {0, 0};
    // A fixed seed gives the same sequence on each run, so a failing step number can be
    // reproduced.
    std::mt19937 random(12345);
    // 70 in 100 sizes are below 300, 25 below 3000 and 5 below 70000. Size 0 can come up, and even
    // then the pool must return a block.
    auto pickSize = [&random]() -> unsigned {
        unsigned roll = random() % 100;
        if (roll < 70) return random() % 300;
        if (roll < 95) return random() % 3000;
        return random() % 70000;
    };
    auto checkBlock = [&pools](const Live& entry) {
        ASSERT_TRUE(HasPattern(entry.block, entry.size, entry.seed)) << "size " << entry.size;
        ASSERT_EQ(PoolOfBlock(entry.block), pools[entry.pool].GetHandle());
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(entry.block);
        ASSERT_EQ(address % 8, 0u);
        // Full alignment is required only when the size is a multiple of it; other blocks need 8.
        // Where alignof(std::max_align_t) is 16, a block of 32 bytes must sit on 16, while one of
        // 24 may sit on 8.
        if (entry.size % alignof(std::max_align_t) == 0) {
            ASSERT_EQ(address % alignof(std::max_align_t), 0u) << "size " << entry.size;
        }
    };
    for (int step = 0; step < 20000; ++step) {
        unsigned roll = random() % 10;
        // Rolls 0 to 3 allocate, 4 to 6 resize and 7 to 9 free, so the number of live blocks tends
        // to grow. With nothing live, an allocation is forced.
        if (live.empty() || roll < 4) {
            Live entry{static_cast<int>(random() % 2), nullptr, pickSize(), static_cast<unsigned char>(step)};
            entry.block = PoolRealloc(pools[entry.pool], nullptr, entry.size);
            ASSERT_NE(entry.block, nullptr);
            FillPattern(entry.block, entry.size, entry.seed);
            modelBytes[entry.pool] += entry.size;
            ++modelBlocks[entry.pool];
            checkBlock(entry);
            live.push_back(entry);
        } else {
            size_t index = random() % live.size();
            // The reference stays valid because this branch adds nothing to the vector.
            Live& entry = live[index];
            checkBlock(entry);
            if (roll < 7) {
                unsigned size = pickSize();
                void* resized = PoolRealloc(pools[entry.pool], entry.block, size);
                ASSERT_NE(resized, nullptr);
                // Only the bytes common to the old and new sizes are kept, so the comparison stops
                // at the smaller.
                ASSERT_TRUE(HasPattern(resized, std::min(size, entry.size), entry.seed));
                modelBytes[entry.pool] += size;
                modelBytes[entry.pool] -= entry.size;
                entry.block = resized;
                entry.size = size;
                // Refills the whole block, since the bytes gained by growing are not part of the
                // pattern the next check expects.
                FillPattern(entry.block, entry.size, entry.seed);
                checkBlock(entry);
            } else {
                PoolFree(pools[entry.pool], entry.block);
                // The totals are adjusted before the removal below, because entry refers to the
                // slot that the last element then overwrites.
                modelBytes[entry.pool] -= entry.size;
                --modelBlocks[entry.pool];
                live[index] = live.back();
                live.pop_back();
            }
        }
        // Both pools are checked although a step touches one, so a block charged to the wrong pool
        // is noticed at once.
        for (int p = 0; p < 2; ++p) {
            ASSERT_EQ(pools[p].GetStats().liveBytes, modelBytes[p]) << "step " << step;
            ASSERT_EQ(pools[p].GetStats().liveBlocks, modelBlocks[p]) << "step " << step;
        }
    }
    for (const Live& entry : live) {
        checkBlock(entry);
        PoolFree(pools[entry.pool], entry.block);
    }
    for (MemoryPool& pool : pools) {
        EXPECT_EQ(pool.GetStats().liveBytes, 0u);
        EXPECT_EQ(pool.GetStats().liveBlocks, 0u);
    }
}


// Many blocks of a few sizes spread over many chunks per size: chunks fill, become
// partly free in a random order, are refilled, and empty out again.
TEST(MemoryPoolTest, BlocksOverManyChunksAreReusedAndAccounted) {
    MemoryPool pool("Many", POOL_KIND_GENERAL, 0);
    const unsigned sizes[] = {24, 40, 200, 1000};
    struct Block {
        void* block;
        unsigned size;
        unsigned char seed;
    };
    std::vector<Block> blocks;
    std::mt19937 random(777);
    size_t bytes = 0;
    // Adds count blocks and raises the running byte total, which the checks below compare with the
    // pool's own.
    auto allocate = [&](int count) {
        for (int n = 0; n < count; ++n) {
            // Taking off 0 to 7 varies the request just below each listed size: 24 gives 17 to 24,
            // and 1000 gives 993 to 1000.
            Block entry{nullptr, sizes[random() % 4] - static_cast<unsigned>(random() % 8),
                        static_cast<unsigned char>(random())};
            entry.block = PoolRealloc(pool, nullptr, entry.size);
            ASSERT_NE(entry.block, nullptr);
            FillPattern(entry.block, entry.size, entry.seed);
            bytes += entry.size;
            blocks.push_back(entry);
        }
    };
    // Frees blocks until keep are left. Shuffling first makes the order of freeing unrelated to
    // the order of allocation.
    auto release = [&](size_t keep) {
        std::shuffle(blocks.begin(), blocks.end(), random);
        while (blocks.size() > keep) {
            ASSERT_TRUE(HasPattern(blocks.back().block, blocks.back().size, blocks.back().seed));
            PoolFree(pool, blocks.back().block);
            bytes -= blocks.back().size;
            blocks.pop_back();
        }
    };
    for (int round = 0; round < 3; ++round) {
        allocate(12000);
        ASSERT_EQ(pool.GetStats().liveBytes, bytes);
        // Two thirds go each round: 12000 blocks drop to 4000, 16000 to 5333 and 17333 to 5777.
        // The later rounds therefore allocate into a pool that is already partly filled.
        release(blocks.size() / 3);
        ASSERT_EQ(pool.GetStats().liveBytes, bytes);
        ASSERT_EQ(pool.GetStats().liveBlocks, blocks.size());
    }
    // Frees the remaining 5777, so allocations and frees both reach 3 x 12000 = 36000.
    release(0);
    EXPECT_EQ(pool.GetStats().liveBytes, 0u);
    EXPECT_EQ(pool.GetStats().liveBlocks, 0u);
    EXPECT_EQ(pool.GetStats().allocations, 36000u);
    EXPECT_EQ(pool.GetStats().frees, 36000u);
}
TEST(MemoryPoolTest, LimitRefusesGrowthAndLeavesBlockIntact) {
    MemoryPool pool("Limited", POOL_KIND_GENERAL, 100);
    EXPECT_EQ(pool.GetByteLimit(), 100u);
    void* first = PoolRealloc(pool, nullptr, 60);
    ASSERT_NE(first, nullptr);
    FillPattern(first, 60, 9);

    // 60 + 41 is one byte over the limit of 100. The next request, growing the first block to 101,
    // exceeds it as well.
    EXPECT_EQ(PoolRealloc(pool, nullptr, 41), nullptr);
    EXPECT_EQ(PoolRealloc(pool, first, 101), nullptr);
    PoolStats stats = pool.GetStats();
    EXPECT_EQ(stats.failures, 2u);
    EXPECT_EQ(stats.liveBytes, 60u);
    EXPECT_EQ(stats.liveBlocks, 1u);
    // A refused reallocation leaves the old block valid and unchanged, so the caller still owns it
    // and must free it.
    EXPECT_TRUE(HasPattern(first, 60, 9));

    // Exactly at the limit is allowed; shrinking always is.
    void* second = PoolRealloc(pool, nullptr, 40);
    ASSERT_NE(second, nullptr);
    // After 60 + 40 fills the limit exactly, shrinking the first block to 10 leaves 10 + 40 = 50.
    first = PoolRealloc(pool, first, 10);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pool.GetStats().liveBytes, 50u);

    // A limit of 0 means no limit, so a block of 1048576 bytes is granted.
    pool.SetByteLimit(0);
    void* big = PoolRealloc(pool, nullptr, 1 << 20);
    ASSERT_NE(big, nullptr);
    PoolFree(pool, big);
    PoolFree(pool, second);
    PoolFree(pool, first);
}

// Runs five requests per case under injected failures and records the outcome of each as a letter,
// to be compared with the expected string.
TEST(MemoryPoolTest, InjectedFailuresRefuseOnlyNewMemory) {
    struct Case {
        // Counts from 1, starting with the first request after FailRequest; 0 refuses nothing,
        // even when persistent is set.
        uint64_t nth;
        // False refuses the nth request alone; true refuses it and those after it. With nth 3 that
        // gives "..x.." and "..xxx".
        bool persistent;
        const char* refused; // one letter per request: 'x' refused, '.' granted
    };
    const Case cases[] = {
        {1, false, "x...."},
        {3, false, "..x.."},
        {3, true, "..xxx"},
        {0, true, "....."},
    };
    for (const Case& c : cases) {
        // A new pool for each case, so counters and injection do not carry over.
        MemoryPool pool("Injected", POOL_KIND_GENERAL, 0);
        void* keep = PoolRealloc(pool, nullptr, 32);
        ASSERT_NE(keep, nullptr);
        pool.FailRequest(c.nth, c.persistent);
        std::string seen;
        void* blocks[5] = {};
        for (int i = 0; i < 5; ++i) {
            // Alternate fresh allocations and growing reallocations: both count.
            void* result = (i % 2 == 0) ? PoolRealloc(pool, nullptr, 16) : PoolRealloc(pool, keep, 64 * (i + 1));
            seen += result == nullptr ? 'x' : '.';
            if (i % 2 == 0) {
                blocks[i] = result;
            } else if (result != nullptr) {
                // The pointer is replaced only on success; after a refusal keep still names the
                // old block, which stays valid.
                keep = result;
            }
        }
        EXPECT_EQ(seen, c.refused) << "nth " << c.nth;
        // Shrinking and freeing are never refused, even while injection is on.
        keep = PoolRealloc(pool, keep, 8);
        EXPECT_NE(keep, nullptr);
        for (void* block : blocks) {
            if (block != nullptr) {
                PoolFree(pool, block);
            }
        }
        PoolFree(pool, keep);
        EXPECT_EQ(pool.GetStats().liveBlocks, 0u);
        // The total is the same in all four cases, so a refused request counts just as a granted
        // one does.
        EXPECT_EQ(pool.GetRequestCount(), 6u);
    }
}

// Freeing through the wrong pool ends the process, and the message names both the owner and the
// pool it was given to. The call runs in the death test's child process, so the test program goes
// on.
TEST(MemoryPoolTest, BlockOfAnotherPoolIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            MemoryPool owner("Owner", POOL_KIND_GENERAL, 0);
            MemoryPool other("Other", POOL_KIND_GENERAL, 0);
            void* block = PoolRealloc(owner, nullptr, 8);
            PoolFree(other, block);
        },
        "MEMORY -- block .* of pool 'Owner' given to pool 'Other'");
}

TEST(MemoryPoolTest, PoolDestroyedWithLiveBlocksStillTakesThemBack) {
    std::unique_ptr<MemoryPool> pool(new MemoryPool("Short-lived", POOL_KIND_GENERAL, 0));
    // Taken before the pool is destroyed, since afterwards the handle is the only way left to
    // resize or free the block.
    PoolHandle handle = pool->GetHandle();
    void* block = PoolRealloc(handle, nullptr, 32);
    ASSERT_NE(block, nullptr);
    pool.reset();
    // Static objects may release blocks after the pool's own destructor ran.
    block = PoolRealloc(handle, block, 48);
    ASSERT_NE(block, nullptr);
    PoolFree(handle, block);
}

TEST(MemoryPoolTest, ResetCountersKeepsWhatIsLive) {
    MemoryPool pool("Counters", POOL_KIND_GENERAL, 0);
    void* block = PoolRealloc(pool, nullptr, 12);
    // This pair lifts the peak to 12 + 500 = 512 with one allocation and one free more, giving the
    // reset something to clear.
    PoolFree(pool, PoolRealloc(pool, nullptr, 500));
    pool.ResetCounters();
    PoolStats stats = pool.GetStats();
    EXPECT_EQ(stats.allocations, 0u);
    EXPECT_EQ(stats.frees, 0u);
    EXPECT_EQ(stats.liveBytes, 12u);
    EXPECT_EQ(stats.liveBlocks, 1u);
    // The peak restarts from what is live now, 12, and not from 0.
    EXPECT_EQ(stats.peakBytes, 12u);
    PoolFree(pool, block);
}

TEST(MemoryPoolTest, LivePoolsAreFoundByName) {
    MemoryPool pool("MemoryPoolTest.found", POOL_KIND_GENERAL, 0);
    EXPECT_EQ(MemoryPool::Find("MemoryPoolTest.found"), &pool);
    EXPECT_EQ(MemoryPool::Find("MemoryPoolTest.missing"), nullptr);
    // A null name is accepted and finds nothing.
    EXPECT_EQ(MemoryPool::Find(nullptr), nullptr);
    {
        // Two live pools may share a name. Lookup gives the older one, and destroying the newer
        // must not remove the older from the lookup.
        MemoryPool shadow("MemoryPoolTest.found", POOL_KIND_GENERAL, 0);
        EXPECT_EQ(MemoryPool::Find("MemoryPoolTest.found"), &pool); // the first made
    }
    EXPECT_EQ(MemoryPool::Find("MemoryPoolTest.found"), &pool);
}

// A pool is biased to the first thread that uses it; a second thread that joins while
// the first keeps allocating revokes the bias, and from then on both share the pool
// under its lock: every block keeps its contents and the accounting stays exact. The
// change happens once per pool, so it is made on many pools, each while its first
// thread is busy in it.
TEST(MemoryPoolTest, ASecondThreadJoinsAPoolTheFirstOwns) {
    // Allocates and frees at random, checking contents before each free. With a phase it runs
    // until the phase reaches 2; without one it runs the given number of rounds.
    auto traffic = [](MemoryPool& pool, unsigned seed, std::atomic<int>* phase, int rounds) {
        std::mt19937 random(seed);
        std::vector<std::pair<void*, unsigned>> live;
        for (int i = 0; phase != nullptr ? phase->load(std::memory_order_relaxed) < 2 : i < rounds; ++i) {
            if (phase != nullptr && i == 100) {
                // The store of 1 cannot overwrite the final 2, because the main thread sets 2 only
                // after it has seen a value other than 0.
                phase->store(1); // the other thread may join now
            }
            // Holds at least 8 blocks before any is freed, then allocates or frees with equal
            // chance.
            if (live.size() < 8 || random() % 2 != 0) {
                unsigned size = random() % 100;
                void* block = PoolRealloc(pool, nullptr, size);
                ASSERT_NE(block, nullptr);
                // The size doubles as the seed, so address and size are enough to check the block
                // later.
                FillPattern(block, size, static_cast<unsigned char>(size));
                live.emplace_back(block, size);
            } else {
                std::size_t index = random() % live.size();
                ASSERT_TRUE(HasPattern(live[index].first, live[index].second,
                                       static_cast<unsigned char>(live[index].second)));
                PoolFree(pool, live[index].first);
                live[index] = live.back();
                live.pop_back();
            }
        }
        // Frees what is left, so that each thread's traffic balances to zero.
        for (auto& entry : live) {
            ASSERT_TRUE(HasPattern(entry.first, entry.second, static_cast<unsigned char>(entry.second)));
            PoolFree(pool, entry.first);
        }
    };
    for (int round = 0; round < 200; ++round) {
        MemoryPool pool("MemoryPoolTest.joined", POOL_KIND_GENERAL, 0);
        std::atomic<int> phase{0};
        std::thread first(traffic, std::ref(pool), static_cast<unsigned>(round), &phase, 0);
        // Waits until the first thread has gone through 100 steps, so that it has used the pool
        // before this thread joins.
        while (phase.load() == 0) {
            std::this_thread::yield();
        }
        traffic(pool, static_cast<unsigned>(round) + 1000u, nullptr, 2000);
        // Set only after this thread's 2000 rounds, so the first thread is kept in its loop for
        // the whole overlap. The join then has to come before the statistics are read.
        phase.store(2);
        first.join();
        const PoolStats stats = pool.GetStats();
        ASSERT_EQ(stats.liveBytes, 0u) << "round " << round;
        ASSERT_EQ(stats.liveBlocks, 0u) << "round " << round;
        ASSERT_EQ(stats.allocations, stats.frees) << "round " << round;
    }
}

// Eight threads start together on one pool. Each round makes one allocation, one reallocation and
// one free, so each counter must end at 8 x 2000 = 16000; a lost update would leave it lower.
TEST(MemoryPoolTest, ThreadsShareAPoolWithExactAccounting) {
    MemoryPool pool("MemoryPoolTest.shared", POOL_KIND_GENERAL, 0);
    const int threads = 8, rounds = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&pool] {
            for (int i = 0; i < rounds; ++i) {
                void* block = PoolRealloc(pool, nullptr, 16);
                block = PoolRealloc(pool, block, 64);
                PoolFree(pool, block);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const PoolStats stats = pool.GetStats();
    EXPECT_EQ(stats.liveBytes, 0u);
    EXPECT_EQ(stats.liveBlocks, 0u);
    EXPECT_EQ(stats.allocations, static_cast<uint64_t>(threads * rounds));
    EXPECT_EQ(stats.reallocations, static_cast<uint64_t>(threads * rounds));
    EXPECT_EQ(stats.frees, static_cast<uint64_t>(threads * rounds));
}

TEST(StringBufferTest, AllocatesCountTimesSizeAndAccountsIt) {
    // The string buffer counters are not this test's own, so the checks compare differences from
    // this starting point.
    PoolStats before = StringBufferGetStats();
    void* narrow = StringBufferAlloc(100, 1);
    void* wide = StringBufferAlloc(100, 2);
    ASSERT_TRUE(narrow && wide);
    std::memset(narrow, 'a', 100);
    std::memset(wide, 'b', 200);
    PoolStats during = StringBufferGetStats();
    // 100 x 1 + 100 x 2 = 300 bytes.
    EXPECT_EQ(during.liveBytes - before.liveBytes, 300u);
    EXPECT_EQ(during.liveBlocks - before.liveBlocks, 2u);
    EXPECT_EQ(during.allocations - before.allocations, 2u);

    StringBufferFree(narrow);
    StringBufferFree(wide);
    // Freeing null is allowed and not counted: the 3 frees expected at the end are narrow, wide
    // and the empty buffer.
    StringBufferFree(nullptr);
    // An empty string still gets a buffer of its own.
    void* empty = StringBufferAlloc(0, 2);
    ASSERT_NE(empty, nullptr);
    StringBufferFree(empty);
    PoolStats after = StringBufferGetStats();
    EXPECT_EQ(after.liveBytes, before.liveBytes);
    EXPECT_EQ(after.frees - before.frees, 3u);
}

// Its address lies in the test program's own image, which lets the test below look up that module.
int g_moduleAnchor = 0;

TEST(ModuleAllocHooksTest, ModulesAreFoundByAddressAndRegisteredWhileHooksLive) {
    ModuleHandle testProgram = ModuleOfAddress(&g_moduleAnchor);
    // A function's address works as well as a variable's. The two handles differ only if the
    // platform code is loaded as a shared library of its own.
    ModuleHandle platformLibrary = ModuleOfAddress(reinterpret_cast<const void*>(&PoolRealloc));
    ASSERT_NE(testProgram, nullptr);
    ASSERT_NE(platformLibrary, nullptr);
    EXPECT_NE(testProgram, platformLibrary);
    int onTheStack = 0;
    // The stack belongs to no module, so the lookup gives null.
    EXPECT_EQ(ModuleOfAddress(&onTheStack), nullptr);

    unsigned registeredBefore = ModuleAllocHooks::GetRegisteredCount();
    EXPECT_FALSE(ModuleAllocHooks::IsModuleRegistered(platformLibrary));
    {
        // Registration lasts as long as this object: the count rises by one inside the scope and
        // falls back when it ends. The test program's module stays unregistered throughout.
        ModuleAllocHooks hooks(platformLibrary);
        EXPECT_TRUE(ModuleAllocHooks::IsModuleRegistered(platformLibrary));
        EXPECT_FALSE(ModuleAllocHooks::IsModuleRegistered(testProgram));
        EXPECT_EQ(ModuleAllocHooks::GetRegisteredCount(), registeredBefore + 1);
        EXPECT_NE(std::string(hooks.GetModulePath()).find("libostrel_platform"), std::string::npos);
    }
    EXPECT_FALSE(ModuleAllocHooks::IsModuleRegistered(platformLibrary));
    EXPECT_EQ(ModuleAllocHooks::GetRegisteredCount(), registeredBefore);
}

} // namespace
