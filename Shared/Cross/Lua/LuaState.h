/*
** LuaState.h: threads (lua_State), call frames and the global state.
**
** Layouts shared by the call machinery, the virtual machine, the collector
** and the C API. Opening and closing states lives in LuaState.cpp; stack
** growth, calls and errors in LuaCall; this header holds no behaviour
** beyond trivial accessors.
*/
#ifndef OSTREL_LUASTATE_H
#define OSTREL_LUASTATE_H

#include "Lua/LuaObject.h"
#include "Lua/LuaTagMethods.h"
#include "Lua/LuaZio.h"

struct ErrorRecovery; /* the innermost protected call, defined in LuaCall.cpp */

/* flags of a call frame */
enum CallFrameFlag : int {
    FrameNative = 1,    /* running a C function */
    FrameHasFrame = 2,  /* Lua function with an active luaV-execute activation on the C stack */
    FrameCalling = 4,   /* Lua function calling another one (its savedPc is valid) */
    FrameSavedPc = 8,   /* savedPc is up to date */
    FrameYielded = 16,  /* C function that yielded */
    /*
    ** A pcall whose protected call runs in the virtual machine's own
    ** activation (LuaVM.cpp): a frame of the C function pcall, with no C
    ** code running for it. It is a protected call like those of the
    ** errorJump chain; see InnermostInlinePcall.
    */
    FrameInlinePcall = 32,
    /*
    ** A Lua frame that the virtual machine entered for the work of an
    ** instruction or of an inline pcall (the frame below): its return
    ** finishes that work (ReturnToMachine) instead of a plain return.
    */
    FrameFinishesWork = 64,
};

/*
** Lost tail calls are counted up to this many: an endless tail-call loop
** must not overflow the count (it only feeds debug levels and return hooks).
*/
constexpr int MaxLostCalls = 0x7FFFFFFF;

/*
** A bit of lua_State::hookMask beside the LUA_MASK* bits of the debug
** hooks: the thread runs under the state's instruction budget, so every
** instruction goes through the tracing path (SpendBudget). lua_sethook
** leaves it alone and lua_gethookmask does not report it.
*/
constexpr lu_byte HookMaskBudget = 1 << 6;

/* one activation record */
struct CallFrame {
    StkId base;                 /* first register (first argument for C functions) */
    StkId top;                  /* for Lua: base + maxStackSize; for C: its reserved top */
    const Instruction* savedPc; /* Lua only: next instruction when not running */
    const TValue* constants;    /* Lua only, while flagged FrameCalling: its function's constants */
    int flags;                  /* CallFrameFlag bits (beside tailcalls: a new frame clears both at once) */
    int tailcalls;              /* number of tail calls lost under this frame (at most MaxLostCalls) */
    int nresults;               /* results wanted by the caller (LUA_MULTRET = all) */
    /*
    ** FrameFinishesWork for a metamethod: the caller's register that takes
    ** its result, or -1 for none. FrameInlinePcall: L->errorFunc to restore.
    */
    int resumeData;
    int activation;                  /* FrameInlinePcall: the activation of Execute that runs it */
    unsigned short savedNativeCalls; /* FrameInlinePcall: L->nativeCalls to restore */
};
/* the function of a frame sits just below its base */
inline StkId FrameFunction(const CallFrame* ci) { return ci->base - 1; }

struct StringTable {
    StringObject** hash;
    unsigned int count; /* strings in the table */
    int size;           /* buckets, a power of 2 */
};

/* state shared by all threads of one interpreter */
struct GlobalState {
    StringTable strings;
    GCObject* rootObjects;     /* every collectable object but full userdata */
    GCObject* rootUserdata;    /* full userdata (kept apart for finalisation) */
    GCObject* finalizeList;    /* userdata waiting for their __gc */
    LexerBuffer lexerBuffer;   /* scratch text buffer of the lexer and of concatenation */
    std::size_t gcThreshold;   /* collect when totalBytes reaches this */
    std::size_t totalBytes;    /* bytes allocated through the hooks by this state */
    int gcBlocked;             /* > 0 while the compiler builds unanchored objects */
    lua_CFunction panic;       /* called for errors outside every protected call */
    TValue registry;
    lua_State* mainThread;
    lua_State* runningThread;  /* thread whose code runs now, switched by lua_resume; nullptr = mainThread */
    long instructionBudget;    /* instructions the state's threads may still run; < 0: no budget */
    StringObject* tagMethodNames[TM_N];
    StringObject* typeNames[LUA_TTHREAD + 1]; /* what type() returns, by tag */
    StringObject* fixedNames[NAME_COUNT];
    bool sourceOnly;           /* lua_load refuses precompiled chunks (lua_setsourceonly) */
};

/* a thread: its stack, its call frames, its hooks */
struct lua_State : GCObject {
    lu_byte status;             /* 0, or LUA_YIELD-like status of a suspended coroutine (see LuaCall) */
    StkId top;                  /* first free slot */
    StkId base;                 /* base of the running function */
    GlobalState* global;
    CallFrame* ci;              /* the running frame */
    StkId stackLast;            /* last usable slot (StackExtra slots remain above it) */
    StkId stack;
    int stackSize;
    CallFrame* endCi;           /* one past the last allocated frame */
    CallFrame* baseCi;          /* the array of frames */
    int sizeCi;
    unsigned short nativeCalls; /* nested C calls (and parser levels) */
    lu_byte hookMask;
    lu_byte allowHook;
    lu_byte hookInitialised;
    int baseHookCount;
    int hookCount;
    lua_Hook hook;
    TValue globals;             /* table of globals of this thread */
    GCObject* openUpvalues;     /* open upvalues, sorted by stack level, highest first */
    GCObject* gclist;
    ErrorRecovery* errorJump;   /* innermost protected call */
    std::ptrdiff_t errorFunc;   /* stack offset of the current error handler, 0 for none */
};

inline GlobalState* G(lua_State* L) { return L->global; }
inline TValue* Registry(lua_State* L) { return &L->global->registry; }
inline TValue* Globals(lua_State* L) { return &L->globals; }

inline lua_State* ThreadValue(const TValue* o) { return static_cast<lua_State*>(o->value.gc); }
inline void SetThread(TValue* o, lua_State* th) { SetGCObject(o, th, LUA_TTHREAD); }

/* stack positions as offsets, valid across stack reallocation */
inline std::ptrdiff_t SaveStack(lua_State* L, StkId p) { return reinterpret_cast<char*>(p) - reinterpret_cast<char*>(L->stack); }
inline StkId RestoreStack(lua_State* L, std::ptrdiff_t n) { return reinterpret_cast<StkId>(reinterpret_cast<char*>(L->stack) + n); }
inline std::ptrdiff_t SaveFrame(lua_State* L, CallFrame* ci) { return reinterpret_cast<char*>(ci) - reinterpret_cast<char*>(L->baseCi); }
inline CallFrame* RestoreFrame(lua_State* L, std::ptrdiff_t n) { return reinterpret_cast<CallFrame*>(reinterpret_cast<char*>(L->baseCi) + n); }

/* create a coroutine sharing L's global state (linked into the collector) */
lua_State* ThreadNew(lua_State* L);
/* free a thread that is not the main one (called by the collector) */
void ThreadFree(lua_State* L, lua_State* thread);

#endif
