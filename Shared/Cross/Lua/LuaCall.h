/*
** LuaCall.h: stacks, calls, errors and coroutines.
**
** Errors are C++ exceptions of the private type LuaError, which does not
** derive from std::exception and is caught only by protected calls:
** RunProtected, and the activation of the virtual machine that runs an
** inline pcall (LuaVM.cpp), which catches the derived InlineUnwind. An
** error raised by `error' in the activation of its inline pcall is not
** thrown at all: the virtual machine unwinds its own frames. Outside every
** protected call an error calls the panic function and then the exit hook
** with status 1.
**
** Native functions whose work no instruction stands for (the pattern
** matcher, the table library's loops) charge it as instructions to the
** instruction budget and the count hook: ChargeInstructions, WorkMeter.
**
** Host code that the interpreter calls (C functions, hooks, chunk readers)
** may throw C++ exceptions of its own; they become errors of the state at
** the place where the interpreter called that code (CallNative,
** RaiseHostException), so that they never unwind interpreter frames. Any
** exception that still passes through a protected call (a LuaError of
** another thread, or host code run directly inside RunProtected) restores
** what that call saved before it travels on.
*/
#ifndef OSTREL_LUACALL_H
#define OSTREL_LUACALL_H

#include "Lua/LuaState.h"

/* the thrown type; status is one of LUA_ERRRUN ... LUA_ERRERR */
struct LuaError {
    int status;
    lua_State* thread; /* the thread that raised it: only its own protected calls catch it */
};

/*
** An error whose innermost protected call is an inline pcall, the frame at
** offset `frame' (SaveFrame) of the thread: caught by the activation of
** Execute that runs that frame, and travelling through every other like a
** LuaError.
*/
struct InlineUnwind : LuaError {
    std::ptrdiff_t frame;
};

/* status of a suspended coroutine (lua_State::status) */
constexpr int LuaYieldStatus = 1;

/*
** Whether the running C function of L may yield: L runs as a coroutine and
** no C-level call lies between its resume and that function.
*/
bool MayYield(const lua_State* L);

[[noreturn]] void ThrowError(lua_State* L, int status);

using ProtectedFunction = void (*)(lua_State* L, void* userData);
/* run f; returns 0 or the status of the error it raised (stack not restored) */
int RunProtected(lua_State* L, ProtectedFunction f, void* userData);
/*
** run f protected; on error close upvalues above oldTop, put the error
** object at oldTop, restore frames, hooks and the C-call count, shrink the
** stack back, and return the status
*/
int ProtectedCall(lua_State* L, ProtectedFunction f, void* userData, std::ptrdiff_t oldTop,
                  std::ptrdiff_t errorFunc);

/*
** The innermost protected call of L when it is an inline pcall (a frame
** flagged FrameInlinePcall above the frame where the innermost protected
** call of the errorJump chain began), or null.
*/
CallFrame* InnermostInlinePcall(lua_State* L);
/*
** End the inline pcall `frame' with the error of `status' (the error value
** at the top for LUA_ERRRUN): close the upvalues of its call, leave false
** and the error object as the results of the pcall to its Lua caller,
** restore what the pcall saved. The caller continues after its CALL.
*/
void UnwindToInlinePcall(lua_State* L, CallFrame* frame, int status);

/* place the error object for `status' at oldTop (message, "not enough memory", "error in error handling") */
void SetErrorObject(lua_State* L, int status, StkId oldTop);

/* call the function at func with the arguments above it; results from func on */
void Call(lua_State* L, StkId func, int nresults);

/*
** Prepare a call of the value at func. For a C function it is run at once:
** returns nullptr with the results in place. For a Lua function a frame is
** pushed and its base returned: the caller runs it with Execute.
** Without nresults all results are kept (LUA_MULTRET).
*/
StkId PrecallFunction(lua_State* L, StkId func);
StkId PrecallFunction(lua_State* L, StkId func, int nresults);

/* how PrepareCall left things */
enum class CallKind {
    Script,       /* a Lua frame was pushed; run it with Execute */
    NativeDone,   /* a C function ran; its results start at func, L->top after them */
    NativeYielded /* a C function yielded: the coroutine is being suspended */
};
/*
** The call protocol behind PrecallFunction, for the virtual machine: values
** that are not functions go through __call ("attempt to call ..."), the
** frame records nresults for PostcallFunction.
*/
CallKind PrepareCall(lua_State* L, StkId func, int nresults);
/*
** Tail call from the running Lua frame: a Lua callee takes over that frame
** (closing its upvalues, counting one more lost call in tailcalls); a C
** callee runs like a plain call keeping all its results.
*/
CallKind PrepareTailCall(lua_State* L, StkId func);
/* move results of the ending frame to where the caller wants them; pop the frame */
void PostcallFunction(lua_State* L, CallFrame* ci, StkId firstResult);

