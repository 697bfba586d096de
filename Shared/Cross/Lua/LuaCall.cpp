/*
** LuaCall.cpp: the call machinery of the interpreter.
**
** Errors and protected calls, the growth of the value stack and of the
** call-frame array, the call and return protocol (Lua 5.0's `arg' table for
** vararg functions, C functions with LUA_MINSTACK free slots, the __call
** metamethod), hook dispatch, coroutines (lua_resume, lua_yield) and the
** protected entry to the compiler.
**
** Running Lua code is the virtual machine's business (LuaVM.cpp); error
** messages with variable names are built in LuaDebug.cpp.
**
** Invariants relied on here and in the virtual machine:
** - L->base == L->ci->base at all times outside this file's own critical
**   sections.
** - A frame's savedPc is up to date whenever anything that may raise an
**   error, run a hook or run the collector is called from that frame.
** - A Lua frame whose caller is flagged FrameCalling, or that is flagged
**   FrameFinishesWork (its caller may then be an inline pcall), runs in the
**   same activation of Execute as its caller; any other Lua frame was
**   entered through Call() or lua_resume, which are C-level recursions and
**   are counted in L->nativeCalls.
*/
#include "Lua/LuaCall.h"

#include <climits>
#include <cstring>
#include <exception>
#include <new>

#include "Lua/LuaDebug.h"
#include "Lua/LuaDump.h"
#include "Lua/LuaEmbed.h"
#include "Lua/LuaFunction.h"
#include "Lua/LuaGC.h"
#include "Lua/LuaMemory.h"
#include "Lua/LuaParser.h"
#include "Lua/LuaString.h"
#include "Lua/LuaTable.h"
#include "Lua/LuaVM.h"

/*
** One protected call in progress. Chained through L->errorJump; lives on
** the C stack of RunProtected.
*/
struct ErrorRecovery {
    ErrorRecovery* previous;
    unsigned short nativeCalls; /* L->nativeCalls when the protected call began */
    std::ptrdiff_t frame;       /* SaveFrame of the frame above which the frames run inside it */
    bool coroutineBoundary;     /* lua_resume's own protection: yields may stop here */
};

