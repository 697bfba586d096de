// fuzz_lua.cpp: a libFuzzer target that loads and runs its input as a Lua chunk: source text,
// or a precompiled chunk (Lua 5.0's or this interpreter's own) when it starts with byte 27.
//
// Build and run from the root of the repository (each command is one line, wrapped
// here; build/fuzz/corpus takes the new inputs so that the seeds in fuzz/corpus stay as
// they are, and crashing inputs land in build/fuzz/artifacts):
//
//   cmake -S . -B build/fuzz -G Ninja -DOSTREL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
//         -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
//   cmake --build build/fuzz --target fuzz_lua
//   mkdir -p build/fuzz/corpus build/fuzz/artifacts
//   build/fuzz/fuzz/fuzz_lua -dict=fuzz/lua.dict -max_total_time=600 -rss_limit_mb=2048
//         -timeout=10 -artifact_prefix=build/fuzz/artifacts/ build/fuzz/corpus fuzz/corpus
// and for precompiled chunks, from the seeds in fuzz/chunk-corpus:
//   mkdir -p build/fuzz/chunk-corpus
//   build/fuzz/fuzz/fuzz_lua -max_total_time=600 -rss_limit_mb=2048 -timeout=10
//         -artifact_prefix=build/fuzz/artifacts/ build/fuzz/chunk-corpus fuzz/chunk-corpus
//
// Each input runs in a fresh interpreter state with the base (and coroutine), table,
// string and math libraries. The io, os and debug libraries are not opened, and the
// base library's dofile, loadfile and require are removed, so that a script can neither
// touch files nor the process nor switch off the limits below:
//   - an instruction budget, counted by a count hook in the main thread and in every
//     coroutine, past which the script gets a run-time error;
//   - a memory limit, kept by allocation hooks that count live bytes and refuse blocks
//     past it (the interpreter then raises its memory error);
//   - after lua_close every byte and block must have come back: otherwise the target
//     aborts, which libFuzzer reports as a crash with the input that caused it.
// Output of print goes to a _PRINT that drops it.
//
// A precompiled chunk runs under the same limits once the loader has accepted it: the
// loader must refuse whatever could make the virtual machine misbehave.
//
// What it does not do: it does not bound the time spent inside a single library function
// (a pathological pattern can still run into libFuzzer's -timeout) and checks no
// results, only that nothing crashes, trips a sanitizer or leaks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "Lua/LuaHooks.h"
#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"