/*
** lua_resume for the coroutine library: the arguments are the nargs values
** at args, on the stack of the running thread, where they stay (the caller
** drops them). co must have room for nargs more values above its top.
** Returns lua_resume's status, with what the coroutine yielded or returned,
** or its error value, on co from co->base to its top.
*/
int ResumeWithArguments(lua_State* co, const TValue* args, int nargs);

/* ensure n free slots above the top (may reallocate the stack: re-read StkId afterwards) */
void CheckStack(lua_State* L, int n);
inline void EnsureStack(lua_State* L, int n) {
    if (static_cast<char*>(static_cast<void*>(L->stackLast)) - static_cast<char*>(static_cast<void*>(L->top)) <=
        static_cast<std::ptrdiff_t>(n * sizeof(TValue)))
        CheckStack(L, n);
}
void ReallocStack(lua_State* L, int newSize);
void ReallocCallFrames(lua_State* L, int newSize);
/* push a new call frame (grows the array; "stack overflow" past LuaLimit::MaxCalls) */
CallFrame* PushFrame(lua_State* L);

/* run the hook for `event' (LUA_HOOKCALL ...) with `line' (or -1) */
void CallHook(lua_State* L, int event, int line);

/* compile (text or precompiled, told by the first byte) from z and push the new closure; returns the status */
int ProtectedParser(lua_State* L, Zio* z);

/*
** Signature that starts a precompiled chunk, Lua 5.0's and this
** interpreter's own alike (the version byte after it tells them apart);
** anything else is source text.
*/
constexpr char kBinarySignature[] = "\033Lua";

/* raise "C stack overflow" when the count passes LuaLimit::MaxNativeCalls */
void IncrementNativeCalls(lua_State* L);

/*
** Called from inside a catch handler for an exception of host code that is
** not a LuaError: raises it as an error of L, with the exception's text
** (std::exception), "unknown C++ exception" (anything else) or as a memory
** error (std::bad_alloc). `status' is the status for the first two kinds.
*/
[[noreturn]] void RaiseHostException(lua_State* L, int status);

/* call the C function f for the frame just pushed; host exceptions become errors */
inline int CallNative(lua_State* L, lua_CFunction f) {
    try {
        return f(L);
    } catch (const LuaError&) {
        throw;
    } catch (...) {
        RaiseHostException(L, LUA_ERRRUN);
    }
}

/*
** The same for the C function of closure c. A function of the interpreter's
** own libraries that can throw nothing but a LuaError (ownErrorsOnly, see
** MarkOwnErrorsOnly) is called without the handler above: an error leaving
** it then unwinds once to its protected call, instead of being caught and
** thrown again here, which costs a second walk of the C stack.
*/
inline int CallNative(lua_State* L, const NativeClosure* c) {
    if (c->ownErrorsOnly) return c->f(L);
    return CallNative(L, c->f);
}

/* one VM instruction of the state's instruction budget (HookMaskBudget) */
void SpendBudget(lua_State* L);

/*
** Work of a native function that the memory it uses does not bound (a
** pattern that backtracks, a shift over a size set with table.setn),
** counted as `count' instructions of the virtual machine: the budget is
** spent by as many, and the count hook fires for every multiple of its
** count that they pass, as if the instructions had run. An exhausted
** budget raises its error here. Only for the running thread L.
*/
void ChargeInstructions(lua_State* L, long long count);

/* whether anything counts instructions on L: a count hook or the budget */
inline bool CountingInstructions(const lua_State* L) {
    return (L->hookMask & (LUA_MASKCOUNT | HookMaskBudget)) != 0;
}

/*
** Work over `bytes' bytes done by one instruction or one call (building or
** comparing a long string, clearing the slots of a new table): one
** instruction for every 256 bytes, nothing below 4 KiB. Without it a loop
** of such operations, each as long as memory allows, would run for hours
** within a budget counted in instructions. Only where ChargeInstructions
** may run (the count hook included): the virtual machine with its pc
** stored, or a C function.
*/
inline void ChargeBytes(lua_State* L, std::size_t bytes) {
    if (bytes >= 4096 && CountingInstructions(L)) ChargeInstructions(L, static_cast<long long>(bytes / 256));
}

/*
** Meters such work as it is done, in steps of about one instruction each.
** The steps go to ChargeInstructions every ChargeInterval and at Flush;
** while nothing counts instructions a step costs a subtraction and a test,
** and the steps are dropped. Steps not yet charged when an error unwinds
** are lost, which is at most one interval.
*/
class WorkMeter {
public:
    static constexpr long long ChargeInterval = 1024;

    explicit WorkMeter(lua_State* L) : L_(L) {}
    void Add(long long steps) {
        if (__builtin_expect((left_ -= steps) <= 0, 0)) Charge();
    }
    /* charges the steps metered since the last charge */
    void Flush() {
        if (left_ != ChargeInterval) Charge();
    }

private:
    __attribute__((noinline, cold)) void Charge() {
        long long spent = ChargeInterval - left_;
        left_ = ChargeInterval;
        if (CountingInstructions(L_)) ChargeInstructions(L_, spent);
    }

    lua_State* L_;
    long long left_ = ChargeInterval;
};

#endif