namespace {

/* frames granted beyond LuaLimit::MaxCalls so that an error handler can run after "stack overflow" */
constexpr int ExtraCallFrames = LuaLimit::MaxCalls / 8;
/* the value stack never grows past this many slots ("stack overflow") */
constexpr int MaxStackSlots = 1 << 23;
/* slots granted beyond MaxStackSlots for reporting that overflow */
constexpr int ExtraStackSlots = 10 * LUA_MINSTACK;

int RunProtectedWith(lua_State* L, ProtectedFunction f, void* userData, bool coroutineBoundary) {
    std::ptrdiff_t oldFrame = SaveFrame(L, L->ci);
    /* a resumed coroutine's frames all run inside its resume, down to the base frame; the
       frame it resumes at (the C function that yielded) is about to go */
    std::ptrdiff_t firstFrame = coroutineBoundary ? SaveFrame(L, L->baseCi) : oldFrame;
    ErrorRecovery recovery{L->errorJump, L->nativeCalls, firstFrame, coroutineBoundary};
    int status = 0;
    L->errorJump = &recovery;
    try {
        f(L, userData);
    } catch (LuaError& error) {
        L->ci = RestoreFrame(L, oldFrame);
        L->base = L->ci->base;
        L->errorJump = recovery.previous;
        L->nativeCalls = recovery.nativeCalls;
        /* an error of another thread (code of this one called into it) is not ours to stop */
        if (error.thread != L) throw;
        return error.status;
    } catch (...) {
        /* not an error of the interpreter: this call is abandoned, its records restored */
        L->ci = RestoreFrame(L, oldFrame);
        L->base = L->ci->base;
        L->errorJump = recovery.previous;
        L->nativeCalls = recovery.nativeCalls;
        throw;
    }
    L->errorJump = recovery.previous;
    L->nativeCalls = recovery.nativeCalls;
    return status;
}

/* after an error: give back the frames granted for handling a "stack overflow" */
void RestoreStackLimit(lua_State* L) {
    if (L->sizeCi > LuaLimit::MaxCalls) {
        int inUse = static_cast<int>(L->ci - L->baseCi);
        if (inUse + 1 < LuaLimit::MaxCalls) ReallocCallFrames(L, LuaLimit::MaxCalls);
    }
}

void GrowCallFrames(lua_State* L) {
    if (L->sizeCi > LuaLimit::MaxCalls) ThrowError(L, LUA_ERRERR); /* overflow while handling one */
    if (L->sizeCi >= LuaLimit::MaxCalls) {
        ReallocCallFrames(L, LuaLimit::MaxCalls + ExtraCallFrames);
        RunError(L, "stack overflow");
    }
    int newSize = 2 * L->sizeCi;
    if (newSize > LuaLimit::MaxCalls) newSize = LuaLimit::MaxCalls;
    if (newSize < LuaLimit::BasicCallFrames) newSize = LuaLimit::BasicCallFrames;
    ReallocCallFrames(L, newSize);
}

/*
** The value at func is not a function: call its __call metamethod with
** the value as first argument, shifting the arguments up by one.
*/
StkId InsertCallMetamethod(lua_State* L, StkId func) {
    const TValue* method = TagMethodOf(L, func, TM_CALL);
    if (!IsFunction(method)) TypeError(L, func, "call");
    TValue handler;
    CopyValue(&handler, method);
    std::ptrdiff_t funcOffset = SaveStack(L, func);
    EnsureStack(L, 1);
    func = RestoreStack(L, funcOffset);
    for (StkId p = L->top; p > func; --p) CopyValue(p, p - 1);
    ++L->top;
    CopyValue(func, &handler);
    return func;
}

/*
** Lua 5.0's vararg convention: the arguments beyond the fixed parameters
** go into a new table (with their count in field "n") that becomes the
** local right after the parameters. Out of line: the plain entry stays small.
*/
__attribute__((noinline)) void AdjustVarargs(lua_State* L, int fixedParams, StkId base) {
    int actual = static_cast<int>(L->top - base);
    if (actual < fixedParams) {
        EnsureStack(L, fixedParams - actual);
        for (; actual < fixedParams; ++actual) SetNil(L->top++);
    }
    int extra = actual - fixedParams;
    Table* args = TableNew(L, extra, 1);
    /* the extra values stay on the stack (and alive) until the table is anchored */
    StkId first = L->top - extra;
    for (int i = 0; i < extra; ++i) CopyValue(TableSetInt(L, args, i + 1), first + i);
    SetNumber(TableSetString(L, args, G(L)->fixedNames[NAME_N]), static_cast<lua_Number>(extra));
    L->top -= extra;
    SetTable(L->top, args);
    ++L->top;
}

StkId CallReturnHooks(lua_State* L, StkId firstResult) {
    std::ptrdiff_t firstOffset = SaveStack(L, firstResult);
    CallHook(L, LUA_HOOKRET, -1);
    if (!(L->ci->flags & FrameNative)) {
        /* one event for every call that a tail call replaced under this frame */
        while (L->ci->tailcalls > 0) {
            --L->ci->tailcalls;
            CallHook(L, LUA_HOOKTAILRET, -1);
        }
    }
    return RestoreStack(L, firstOffset);
}

/* enter the Lua function at func: push its frame and prepare its registers */
__attribute__((noinline)) StkId EnterScriptFunction(lua_State* L, StkId func, int nresults, int tailcalls) {
    Proto* p = static_cast<ScriptClosure*>(ClosureValue(func))->p;
    if (p->isVararg) {
        std::ptrdiff_t funcOffset = SaveStack(L, func);
        AdjustVarargs(L, p->numParams, func + 1);
        func = RestoreStack(L, funcOffset);
    } else if (L->top > func + 1 + p->numParams) {
        L->top = func + 1 + p->numParams; /* extra arguments are dropped */
    }
    if (__builtin_expect(L->stackLast - L->top <= p->maxStackSize || L->ci + 1 >= L->endCi, 0)) {
        /* the stack first, then the frames, each grown only when short */
        std::ptrdiff_t funcOffset = SaveStack(L, func);
        EnsureStack(L, p->maxStackSize);
        if (L->ci + 1 >= L->endCi) GrowCallFrames(L);
        func = RestoreStack(L, funcOffset);
    }
    CallFrame* ci = ++L->ci;
    StkId base = func + 1;
    ci->base = base;
    L->base = base;
    StkId top = base + p->maxStackSize;
    ci->top = top;
    ci->savedPc = p->code;
    ci->tailcalls = tailcalls;
    ci->flags = 0;
    ci->nresults = nresults;
    /* two at a time: the slot past the top may be cleared too (the stack keeps StackExtra above stackLast) */
    for (StkId slot = L->top; slot < top; slot += 2) {
        SetNil(slot);
        SetNil(slot + 1);
    }
    L->top = top;
    if (L->hookMask & LUA_MASKCALL) CallHook(L, LUA_HOOKCALL, -1);
    return L->base;
}

CallKind RunNativeFunction(lua_State* L, StkId func, int nresults) {
    std::ptrdiff_t funcOffset = SaveStack(L, func);
    EnsureStack(L, LUA_MINSTACK);
    CallFrame* ci = PushFrame(L);
    StkId base = RestoreStack(L, funcOffset) + 1;
    ci->base = base;
    L->base = base;
    ci->top = L->top + LUA_MINSTACK;
    ci->savedPc = nullptr;
    ci->tailcalls = 0;
    ci->flags = FrameNative;
    ci->nresults = nresults;
    if (L->hookMask & LUA_MASKCALL) CallHook(L, LUA_HOOKCALL, -1);
    int n = CallNative(L, static_cast<NativeClosure*>(ClosureValue(base - 1)));
    if (n < 0) {
        if (L->status == LuaYieldStatus) return CallKind::NativeYielded;
        n = 0;
    }
    std::ptrdiff_t available = L->top - L->base;
    if (n > available) n = static_cast<int>(available);
    PostcallFunction(L, L->ci, L->top - n);
    return CallKind::NativeDone;
}

}  // namespace

