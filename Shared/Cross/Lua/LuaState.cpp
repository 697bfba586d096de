/*
** LuaState.cpp: opening and closing states, and creating and freeing
** threads.
**
** The main thread and the global state share one block, the first one a
** state allocates and the last one it frees. Everything else a state owns
** is reachable from the global state, so closing frees it all: after
** lua_close no byte allocated through the hooks is left. Running code,
** stacks growth and errors belong to LuaCall; this file only builds and
** tears down the structures.
*/
#include "Lua/LuaState.h"

#include <cstring>

#include "Lua/LuaCall.h"
#include "Lua/LuaFunction.h"
#include "Lua/LuaGC.h"
#include "Lua/LuaMemory.h"
#include "Lua/LuaParser.h"
#include "Lua/LuaString.h"
#include "Lua/LuaTable.h"
#include "Lua/LuaTagMethods.h"

namespace {

struct MainStateBlock {
    lua_State thread;
    GlobalState global;
};

/*
** The panic function of a new state, as Lua 5.0's: it does nothing and
** returns, after which the exit hook runs. A real function rather than
** none, so that a host that saves the previous panic function
** (lua_atpanic) and chains to it never calls a null pointer.
*/
int DefaultPanic(lua_State*) { return 0; }

/* the message of memory errors must exist before memory runs out */
constexpr char kMemoryErrorMessage[] = "not enough memory";

/* a thread with no stack yet, safe to free and to traverse */
void PreinitThread(lua_State* thread, GlobalState* g) {
    std::memset(static_cast<void*>(thread), 0, sizeof(lua_State));
    thread->tt = LUA_TTHREAD;
    thread->global = g;
    thread->allowHook = 1;
    SetNil(&thread->globals);
}

/* the base frame: a C frame whose "function" slot is nil */
void InitBaseFrame(lua_State* thread, int slots) {
    for (int i = 0; i < slots; ++i)
        SetNil(&thread->stack[i]);
    thread->stackSize = slots;
    thread->top = thread->stack;
    thread->stackLast = thread->stack + (slots - LuaLimit::StackExtra) - 1;
    std::memset(static_cast<void*>(thread->baseCi), 0, sizeof(CallFrame) * LuaLimit::BasicCallFrames);
    thread->sizeCi = LuaLimit::BasicCallFrames;
    thread->endCi = thread->baseCi + thread->sizeCi;
    thread->ci = thread->baseCi;
    thread->ci->flags = FrameNative;
    SetNil(thread->top++);
    thread->base = thread->ci->base = thread->top;
    thread->ci->top = thread->top + LUA_MINSTACK;
}

constexpr int kInitialSlots = LuaLimit::BasicStackSize + LuaLimit::StackExtra;

/* the stack and the first (C) frame of thread, charged to L */
void StackInit(lua_State* thread, lua_State* L) {
    thread->stack = MemoryNewArray<TValue>(L, kInitialSlots);
    thread->stackSize = kInitialSlots;
    thread->baseCi = MemoryNewArray<CallFrame>(L, LuaLimit::BasicCallFrames);
    thread->sizeCi = LuaLimit::BasicCallFrames;
    InitBaseFrame(thread, kInitialSlots);
}

/*
** The main thread's stack, made before anything can be run protected (a
** protected call needs a frame to return to). Failure returns false with
** nothing allocated.
*/
bool MainStackInit(lua_State* L) {
    std::size_t stackBytes = sizeof(TValue) * kInitialSlots;
    std::size_t frameBytes = sizeof(CallFrame) * LuaLimit::BasicCallFrames;
    L->stack = static_cast<TValue*>(MemoryRealloc(nullptr, nullptr, 0, stackBytes));
    if (L->stack == nullptr)
        return false;
    L->baseCi = static_cast<CallFrame*>(MemoryRealloc(nullptr, nullptr, 0, frameBytes));
    if (L->baseCi == nullptr) {
        MemoryRealloc(nullptr, L->stack, stackBytes, 0);
        L->stack = nullptr;
        return false;
    }
    G(L)->totalBytes += stackBytes + frameBytes;
    InitBaseFrame(L, kInitialSlots);
    return true;
}

void FreeStack(lua_State* L, lua_State* thread) {
    MemoryFreeArray(L, thread->baseCi, static_cast<std::size_t>(thread->sizeCi));
    MemoryFreeArray(L, thread->stack, static_cast<std::size_t>(thread->stackSize));
    thread->baseCi = nullptr;
    thread->stack = nullptr;
}

/* everything of a new state that can fail, run protected */
void OpenState(lua_State* L, void*) {
    StringTableResize(L, LuaLimit::MinStringTableSize);
    SetTable(&L->globals, TableNew(L, 0, 4));
    SetTable(Registry(L), TableNew(L, 4, 4));
    TagMethodsInit(L);
    LexerInit(L);
    StringFix(StringNewCString(L, kMemoryErrorMessage));
    G(L)->gcThreshold = 4 * G(L)->totalBytes;
}

/* frees every object, then the main block; L is the main thread */
void CloseState(lua_State* L) {
    GlobalState* g = G(L);
    GCFreeAll(L);
    MemoryFreeArray(L, g->strings.hash, static_cast<std::size_t>(g->strings.size));
    g->strings.hash = nullptr;
    g->strings.size = 0;
    LexerBufferFree(L, &g->lexerBuffer);
    FreeStack(L, L);
    /* the main block goes last, with no state left to count it against */
    MemoryRealloc(nullptr, reinterpret_cast<MainStateBlock*>(L), sizeof(MainStateBlock), 0);
}

} // namespace