namespace {

constexpr int kHookInterval = 1000;
constexpr long kInstructionBudget = 1000000;
constexpr std::size_t kMemoryLimit = std::size_t(64) << 20;

// Exact accounting of the interpreter's memory. Sizes are kept beside the blocks rather
// than in a header in front of them, so that AddressSanitizer sees each block exactly as
// the interpreter asked for it and catches an access one byte outside.
struct InterpreterMemory {
    std::unordered_map<void*, std::size_t> blockSizes;
    std::size_t liveBytes = 0;
};

InterpreterMemory& Memory() {
    static InterpreterMemory memory;
    return memory;
}

[[noreturn]] void Fail(const char* message) {
    std::fprintf(stderr, "fuzz_lua: %s\n", message);
    std::abort();
}

void* CountingRealloc(void* block, std::size_t size) {
    InterpreterMemory& memory = Memory();
    std::size_t oldSize = 0;
    auto known = memory.blockSizes.end();
    if (block != nullptr) {
        known = memory.blockSizes.find(block);
        if (known == memory.blockSizes.end()) {
            Fail("realloc of a block that the interpreter does not own");
        }
        oldSize = known->second;
    }
    if (size > kMemoryLimit || memory.liveBytes - oldSize > kMemoryLimit - size) {
        return nullptr; // refused: the interpreter keeps the old block and raises its memory error
    }
    void* resized = std::realloc(block, size);
    if (resized == nullptr) {
        return nullptr;
    }
    if (block != nullptr) {
        memory.blockSizes.erase(known);
    }
    memory.blockSizes.emplace(resized, size);
    memory.liveBytes = memory.liveBytes - oldSize + size;
    return resized;
}

void CountingFree(void* block) {
    InterpreterMemory& memory = Memory();
    auto known = memory.blockSizes.find(block);
    if (known == memory.blockSizes.end()) {
        Fail("free of a block that the interpreter does not own");
    }
    memory.liveBytes -= known->second;
    memory.blockSizes.erase(known);
    std::free(block);
}

// An error outside every protected call: in this target that is always a fault, since
// everything runs under lua_pcall.
void UnprotectedError(int status) {
    std::fprintf(stderr, "fuzz_lua: error outside a protected call (status %d)\n", status);
    std::abort();
}

long g_instructionsRun = 0;

void CountInstructions(lua_State* L, lua_Debug*) {
    g_instructionsRun += kHookInterval;
    if (g_instructionsRun > kInstructionBudget) {
        // From now on every instruction of this thread fails. With the hook still every
        // 1000 instructions, `while true do pcall(f) end' with an endless f would catch
        // each error inside f and never stop: the hook would always fire inside f.
        lua_sethook(L, CountInstructions, LUA_MASKCOUNT, 1);
        luaL_error(L, "instruction budget exhausted");
    }
}

void LimitInstructions(lua_State* L) { lua_sethook(L, CountInstructions, LUA_MASKCOUNT, kHookInterval); }

int DiscardOutput(lua_State*) { return 0; }

// Hooks belong to one thread and a new coroutine starts without any, so coroutine.create
// is wrapped: the original runs first (upvalue 1), then the new thread gets the count hook.
int CreateLimitedCoroutine(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    if (lua_type(L, -1) == LUA_TTHREAD) {
        LimitInstructions(lua_tothread(L, -1));
    }
    return 1;
}

// The function that coroutine.wrap returns, built on lua_resume so that it runs the
// thread that CreateLimitedCoroutine made (upvalue 1).
int ResumeWrappedCoroutine(lua_State* L) {
    lua_State* thread = lua_tothread(L, lua_upvalueindex(1));
    const int argumentCount = lua_gettop(L);
    if (!lua_checkstack(thread, argumentCount)) {
        return luaL_error(L, "too many arguments to resume");
    }
    lua_xmove(L, thread, argumentCount);
    if (lua_resume(thread, argumentCount) != 0) {
        lua_xmove(thread, L, 1); // the error message
        return lua_error(L);
    }
    const int resultCount = lua_gettop(thread);
    if (!lua_checkstack(L, resultCount)) {
        return luaL_error(L, "too many results to resume");
    }
    lua_xmove(thread, L, resultCount);
    return resultCount;
}

// coroutine.wrap(f): a limited coroutine (upvalue 1 is the wrapped coroutine.create)
// behind ResumeWrappedCoroutine.
int WrapLimitedCoroutine(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_settop(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, 1, 1);
    lua_pushcclosure(L, ResumeWrappedCoroutine, 1);
    return 1;
}

void SetGlobal(lua_State* L, const char* name) {
    lua_pushstring(L, name);
    lua_insert(L, -2);
    lua_settable(L, LUA_GLOBALSINDEX);
}

void RemoveGlobal(lua_State* L, const char* name) {
    lua_pushnil(L);
    SetGlobal(L, name);
}

// Replaces coroutine.create and coroutine.wrap by the limited ones.
void LimitCoroutines(lua_State* L) {
    lua_pushstring(L, LUA_COLIBNAME);
    lua_gettable(L, LUA_GLOBALSINDEX);
    if (lua_type(L, -1) != LUA_TTABLE) {
        Fail("the base library opened no coroutine table");
    }
    const int coroutineTable = lua_gettop(L);
    lua_pushstring(L, "create");
    lua_pushstring(L, "create");
    lua_rawget(L, coroutineTable);
    lua_pushcclosure(L, CreateLimitedCoroutine, 1);
    lua_rawset(L, coroutineTable);

    lua_pushstring(L, "wrap");
    lua_pushstring(L, "create");
    lua_rawget(L, coroutineTable);
    lua_pushcclosure(L, WrapLimitedCoroutine, 1);
    lua_rawset(L, coroutineTable);
    lua_settop(L, coroutineTable - 1);
}

void OpenSafeLibraries(lua_State* L) {
    const lua_CFunction openers[] = {luaopen_base, luaopen_table, luaopen_string, luaopen_math};
    for (lua_CFunction open : openers) {
        open(L);
        lua_settop(L, 0);
    }
    RemoveGlobal(L, "dofile");
    RemoveGlobal(L, "loadfile");
    RemoveGlobal(L, "require");
    LimitCoroutines(L);
    lua_pushcfunction(L, DiscardOutput);
    SetGlobal(L, "_PRINT");
}

void InstallHooksOnce() {
    static bool installed = false;
    if (!installed) {
        lua_setallochooks(CountingRealloc, CountingFree);
        lua_setexithook(UnprotectedError);
        installed = true;
    }
}

} // namespace

// Undefined behaviour counts as a crash, not as a report that scrolls by.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InstallHooksOnce();
    lua_State* L = lua_open();
    if (L == nullptr) {
        Fail("lua_open failed with an empty heap");
    }
    g_instructionsRun = 0;
    OpenSafeLibraries(L);
    LimitInstructions(L);

    if (luaL_loadbuffer(L, reinterpret_cast<const char*>(data), size, "=fuzz") == 0) {
        lua_pcall(L, 0, 0, 0);
    }
    lua_close(L);

    const InterpreterMemory& memory = Memory();
    if (memory.liveBytes != 0 || !memory.blockSizes.empty()) {
        std::fprintf(stderr, "fuzz_lua: %zu bytes in %zu blocks still live after lua_close\n", memory.liveBytes,
                     memory.blockSizes.size());
        std::abort();
    }
    return 0;
}