[[noreturn]] void ThrowError(lua_State* L, int status) {
    if (CallFrame* inlinePcall = InnermostInlinePcall(L)) {
        InlineUnwind unwind;
        unwind.status = status;
        unwind.thread = L;
        unwind.frame = SaveFrame(L, inlinePcall);
        throw unwind;
    }
    if (L->errorJump != nullptr) throw LuaError{status, L};
    if (G(L)->panic != nullptr) G(L)->panic(L);
    CallExitHook(1);
}

[[noreturn]] void RaiseHostException(lua_State* L, int status) {
    /* the text is copied into the state before the handler ends */
    try {
        throw;
    } catch (const std::bad_alloc&) {
        ThrowError(L, LUA_ERRMEM);
    } catch (const std::exception& error) {
        PushFString(L, "%s", error.what());
    } catch (...) {
        PushFString(L, "%s", "unknown C++ exception");
    }
    ThrowError(L, status);
}

void SpendBudget(lua_State* L) {
    GlobalState* g = G(L);
    if (g->instructionBudget < 0) { /* the budget ended while this thread was away */
        L->hookMask &= static_cast<lu_byte>(~HookMaskBudget);
        return;
    }
    /* an exhausted budget stays exhausted: every further instruction raises again, so
       that protected calls in a loop cannot keep a script running */
    if (g->instructionBudget == 0) RunError(L, "instruction budget exhausted");
    --g->instructionBudget;
}

void ChargeInstructions(lua_State* L, long long count) {
    if (count <= 0) return;
    if (L->hookMask & HookMaskBudget) {
        GlobalState* g = G(L);
        if (g->instructionBudget < 0) {
            L->hookMask &= static_cast<lu_byte>(~HookMaskBudget);
        } else if (count > g->instructionBudget) {
            /* the work went past what was left: nothing is left */
            g->instructionBudget = 0;
            RunError(L, "instruction budget exhausted");
        } else {
            g->instructionBudget -= static_cast<long>(count);
        }
    }
    /* the hook fires where a run of that many instructions would make it fire */
    while ((L->hookMask & LUA_MASKCOUNT) && L->baseHookCount > 0 && count >= L->hookCount) {
        if (L->hookCount > 0) count -= L->hookCount;
        L->hookCount = L->baseHookCount;
        if (L->hook == nullptr || !L->allowHook) { /* inside a hook: nothing fires, only the count moves */
            count %= L->baseHookCount;
            continue;
        }
        CallHook(L, LUA_HOOKCOUNT, -1); /* it may change the hooks for the rest of the work */
    }
    if ((L->hookMask & LUA_MASKCOUNT) && L->baseHookCount > 0) L->hookCount -= static_cast<int>(count);
}

