// ThreadedStatesTest.cpp: configuration states driven from several threads at once.
//
// Each thread owns its states; what the library shares between them (the library
// registry, the binding context stack, the luax_print buffer, the interpreter's memory
// pool) must give every thread exactly what it would get alone. The checks run in
// every build; a ThreadSanitizer build of this program shows the races themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Lua/lua.h"
#include "Ostrel/LuaBinding.h"
#include "Ostrel/LuaExtension.h"
#include "Ostrel/Ostrel.h"
#include "Platform/Memory.h"

namespace {

const int kThreads = 8;
const int kStatesPerThread = 40;

// Prints a text that only this state can expect, through the shared printing path.
int PrintOwnName(lua_State* L) {
    luax_print(L, "%s:%s", Ostrel::GetOstrel(L)->GetName(), std::string(300, 'p').c_str());
    return 0;
}

// One state's work: libraries, a bound callable that must see its own state as the
// context, printing, a garbage collection. Returns a description of what went wrong.
std::string RunOneState(int thread, int round) {
    const std::string name = "state-" + std::to_string(thread) + "-" + std::to_string(round);
    Ostrel config(name.c_str());
    std::string printed;
    std::string alerts;
    config.SetOnPrint([&printed](const char* text) { printed += text; });
    config.SetOnAlert([&alerts](const char* text) { alerts += text; });
    for (const char* library : {Ostrel::STDLIB_STRING, Ostrel::STDLIB_TABLE, Ostrel::STDLIB_MATH}) {
        if (!config.RegisterLibrary(library)) {
            return "cannot register " + std::string(library);
        }
    }
    int wrongContexts = 0;
    LuaBinding::Obj echo = LuaBinding::Bind(&config, "Echo", [&config, &wrongContexts](const char* text) {
        lua_State* L = LuaBinding::GetContext();
        if (L != config.GetState()) {
            ++wrongContexts;
            L = config.GetState();
        }
        lua_newtable(L);
        lua_pushstring(L, "name");
        lua_pushstring(L, text);
        lua_settable(L, -3);
        return LuaBinding::StackVar(L, 0);
    });
    lua_register(config.GetState(), "PrintOwnName", PrintOwnName);
    const char* script = "local total = 0\n"
                         "for i = 1, 300 do\n"
                         "  local t = Echo(string.rep('x', math.mod(i, 7)) .. i)\n"
                         "  total = total + string.len(t.name)\n"
                         "end\n"
                         "result = total\n"
                         "PrintOwnName()\n";
    if (!config.RunString(script, false)) {
        return "script failed: " + alerts;
    }
    config.DoGarbageCollectionNow();
    double result = 0;
    if (!config.GetNumber("result", result) || result != 1695) {
        return "wrong result " + std::to_string(result);
    }
    if (wrongContexts != 0) {
        return std::to_string(wrongContexts) + " calls saw another state as their context";
    }
    if (printed != name + ":" + std::string(300, 'p') + "\n") {
        return "printed " + printed.substr(0, 40);
    }
    return std::string();
}

TEST(ThreadedStatesTest, StatesOnManyThreadsEachGetWhatTheyWouldGetAlone) {
    { Ostrel first("first"); } // the one-time initialisation, and the pool "Lua"
    MemoryPool* pool = MemoryPool::Find("Lua");
    ASSERT_NE(pool, nullptr);
    const PoolStats before = pool->GetStats();

    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([thread, &failures] {
            for (int round = 0; round < kStatesPerThread && failures[thread].empty(); ++round) {
                failures[thread] = RunOneState(thread, round);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int thread = 0; thread < kThreads; ++thread) {
        EXPECT_EQ(failures[thread], "") << "thread " << thread;
    }
    // Every state is closed: the pool's accounting is back where it was.
    const PoolStats after = pool->GetStats();
    EXPECT_EQ(after.liveBytes, before.liveBytes);
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_EQ(after.allocations - before.allocations, after.frees - before.frees);
}

TEST(ThreadedStatesTest, AThreadPoolTakesTheBlocksOfThatThreadsStates) {
    { Ostrel first("first"); }
    MemoryPool& shared = *MemoryPool::Find("Lua");
    std::vector<std::unique_ptr<MemoryPool>> pools;
    for (int thread = 0; thread < kThreads; ++thread) {
        pools.push_back(std::make_unique<MemoryPool>(("worker " + std::to_string(thread)).c_str(), 0, 0));
    }
    const PoolStats sharedBefore = shared.GetStats();
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([thread, &pools, &failures] {
            Ostrel::ThreadPoolScope scope(*pools[thread]);
            for (int round = 0; round < 10 && failures[thread].empty(); ++round) {
                failures[thread] = RunOneState(thread, round);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int thread = 0; thread < kThreads; ++thread) {
        EXPECT_EQ(failures[thread], "") << "thread " << thread;
        const PoolStats stats = pools[thread]->GetStats();
        EXPECT_GT(stats.allocations, 1000u);
        EXPECT_EQ(stats.liveBytes, 0u);
        EXPECT_EQ(stats.allocations, stats.frees);
    }
    EXPECT_EQ(shared.GetStats().allocations, sharedBefore.allocations);

    // A state made in a scope and closed outside it gives its blocks back to the scope's
    // pool, and the blocks it makes meanwhile go to "Lua" and back there.
    MemoryPool own("own", 0, 0);
    std::unique_ptr<Ostrel> config;
    {
        Ostrel::ThreadPoolScope scope(own);
        config = std::make_unique<Ostrel>("moving");
    }
    EXPECT_TRUE(config->RunString("t = {} for i = 1, 1000 do t[i] = {i} end", false));
    config.reset();
    EXPECT_EQ(own.GetStats().liveBytes, 0u);
    EXPECT_GT(own.GetStats().allocations, 0u);
    EXPECT_EQ(shared.GetStats().liveBytes, sharedBefore.liveBytes);
}

} // namespace