lua_State* lua_open(void) {
    void* block = MemoryRealloc(nullptr, nullptr, 0, sizeof(MainStateBlock));
    if (block == nullptr)
        return nullptr;
    MainStateBlock* main = static_cast<MainStateBlock*>(block);
    lua_State* L = &main->thread;
    GlobalState* g = &main->global;
    PreinitThread(L, g);
    std::memset(static_cast<void*>(g), 0, sizeof(GlobalState));
    LexerBufferInit(&g->lexerBuffer);
    SetNil(&g->registry);
    g->mainThread = L;
    g->panic = DefaultPanic;
    g->instructionBudget = -1;
    g->gcThreshold = static_cast<std::size_t>(-1); /* no collection while opening */
    g->totalBytes = sizeof(MainStateBlock);
    if (!MainStackInit(L)) {
        MemoryRealloc(nullptr, block, sizeof(MainStateBlock), 0);
        return nullptr;
    }
    if (RunProtected(L, OpenState, nullptr) != 0) {
        CloseState(L);
        return nullptr;
    }
    return L;
}

void lua_close(lua_State* L) {
    L = G(L)->mainThread; /* only the whole state can be closed */
    UpvaluesClose(L, L->stack);
    L->errorJump = nullptr;
    CloseState(L);
}

lua_State* lua_newthread(lua_State* L) {
    GCCheck(L);
    lua_State* thread = ThreadNew(L);
    /* A new thread inherits the hook of the thread that creates it, as in later
       Lua releases: a host's count hook that limits a script (a time or
       instruction budget) then also covers the coroutines the script makes. */
    thread->hook = L->hook;
    thread->hookMask = L->hookMask;
    thread->baseHookCount = L->baseHookCount;
    thread->hookCount = L->baseHookCount;
    SetThread(L->top, thread);
    ++L->top;
    return thread;
}

lua_State* ThreadNew(lua_State* L) {
    lua_State* thread = static_cast<lua_State*>(MemoryAlloc(L, sizeof(lua_State)));
    PreinitThread(thread, G(L));
    /* linked before its stack exists: a failure below leaves a collectable thread */
    GCLink(L, thread, LUA_TTHREAD);
    StackInit(thread, L);
    thread->globals = L->globals;
    return thread;
}

void ThreadFree(lua_State* L, lua_State* thread) {
    if (thread->stack != nullptr)
        UpvaluesClose(thread, thread->stack);
    FreeStack(L, thread);
    MemoryFree(L, thread, sizeof(lua_State));
}