CallFrame* InnermostInlinePcall(lua_State* L) {
    CallFrame* floor = L->errorJump != nullptr ? RestoreFrame(L, L->errorJump->frame) : L->baseCi;
    for (CallFrame* ci = L->ci; ci > floor; --ci) {
        if (ci->flags & FrameInlinePcall) return ci;
    }
    return nullptr;
}

void UnwindToInlinePcall(lua_State* L, CallFrame* frame, int status) {
    StkId result = FrameFunction(frame);
    int nresults = frame->nresults;
    /* what lua_pcall does for the C function pcall, and then pcall itself */
    UpvaluesClose(L, result + 1);
    SetErrorObject(L, status, result + 1);
    SetBoolean(result, 0);
    L->errorFunc = frame->resumeData;
    L->nativeCalls = frame->savedNativeCalls;
    L->allowHook = 1;
    CallFrame* caller = frame - 1;
    L->ci = caller;
    L->base = caller->base;
    caller->flags &= ~FrameCalling;
    if (nresults >= 0) {
        for (int i = 2; i < nresults; ++i) SetNil(result + i);
        L->top = caller->top;
    }
    RestoreStackLimit(L);
}

int RunProtected(lua_State* L, ProtectedFunction f, void* userData) {
    return RunProtectedWith(L, f, userData, false);
}

void SetErrorObject(lua_State* L, int status, StkId oldTop) {
    switch (status) {
    case LUA_ERRMEM:
        SetString(oldTop, StringNewCString(L, "not enough memory"));
        break;
    case LUA_ERRERR:
        SetString(oldTop, StringNewCString(L, "error in error handling"));
        break;
    default: /* the error value is at the top */
        CopyValue(oldTop, L->top - 1);
        break;
    }
    L->top = oldTop + 1;
}

int ProtectedCall(lua_State* L, ProtectedFunction f, void* userData, std::ptrdiff_t oldTop,
                  std::ptrdiff_t errorFunc) {
    unsigned short oldNativeCalls = L->nativeCalls;
    std::ptrdiff_t oldFrame = SaveFrame(L, L->ci);
    lu_byte oldAllowHook = L->allowHook;
    std::ptrdiff_t oldErrorFunc = L->errorFunc;
    L->errorFunc = errorFunc;
    int status;
    try {
        status = RunProtected(L, f, userData);
    } catch (...) {
        /* abandoned (see RunProtectedWith): nothing above oldTop survives */
        StkId top = RestoreStack(L, oldTop);
        UpvaluesClose(L, top);
        L->top = top;
        L->nativeCalls = oldNativeCalls;
        L->ci = RestoreFrame(L, oldFrame);
        L->base = L->ci->base;
        L->allowHook = oldAllowHook;
        L->errorFunc = oldErrorFunc;
        RestoreStackLimit(L);
        throw;
    }
    if (status != 0) {
        StkId top = RestoreStack(L, oldTop);
        UpvaluesClose(L, top);
        SetErrorObject(L, status, top);
        L->nativeCalls = oldNativeCalls;
        L->ci = RestoreFrame(L, oldFrame);
        L->base = L->ci->base;
        L->allowHook = oldAllowHook;
        RestoreStackLimit(L);
    }
    L->errorFunc = oldErrorFunc;
    return status;
}

void ReallocStack(lua_State* L, int newSize) {
    int realSize = newSize + 1 + LuaLimit::StackExtra;
    TValue* oldStack = L->stack;
    int oldSize = L->stackSize;
    TValue* newStack = MemoryNewArray<TValue>(L, static_cast<std::size_t>(realSize));
    int kept = oldSize < realSize ? oldSize : realSize;
    for (int i = 0; i < kept; ++i) newStack[i] = oldStack[i];
    for (int i = kept; i < realSize; ++i) SetNil(&newStack[i]);
    /* every pointer into the old block moves by the same offset */
    auto moved = [oldStack, newStack](StkId p) { return newStack + (p - oldStack); };
    L->top = moved(L->top);
    L->base = moved(L->base);
    for (GCObject* o = L->openUpvalues; o != nullptr; o = o->next) {
        UpValue* up = static_cast<UpValue*>(o);
        up->v = moved(up->v);
    }
    for (CallFrame* ci = L->baseCi; ci <= L->ci; ++ci) {
        ci->base = moved(ci->base);
        ci->top = moved(ci->top);
    }
    L->stack = newStack;
    L->stackSize = realSize;
    L->stackLast = newStack + newSize;
    MemoryFreeArray(L, oldStack, static_cast<std::size_t>(oldSize));
}

void CheckStack(lua_State* L, int n) {
    if (L->stackLast - L->top > n) return;
    long long used = L->top - L->stack;
    long long usable = L->stackLast - L->stack;
    long long needed = used + static_cast<long long>(n) + 1;
    if (n < 0 || needed > MaxStackSlots) {
        /* like the frames: some room to report the error, and no more */
        if (usable >= MaxStackSlots + ExtraStackSlots) ThrowError(L, LUA_ERRERR);
        if (used + LUA_MINSTACK > usable) ReallocStack(L, MaxStackSlots + ExtraStackSlots);
        RunError(L, "stack overflow");
    }
    long long newSize = 2 * usable;
    if (newSize < needed) newSize = needed;
    if (newSize > MaxStackSlots) newSize = MaxStackSlots;
    ReallocStack(L, static_cast<int>(newSize));
}

void ReallocCallFrames(lua_State* L, int newSize) {
    CallFrame* oldFrames = L->baseCi;
    int oldSize = L->sizeCi;
    CallFrame* newFrames = MemoryNewArray<CallFrame>(L, static_cast<std::size_t>(newSize));
    int inUse = static_cast<int>(L->ci - oldFrames) + 1;
    for (int i = 0; i < inUse && i < newSize; ++i) newFrames[i] = oldFrames[i];
    L->ci = newFrames + (L->ci - oldFrames);
    L->baseCi = newFrames;
    L->sizeCi = newSize;
    L->endCi = newFrames + newSize;
    MemoryFreeArray(L, oldFrames, static_cast<std::size_t>(oldSize));
}

CallFrame* PushFrame(lua_State* L) {
    if (L->ci + 1 >= L->endCi) GrowCallFrames(L);
    return ++L->ci;
}

void IncrementNativeCalls(lua_State* L) {
    if (++L->nativeCalls >= LuaLimit::MaxNativeCalls) {
        if (L->nativeCalls == LuaLimit::MaxNativeCalls) RunError(L, "C stack overflow");
        /* an error handler that keeps overflowing */
        if (L->nativeCalls >= LuaLimit::MaxNativeCalls + (LuaLimit::MaxNativeCalls >> 3))
            ThrowError(L, LUA_ERRERR);
    }
}

CallKind PrepareCall(lua_State* L, StkId func, int nresults) {
    if (!IsFunction(func)) func = InsertCallMetamethod(L, func);
    if (!ClosureValue(func)->isNative) {
        EnterScriptFunction(L, func, nresults, 0);
        return CallKind::Script;
    }
    return RunNativeFunction(L, func, nresults);
}

CallKind PrepareTailCall(lua_State* L, StkId func) {
    if (!IsFunction(func)) func = InsertCallMetamethod(L, func);
    if (ClosureValue(func)->isNative) return RunNativeFunction(L, func, LUA_MULTRET);
    CallFrame* ci = L->ci;
    StkId destination = FrameFunction(ci);
    if (L->openUpvalues != nullptr && static_cast<UpValue*>(L->openUpvalues)->v >= ci->base)
        UpvaluesClose(L, ci->base);
    int count = static_cast<int>(L->top - func);
    for (int i = 0; i < count; ++i) CopyValue(destination + i, func + i);
    L->top = destination + count;
    int tailcalls = ci->tailcalls < MaxLostCalls ? ci->tailcalls + 1 : MaxLostCalls;
    int nresults = ci->nresults;
    int finishes = ci->flags & FrameFinishesWork;
    int resumeData = ci->resumeData;
    /*
    ** The frame is reused: popping it first keeps the frame array from
    ** growing. The call hook runs in the callee's frame after the move, so
    ** that, as in Lua 5.0, the level above it is the erased caller
    ** ("(tail call)") and the callee itself has no name.
    */
    L->ci = ci - 1;
    L->base = L->ci->base;
    EnterScriptFunction(L, destination, nresults, tailcalls);
    /* the callee's return finishes what the replaced frame's would have */
    L->ci->flags |= finishes;
    L->ci->resumeData = resumeData;
    return CallKind::Script;
}

StkId PrecallFunction(lua_State* L, StkId func, int nresults) {
    if (PrepareCall(L, func, nresults) == CallKind::Script) return L->base;
    return nullptr;
}

StkId PrecallFunction(lua_State* L, StkId func) { return PrecallFunction(L, func, LUA_MULTRET); }

namespace {

/*
** The end of a call without its return hooks: the frame ci is popped and
** the results first..last (on this stack or another one) go where its
** function was, as many as the caller wanted.
*/
inline void MoveResults(lua_State* L, CallFrame* ci, const TValue* first, const TValue* last) {
    StkId result = FrameFunction(ci);
    int wanted = ci->nresults;
    L->ci = ci - 1;
    L->base = L->ci->base;
    while (wanted != 0 && first < last) {
        CopyValue(result++, first++);
        --wanted;
    }
    while (wanted-- > 0) SetNil(result++);
    L->top = result;
}

}  // namespace

void PostcallFunction(lua_State* L, CallFrame* ci, StkId firstResult) {
    if (L->hookMask & LUA_MASKRET) firstResult = CallReturnHooks(L, firstResult);
    ci = L->ci; /* the hooks may have moved the frames */
    MoveResults(L, ci, firstResult, L->top);
}

void Call(lua_State* L, StkId func, int nresults) {
    IncrementNativeCalls(L);
    if (PrepareCall(L, func, nresults) == CallKind::Script) {
        StkId firstResult = Execute(L);
        PostcallFunction(L, L->ci, firstResult);
    }
    --L->nativeCalls;
    GCCheck(L);
}

void CallHook(lua_State* L, int event, int line) {
    lua_Hook hook = L->hook;
    if (hook == nullptr || !L->allowHook) return;
    CallFrame* ci = L->ci;
    std::ptrdiff_t top = SaveStack(L, L->top);
    std::ptrdiff_t frameTop = SaveStack(L, ci->top);
    lua_Debug ar;
    ar.event = event;
    ar.currentline = line;
    ar.i_ci = event == LUA_HOOKTAILRET ? 0 : static_cast<int>(ci - L->baseCi);
    /* the hook's own values go above every register of a Lua frame, so that its locals stay intact */
    if (!(ci->flags & FrameNative) && ci != L->baseCi && L->top < ci->top) L->top = ci->top;
    EnsureStack(L, LUA_MINSTACK);
    L->ci->top = L->top + LUA_MINSTACK;
    L->allowHook = 0;
    /* a hook is a C-level call: nothing may yield across it */
    ++L->nativeCalls;
    try {
        hook(L, &ar);
    } catch (const LuaError&) {
        throw;
    } catch (...) {
        RaiseHostException(L, LUA_ERRRUN);
    }
    --L->nativeCalls;
    L->allowHook = 1;
    L->ci->top = RestoreStack(L, frameTop);
    L->top = RestoreStack(L, top);
}

/*
** Coroutines. A coroutine is a thread whose first frame (above its base
** frame) is the function it was created with. lua_yield may suspend it
** only from a C function called by Lua code of that coroutine with no
** C-level call in between, so the whole suspended stack is Lua frames plus
** the yielding C frame on top, and resuming needs no C stack of its own.
*/
namespace {

void ResumeBody(lua_State* L, void* userData) {
    int nargs = *static_cast<int*>(userData);
    CallFrame* ci = L->ci;
    if (ci == L->baseCi) { /* start the body */
        CallKind kind = PrepareCall(L, L->top - (nargs + 1), LUA_MULTRET);
        if (kind != CallKind::Script) return;
    } else { /* finish the call of the C function that yielded: the arguments are its results */
        ci->flags &= ~FrameYielded;
        int nresults = ci->nresults;
        PostcallFunction(L, ci, L->top - nargs);
        if (L->ci == L->baseCi) return; /* the body itself was that C function */
        if (nresults >= 0) L->top = L->ci->top;
    }
    StkId firstResult = Execute(L);
    if (firstResult != nullptr) PostcallFunction(L, L->ci, firstResult);
}

/* arguments on the resumer's stack (ResumeWithArguments) */
struct ForeignArguments {
    const TValue* first;
    int count;
};

/*
** ResumeBody for a coroutine suspended by a yield with no return hook to
** run: the arguments go from the resumer's stack straight to where the
** yield's results go.
*/
void ResumeYieldedBody(lua_State* L, void* userData) {
    const ForeignArguments* args = static_cast<const ForeignArguments*>(userData);
    CallFrame* ci = L->ci;
    int nresults = ci->nresults;
    MoveResults(L, ci, args->first, args->first + args->count);
    if (L->ci == L->baseCi) return; /* the body itself was the C function that yielded */
    if (nresults >= 0) L->top = L->ci->top;
    StkId firstResult = Execute(L);
    if (firstResult != nullptr) PostcallFunction(L, L->ci, firstResult);
}

/*
** A refused resume: the arguments go and the message takes their place. L
** may run nothing that could catch an error of its own, so the message is
** made under a protected call of L's; without the memory for it the
** resume fails with a memory error instead.
*/
int ResumeError(lua_State* L, int nargs, const char* message) {
    StkId top = L->top - nargs;
    L->top = top < L->base ? L->base : top;
    auto push = [](lua_State* thread, void* text) {
        EnsureStack(thread, 1);
        SetString(thread->top, StringNewCString(thread, static_cast<const char*>(text)));
        ++thread->top;
    };
    std::ptrdiff_t oldTop = SaveStack(L, L->top);
    int status = RunProtected(L, push, const_cast<char*>(message));
    if (status == 0) return LUA_ERRRUN;
    /* the slots kept above the stack's last one hold the fixed message if the growth failed */
    SetErrorObject(L, status, RestoreStack(L, oldTop));
    return status;
}

/* the thread whose code runs now, which is the one resuming */
inline lua_State* RunningThread(GlobalState* g) {
    return g->runningThread != nullptr ? g->runningThread : g->mainThread;
}

/*
** The coroutine L, which an error has ended, is dead: nothing is left on
** it but, for an error of its own (status), the error object.
*/
__attribute__((noinline, cold)) void EndCoroutine(lua_State* L, int status, lu_byte allowHook) {
    L->status = 0;
    L->ci = L->baseCi;
    L->base = L->ci->base;
    L->nativeCalls = 0;
    UpvaluesClose(L, L->base);
    if (status != 0)
        SetErrorObject(L, status, L->base);
    else
        L->top = L->base;
    L->allowHook = allowHook;
    RestoreStackLimit(L);
}

/* runs the coroutine L, which may be resumed, from the thread resumer */
inline int RunResume(lua_State* L, lua_State* resumer, ProtectedFunction body, void* userData) {
    GlobalState* g = G(L);
    /* the coroutine runs on the resumer's C stack: it inherits the resumer's depth */
    L->nativeCalls = static_cast<unsigned short>(resumer->nativeCalls + 1);
    L->status = 0;
    lu_byte oldAllowHook = L->allowHook;
    lua_State* previousRunning = g->runningThread;
    g->runningThread = L;
    /* a coroutine runs under the budget of the code that resumes it */
    if (g->instructionBudget >= 0) L->hookMask |= HookMaskBudget;
    int status;
    try {
        status = RunProtectedWith(L, body, userData, true);
    } catch (...) {
        /* an error of another thread, or a host exception, crossed the coroutine */
        g->runningThread = previousRunning;
        EndCoroutine(L, 0, oldAllowHook);
        throw;
    }
    g->runningThread = previousRunning;
    if (status != 0) EndCoroutine(L, status, oldAllowHook);
    return status;
}

}  // namespace

LUA_API int lua_resume(lua_State* L, int nargs) {
    lua_State* resumer = RunningThread(G(L));
    if (L->status != LuaYieldStatus) {
        if (L->ci != L->baseCi) return ResumeError(L, nargs, "cannot resume non-suspended coroutine");
        if (nargs >= L->top - L->base) return ResumeError(L, nargs, "cannot resume dead coroutine");
    }
    if (resumer->nativeCalls >= LuaLimit::MaxNativeCalls) return ResumeError(L, nargs, "C stack overflow");
    return RunResume(L, resumer, ResumeBody, &nargs);
}

namespace {

/* ResumeWithArguments through lua_resume, with the arguments on co's stack */
__attribute__((noinline)) int ResumeWithArgumentsOnStack(lua_State* co, const TValue* args, int nargs) {
    StkId to = co->top;
    for (int i = 0; i < nargs; ++i) CopyValue(to + i, args + i);
    co->top = to + nargs;
    if (co->ci->top < co->top) co->ci->top = co->top;
    return lua_resume(co, nargs);
}

}  // namespace

/*
** Inlined into the coroutine library's functions when the build links with
** link-time optimisation, which spares a call on every resume; GCC warns
** that the attribute cannot be honoured in builds without it.
*/
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
__attribute__((always_inline)) int ResumeWithArguments(lua_State* co, const TValue* args, int nargs) {
    lua_State* resumer = RunningThread(G(co));
    /*
    ** A coroutine suspended by a yield, with no return hook to run for the
    ** yield's call, takes the arguments straight into the registers where
    ** that call's results go. Anything else (a start, a refusal, a hook)
    ** is lua_resume's with the arguments on co's stack.
    */
    if (co->status != LuaYieldStatus || (co->hookMask & LUA_MASKRET) ||
        resumer->nativeCalls >= LuaLimit::MaxNativeCalls)
        return ResumeWithArgumentsOnStack(co, args, nargs);
    ForeignArguments arguments{args, nargs};
    return RunResume(co, resumer, ResumeYieldedBody, &arguments);
}
#pragma GCC diagnostic pop

bool MayYield(const lua_State* L) {
    const ErrorRecovery* recovery = L->errorJump;
    return recovery != nullptr && recovery->coroutineBoundary && L->nativeCalls == recovery->nativeCalls;
}

LUA_API int lua_yield(lua_State* L, int nresults) {
    if (!MayYield(L)) RunError(L, "attempt to yield across metamethod/C-call boundary");
    CallFrame* ci = L->ci;
    StkId first = L->top - nresults;
    if (first > ci->base) { /* drop what lies below the values yielded */
        for (int i = 0; i < nresults; ++i) CopyValue(ci->base + i, first + i);
        L->top = ci->base + nresults;
    }
    ci->flags |= FrameYielded;
    L->status = LuaYieldStatus;
    return -1;
}

/* the compiler's entry: a failed compilation leaves only its message */
namespace {

struct ParserRequest {
    Zio* z;
    LexerBuffer buffer;
};

void ParseBody(lua_State* L, void* userData) {
    ParserRequest* request = static_cast<ParserRequest*>(userData);
    GCCheck(L);
    GCBlockGuard noCollection(L);
    /* the first read happens here too, so that a reader that fails is reported like the rest */
    bool binary = ZioLookahead(request->z) == static_cast<unsigned char>(kBinarySignature[0]);
    Proto* p = binary ? UndumpChunk(L, request->z, &request->buffer) : ParseChunk(L, request->z, &request->buffer);
    ScriptClosure* cl = ScriptClosureNew(L, 0, TableValue(Globals(L)));
    cl->p = p;
    EnsureStack(L, 1);
    SetClosure(L->top, cl);
    ++L->top;
}

}  // namespace

int ProtectedParser(lua_State* L, Zio* z) {
    ParserRequest request{z, {}};
    LexerBufferInit(&request.buffer);
    std::ptrdiff_t oldTop = SaveStack(L, L->top);
    /* compile errors are reported as they are, without the running error handler */
    std::ptrdiff_t oldErrorFunc = L->errorFunc;
    L->errorFunc = 0;
    int status = RunProtected(L, ParseBody, &request);
    L->errorFunc = oldErrorFunc;
    LexerBufferFree(L, &request.buffer);
    if (status != 0) SetErrorObject(L, status, RestoreStack(L, oldTop));
    return status;
}

/* the entries of LuaEmbed.h */

int lua_isprotected(lua_State* L) {
    GlobalState* g = G(L);
    lua_State* running = g->runningThread != nullptr ? g->runningThread : g->mainThread;
    return L->errorJump != nullptr && running == L;
}

int lua_runprotected(lua_State* L, lua_ProtectedBody body, void* data) {
    return ProtectedCall(L, body, data, SaveStack(L, L->top), 0);
}

void lua_setinstructionbudget(lua_State* L, long count) {
    G(L)->instructionBudget = count < 0 ? -1 : count;
    /* other threads take the budget up when they are resumed (lua_resume) */
    if (count >= 0)
        L->hookMask |= HookMaskBudget;
    else
        L->hookMask &= static_cast<lu_byte>(~HookMaskBudget);
}

long lua_getinstructionbudget(lua_State* L) { return G(L)->instructionBudget; }
