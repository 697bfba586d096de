/*
** LuaVM.cpp: the virtual machine and the value operations.
**
** Execute runs Lua frames instruction by instruction (see LuaOpcodes.h for
** the exact meaning of each instruction), dispatching with GCC's labels as
** values. A call from Lua to Lua does not recurse in C: the new frame runs in
** the same activation (its caller is flagged FrameCalling) and its return
** resumes the caller there. Neither do a Lua function found as an
** __index or __newindex handler, nor pcall: its protected call runs in the
** same activation, which catches its errors, and an `error' there unwinds
** to it without a C++ exception (see EnterHandler). Everything that can
** call out of the loop (a metamethod, a C function, the collector, a hook,
** an error) first stores the pc in the frame, and the loop reloads its
** cached stack pointers after.
**
** The value operations with metamethods (indexing, arithmetic, comparison,
** concatenation) live here too, for the C API as well as for the loop.
** Error messages are composed in LuaDebug.cpp; the call protocol is in
** LuaCall.cpp.
*/
#include "Lua/LuaVM.h"

#include <cmath>
#include <cstring>

#include "Lua/LuaBuiltins.h"
#include "Lua/LuaCall.h"
#include "Lua/LuaDebug.h"
#include "Lua/LuaFunction.h"
#include "Lua/LuaGC.h"
#include "Lua/LuaOpcodes.h"
#include "Lua/LuaString.h"
#include "Lua/LuaTable.h"
#include "Lua/LuaTagMethods.h"

/* the fast paths of the instructions, laid out in line with the dispatch */
#define LIKELY(condition) __builtin_expect(!!(condition), 1)
#define UNLIKELY(condition) __builtin_expect(!!(condition), 0)

namespace {

/* the longest string a concatenation may build ("string length overflow" beyond) */
constexpr std::size_t MaxStringLength = LuaLimit::MaxBlockSize - sizeof(StringObject) - 1;

inline bool IsStringOrNumber(const TValue* o) { return o->tt == LUA_TSTRING || o->tt == LUA_TNUMBER; }

/* metamethod `event' of a metatable is known to be absent (the cache bits of LuaTagMethods) */
inline bool LacksCachedEvent(const Table* mt, TagMethod event) {
    return mt == nullptr || (mt->flags & (1u << event)) != 0;
}

/*
** Raw lookup with the array part inlined for integral numbers. Numbers are
** tried first: in the code the virtual machine runs, keys that are string
** constants take GETFIELD and SETFIELD, so what reaches GETTABLE and
** SETTABLE is mostly array indexing.
*/
inline const TValue* FastGet(Table* t, const TValue* key) {
    if (key->tt == LUA_TNUMBER) {
        lua_Number n = NumberValue(key);
        if (n >= 1 && n <= t->arraySize) {
            int index = static_cast<int>(n);
            if (static_cast<lua_Number>(index) == n) return &t->array[index - 1];
        }
        return TableGet(t, key);
    }
    if (key->tt == LUA_TSTRING) return TableGetString(t, StringValue(key));
    return TableGet(t, key);
}

/*
** Call metamethod f(p1, p2) for one result, stored at `result' (a stack
** slot). The operands are copied first: they may point into tables or into
** a stack that the call reallocates.
*/
void CallMetamethodResult(lua_State* L, StkId result, const TValue* f, const TValue* p1, const TValue* p2) {
    TValue function, first, second;
    CopyValue(&function, f);
    CopyValue(&first, p1);
    CopyValue(&second, p2);
    std::ptrdiff_t resultOffset = SaveStack(L, result);
    EnsureStack(L, 3);
    StkId top = L->top;
    CopyValue(top, &function);
    CopyValue(top + 1, &first);
    CopyValue(top + 2, &second);
    L->top = top + 3;
    Call(L, top, 1);
    --L->top;
    CopyValue(RestoreStack(L, resultOffset), L->top);
}

/* the same for a truth value (comparisons) */
bool CallMetamethodTruth(lua_State* L, const TValue* f, const TValue* p1, const TValue* p2) {
    TValue function, first, second;
    CopyValue(&function, f);
    CopyValue(&first, p1);
    CopyValue(&second, p2);
    EnsureStack(L, 3);
    StkId top = L->top;
    CopyValue(top, &function);
    CopyValue(top + 1, &first);
    CopyValue(top + 2, &second);
    L->top = top + 3;
    Call(L, top, 1);
    --L->top;
    return !IsFalse(L->top);
}

/* __newindex: f(t, key, value), no result */
void CallMetamethodStore(lua_State* L, const TValue* f, const TValue* t, const TValue* key, const TValue* value) {
    TValue function, table, k, v;
    CopyValue(&function, f);
    CopyValue(&table, t);
    CopyValue(&k, key);
    CopyValue(&v, value);
    EnsureStack(L, 4);
    StkId top = L->top;
    CopyValue(top, &function);
    CopyValue(top + 1, &table);
    CopyValue(top + 2, &k);
    CopyValue(top + 3, &v);
    L->top = top + 4;
    Call(L, top, 0);
}

/* binary event: the first operand's metamethod, else the second's; false when neither is a function */
bool CallBinaryMetamethod(lua_State* L, const TValue* p1, const TValue* p2, StkId result, TagMethod event) {
    const TValue* method = TagMethodOf(L, p1, event);
    if (IsNil(method)) method = TagMethodOf(L, p2, event);
    if (!IsFunction(method)) return false;
    CallMetamethodResult(L, result, method, p1, p2);
    return true;
}

/* __lt/__le: both operands must share the metamethod; -1 when there is none */
int CallOrderMetamethod(lua_State* L, const TValue* p1, const TValue* p2, TagMethod event) {
    const TValue* first = TagMethodOf(L, p1, event);
    if (IsNil(first)) return -1;
    const TValue* second = TagMethodOf(L, p2, event);
    if (!RawEqualValues(first, second)) return -1;
    return CallMetamethodTruth(L, first, p1, p2) ? 1 : 0;
}

/* __eq of two tables or two userdata: only when both metatables give the same metamethod */
const TValue* EqualityMetamethod(lua_State* L, Table* mt1, Table* mt2) {
    const TValue* first = TagMethodFast(L, mt1, TM_EQ);
    if (first == nullptr) return nullptr;
    if (mt1 == mt2) return first;
    const TValue* second = TagMethodFast(L, mt2, TM_EQ);
    if (second == nullptr || !RawEqualValues(first, second)) return nullptr;
    return first;
}

}  // namespace

int CompareStrings(const StringObject* ls, const StringObject* rs) {
    if (ls == rs) return 0; /* strings are interned: the same text is the same object */
    const char* l = StringData(ls);
    std::size_t leftLength = ls->length;
    const char* r = StringData(rs);
    std::size_t rightLength = rs->length;
    for (;;) {
        int order = std::strcoll(l, r);
        if (order != 0) return order;
        std::size_t segment = std::strlen(l); /* both segments are equal up to here */
        if (segment == rightLength) return segment == leftLength ? 0 : 1;
        if (segment == leftLength) return -1;
        ++segment; /* skip the zero */
        l += segment;
        leftLength -= segment;
        r += segment;
        rightLength -= segment;
    }
}

namespace {

/* arithmetic on anything but two numbers (and OP_POW on numbers, through the global __pow) */
void Arith(lua_State* L, StkId ra, const TValue* rb, const TValue* rc, TagMethod op) {
    TValue convertedB, convertedC;
    const TValue* b = ToNumber(rb, &convertedB);
    const TValue* c = b != nullptr ? ToNumber(rc, &convertedC) : nullptr;
    if (c != nullptr) {
        lua_Number x = NumberValue(b), y = NumberValue(c);
        switch (op) {
        case TM_ADD:
            SetNumber(ra, x + y);
            return;
        case TM_SUB:
            SetNumber(ra, x - y);
            return;
        case TM_MUL:
            SetNumber(ra, x * y);
            return;
        case TM_DIV:
            SetNumber(ra, x / y);
            return;
        case TM_POW: {
            const TValue* power = TableGetString(TableValue(Globals(L)), G(L)->tagMethodNames[TM_POW]);
            if (!IsFunction(power)) RunError(L, "`__pow' (`^' operator) is not a function");
            CallMetamethodResult(L, ra, power, b, c);
            return;
        }
        default:
            break;
        }
    }
    if (!CallBinaryMetamethod(L, rb, rc, ra, op)) ArithError(L, rb, rc);
}

void ArithNegate(lua_State* L, StkId ra, const TValue* rb) {
    TValue converted;
    const TValue* number = ToNumber(rb, &converted);
    if (number != nullptr) {
        SetNumber(ra, -NumberValue(number));
        return;
    }
    if (!CallBinaryMetamethod(L, rb, &kNilObject, ra, TM_UNM)) ArithError(L, rb, &kNilObject);
}

/* numeric for with operands that are not all numbers: convert limit and step, or fail */
void CheckForLoop(lua_State* L, StkId ra) {
    if (!IsNumber(ra)) RunError(L, "`for' initial value must be a number");
    TValue converted;
    const TValue* limit = ToNumber(ra + 1, &converted);
    if (limit == nullptr) RunError(L, "`for' limit must be a number");
    SetNumber(ra + 1, NumberValue(limit));
    const TValue* step = ToNumber(ra + 2, &converted);
    if (step == nullptr) RunError(L, "`for' step must be a number");
    SetNumber(ra + 2, NumberValue(step));
}

/* as CurrentLine: -1 outside the code, 0 in a function without line information */
int LineOf(const Proto* p, int pc) {
    if (pc < 0 || pc >= p->sizeCode) return -1;
    if (p->lineInfo == nullptr || pc >= p->sizeLineInfo) return 0;
    return p->lineInfo[pc];
}

/*
** Count and line events before the instruction that pc has just passed.
** A line event fires on entering a function, on a jump backwards and on
** reaching a new line; last is the pc of the previous traced instruction
** of the same frame, which is what the frame's savedPc holds until the
** trace overwrites it: the trace stores every traced pc there, a call
** stores the same pc, and entering or resuming a frame leaves its start or
** its resume point there.
*/
void TraceExecution(lua_State* L, const Instruction* pc, const Instruction* last) {
    lu_byte mask = L->hookMask;
    if (mask & HookMaskBudget) SpendBudget(L);
    if ((mask & LUA_MASKCOUNT) && --L->hookCount == 0) {
        L->hookCount = L->baseHookCount;
        CallHook(L, LUA_HOOKCOUNT, -1);
    }
    if (!(L->hookMask & LUA_MASKLINE)) return;
    if (!L->hookInitialised) { /* hooks just set: start tracing from here */
        L->hookInitialised = 1;
        return;
    }
    const Proto* p = static_cast<ScriptClosure*>(ClosureValue(FrameFunction(L->ci)))->p;
    int current = static_cast<int>(pc - p->code) - 1;
    int line = LineOf(p, current);
    if (current == 0 || pc <= last || last <= p->code ||
        line != LineOf(p, static_cast<int>(last - p->code) - 1))
        CallHook(L, LUA_HOOKLINE, line);
}

}  // namespace

const TValue* ToNumber(const TValue* obj, TValue* scratch) {
    if (IsNumber(obj)) return obj;
    lua_Number n;
    if (IsString(obj) && StringToNumber(StringText(obj), &n)) {
        SetNumber(scratch, n);
        return scratch;
    }
    return nullptr;
}

bool ToStringInPlace(lua_State* L, StkId obj) {
    if (IsString(obj)) return true;
    if (!IsNumber(obj)) return false;
    char text[NumberBufferSize];
    int length = NumberToString(NumberValue(obj), text);
    SetString(obj, StringNew(L, text, static_cast<std::size_t>(length)));
    return true;
}

namespace {

bool EnterHandler(lua_State* L, const TValue* handler, const TValue* p1, const TValue* p2, const TValue* p3,
                  int resultRegister);

/*
** The lookup of GetTable. In a frame (for an instruction of the running Lua
** frame, `result' one of its registers), a Lua function found as the
** handler is entered as a frame of the running activation, and true
** returned: the result arrives when it returns.
*/
template <bool InFrame>
bool IndexValue(lua_State* L, const TValue* t, const TValue* key, StkId result) {
    for (int loop = 0; loop < LuaLimit::MaxTagLoop; ++loop) {
        const TValue* method;
        if (IsTable(t)) {
            Table* h = TableValue(t);
            const TValue* value = FastGet(h, key);
            if (!IsNil(value)) {
                CopyValue(result, value);
                return false;
            }
            method = TagMethodFast(L, h->metatable, TM_INDEX);
            if (method == nullptr) {
                SetNil(result);
                return false;
            }
        } else {
            method = TagMethodOf(L, t, TM_INDEX);
            if (IsNil(method)) TypeError(L, t, "index");
        }
        if (IsFunction(method)) {
            if (InFrame && EnterHandler(L, method, t, key, nullptr, static_cast<int>(result - L->base))) return true;
            CallMetamethodResult(L, result, method, t, key);
            return false;
        }
        t = method; /* repeat the lookup in the __index value */
    }
    RunError(L, "loop in gettable");
}

/* the store of SetTable; in a frame, as IndexValue */
template <bool InFrame>
bool StoreValue(lua_State* L, const TValue* t, const TValue* key, const TValue* value) {
    /*
    ** The value being indexed is kept in a local copy: a slot inside a table
    ** (an __newindex field) may move when a table grows.
    */
    TValue current;
    CopyValue(&current, t);
    for (int loop = 0; loop < LuaLimit::MaxTagLoop; ++loop) {
        const TValue* method;
        if (IsTable(&current)) {
            Table* h = TableValue(&current);
            const TValue* slot = FastGet(h, key);
            if (!IsNil(slot)) {
                CopyValue(const_cast<TValue*>(slot), value);
                return false;
            }
            method = TagMethodFast(L, h->metatable, TM_NEWINDEX);
            if (method == nullptr || IsNil(key) || (IsNumber(key) && NumberValue(key) != NumberValue(key))) {
                /* a plain store (which also rejects nil and NaN keys) */
                CopyValue(TableSetAfterLookup(L, h, key, slot), value);
                return false;
            }
        } else {
            method = TagMethodOf(L, &current, TM_NEWINDEX);
            if (IsNil(method)) TypeError(L, t, "index");
        }
        if (IsFunction(method)) {
            if (InFrame && EnterHandler(L, method, &current, key, value, -1)) return true;
            CallMetamethodStore(L, method, &current, key, value);
            return false;
        }
        CopyValue(&current, method); /* repeat the store in the __newindex value */
    }
    RunError(L, "loop in settable");
}

}  // namespace

void GetTable(lua_State* L, const TValue* t, const TValue* key, StkId result) { IndexValue<false>(L, t, key, result); }

void SetTable(lua_State* L, const TValue* t, const TValue* key, const TValue* value) {
    StoreValue<false>(L, t, key, value);
}

namespace {

/* CompareStrings, with the work of comparing long strings charged (ChargeBytes) */
int CompareLongOrShort(lua_State* L, const StringObject* l, const StringObject* r) {
    int order = CompareStrings(l, r);
    ChargeBytes(L, l->length < r->length ? l->length : r->length);
    return order;
}

}  // namespace

bool LessThan(lua_State* L, const TValue* l, const TValue* r) {
    if (l->tt != r->tt) OrderError(L, l, r);
    if (IsNumber(l)) return NumberValue(l) < NumberValue(r);
    if (IsString(l)) return CompareLongOrShort(L, StringValue(l), StringValue(r)) < 0;
    int result = CallOrderMetamethod(L, l, r, TM_LT);
    if (result < 0) OrderError(L, l, r);
    return result != 0;
}

bool LessEqual(lua_State* L, const TValue* l, const TValue* r) {
    if (l->tt != r->tt) OrderError(L, l, r);
    if (IsNumber(l)) return NumberValue(l) <= NumberValue(r);
    if (IsString(l)) return CompareLongOrShort(L, StringValue(l), StringValue(r)) <= 0;
    int result = CallOrderMetamethod(L, l, r, TM_LE);
    if (result >= 0) return result != 0;
    result = CallOrderMetamethod(L, r, l, TM_LT); /* a <= b as not (b < a) */
    if (result < 0) OrderError(L, l, r);
    return result == 0;
}

bool EqualObjects(lua_State* L, const TValue* a, const TValue* b) {
    if (a->tt != b->tt) return false;
    const TValue* method;
    switch (a->tt) {
    case LUA_TNIL:
        return true;
    case LUA_TNUMBER:
        return NumberValue(a) == NumberValue(b);
    case LUA_TBOOLEAN:
        return BooleanValue(a) == BooleanValue(b);
    case LUA_TLIGHTUSERDATA:
        return LightUserdataValue(a) == LightUserdataValue(b);
    case LUA_TTABLE:
        if (TableValue(a) == TableValue(b)) return true;
        method = EqualityMetamethod(L, TableValue(a)->metatable, TableValue(b)->metatable);
        break;
    case LUA_TUSERDATA:
        if (UserdataValue(a) == UserdataValue(b)) return true;
        method = EqualityMetamethod(L, UserdataValue(a)->metatable, UserdataValue(b)->metatable);
        break;
    default:
        return a->value.gc == b->value.gc;
    }
    if (method == nullptr) return false;
    return CallMetamethodTruth(L, method, a, b);
}

void Concat(lua_State* L, int total, int last) {
    do {
        StkId top = L->base + last + 1;
        int n = 2; /* values joined by this pass */
        if (!IsStringOrNumber(top - 2) || !IsStringOrNumber(top - 1)) {
            /* the metamethod sees the operands as they are (numbers not converted) */
            if (!CallBinaryMetamethod(L, top - 2, top - 1, top - 2, TM_CONCAT)) ConcatError(L, top - 2, top - 1);
        } else {
            ToStringInPlace(L, top - 2);
            ToStringInPlace(L, top - 1);
            if (StringValue(top - 1)->length > 0) {
                std::size_t length = StringValue(top - 1)->length;
                std::size_t addition = StringValue(top - 2)->length;
                if (addition > MaxStringLength - length) RunError(L, "string length overflow");
                length += addition;
                while (n < total && IsStringOrNumber(top - n - 1)) {
                    ToStringInPlace(L, top - n - 1);
                    addition = StringValue(top - n - 1)->length;
                    if (addition > MaxStringLength - length) RunError(L, "string length overflow");
                    length += addition;
                    ++n;
                }
                char* buffer = LexerBufferReserve(L, &G(L)->lexerBuffer, length);
                std::size_t used = 0;
                for (int piece = n; piece > 0; --piece) {
                    const StringObject* s = StringValue(top - piece);
                    std::memcpy(buffer + used, StringData(s), s->length);
                    used += s->length;
                }
                SetString(top - n, StringNew(L, buffer, length));
            }
            /* with an empty right operand the left one, now a string, is the result */
        }
        total -= n - 1;
        last -= n - 1;
    } while (total > 1);
}

namespace {

/* room for a C function's frame without growing anything, and no call or return hooks */
inline bool CanCallNativeDirectly(lua_State* L) {
    return L->stackLast - L->top > LUA_MINSTACK && L->ci + 1 < L->endCi &&
           !(L->hookMask & (LUA_MASKCALL | LUA_MASKRET));
}

/* the frame of the C function at func, pushed where CanCallNativeDirectly said there is room */
inline CallFrame* PushNativeFrame(lua_State* L, StkId func, int nresults, int flags) {
    CallFrame* frame = L->ci + 1;
    L->ci = frame;
    frame->base = func + 1;
    L->base = func + 1;
    frame->top = L->top + LUA_MINSTACK;
    frame->savedPc = nullptr;
    frame->tailcalls = 0;
    frame->flags = flags;
    frame->nresults = nresults;
    return frame;
}

/*
** The common call of the C function at func, as PrepareCall and
** PostcallFunction do it: the results end up from func on, L->top after
** them. Returns false when the function yielded.
*/
inline bool CallNativeDirectly(lua_State* L, StkId func, int nresults) {
    const NativeClosure* closure = static_cast<NativeClosure*>(ClosureValue(func));
    CallFrame* frame = PushNativeFrame(L, func, nresults, FrameNative);
    int n = CallNative(L, closure);
    if (n < 0) {
        if (L->status == LuaYieldStatus) return false;
        n = 0;
    }
    /* the function may have moved the stack and the frames */
    frame = L->ci;
    StkId top = L->top;
    if (n > top - frame->base) n = static_cast<int>(top - frame->base);
    StkId first = top - n;
    if (L->hookMask & LUA_MASKRET) { /* hooks set by the function itself */
        PostcallFunction(L, frame, first);
        return true;
    }
    StkId result = FrameFunction(frame);
    int wanted = nresults;
    while (wanted != 0 && first < top) {
        CopyValue(result++, first++);
        --wanted;
    }
    while (wanted-- > 0) SetNil(result++);
    L->ci = frame - 1;
    L->base = L->ci->base;
    L->top = result;
    return true;
}

/*
** Frames that the virtual machine enters for work of its own, and the end
** of that work when they return (FrameFinishesWork):
** - the Lua function found as the __index or __newindex handler of an
**   instruction runs as a frame of the activation, as a Lua-to-Lua call
**   does, instead of a C-level call (CallMetamethodResult);
** - pcall(f, ...) pushes the frame of the C function pcall, flagged
**   FrameInlinePcall, with nothing running in C for it, and calls f above
**   it: an error inside is caught by this activation (Execute, and
**   `error' itself, RaiseInline).
** Each counts as a C-level call in L->nativeCalls, as the calls they stand
** for do: "C stack overflow" comes at the same depth, and a coroutine can
** yield across them no more than across those.
*/
bool EnterHandler(lua_State* L, const TValue* handler, const TValue* p1, const TValue* p2, const TValue* p3,
                  int resultRegister) {
    if (ClosureValue(handler)->isNative) return false;
    Proto* p = static_cast<ScriptClosure*>(ClosureValue(handler))->p;
    StkId func = L->top;
    if (p->isVararg || (L->hookMask & (LUA_MASKCALL | LUA_MASKRET)) ||
        L->nativeCalls + 1 >= LuaLimit::MaxNativeCalls || L->stackLast - func <= p->maxStackSize + 4 ||
        L->ci + 1 >= L->endCi)
        return false;
    int argumentCount = p3 != nullptr ? 3 : 2;
    CopyValue(func + 1, p1);
    CopyValue(func + 2, p2);
    if (p3 != nullptr) CopyValue(func + 3, p3);
    CopyValue(func, handler);
    CallFrame* caller = L->ci;
    caller->flags |= FrameCalling;
    caller->constants = static_cast<ScriptClosure*>(ClosureValue(FrameFunction(caller)))->p->constants;
    ++L->nativeCalls;
    CallFrame* ci = caller + 1;
    L->ci = ci;
    StkId base = func + 1;
    ci->base = base;
    L->base = base;
    ci->top = base + p->maxStackSize;
    ci->savedPc = p->code;
    ci->flags = FrameFinishesWork;
    ci->tailcalls = 0;
    ci->nresults = resultRegister >= 0 ? 1 : 0;
    ci->resumeData = resultRegister;
    /* parameters beyond the arguments are nil, arguments beyond the parameters dropped */
    StkId cleared = base + (argumentCount < p->numParams ? argumentCount : p->numParams);
    for (StkId slot = cleared; slot < ci->top; ++slot) SetNil(slot);
    L->top = ci->top;
    return true;
}

bool RaiseInline(lua_State* L, StkId func, int nresults, int activation);

/* the inline pcall L->ci has its results above its function: true below them, back to its Lua caller */
void FinishInlinePcall(lua_State* L) {
    CallFrame* frame = L->ci;
    StkId result = FrameFunction(frame);
    int nresults = frame->nresults;
    SetBoolean(result, 1);
    L->errorFunc = frame->resumeData;
    L->nativeCalls = frame->savedNativeCalls;
    PostcallFunction(L, frame, result);
    CallFrame* caller = L->ci;
    caller->flags &= ~FrameCalling;
    if (nresults >= 0) L->top = caller->top;
}

/*
** The RETURN of a frame flagged FrameFinishesWork, its values from
** firstResult to L->top: the results go where the work wants them, and the
** frame that continues is L->ci (a Lua frame, at its savedPc).
*/
void ReturnToMachine(lua_State* L, StkId firstResult) {
    CallFrame* ci = L->ci;
    int resultRegister = ci->resumeData;
    std::ptrdiff_t resultOffset = SaveStack(L, FrameFunction(ci));
    PostcallFunction(L, ci, firstResult);
    CallFrame* below = L->ci;
    if (below->flags & FrameInlinePcall) {
        FinishInlinePcall(L);
        return;
    }
    --L->nativeCalls;
    if (resultRegister >= 0) CopyValue(below->base + resultRegister, RestoreStack(L, resultOffset));
    below->flags &= ~FrameCalling;
    L->top = below->top;
}

/*
** pcall called by the running Lua frame (activation `activation'), its
** function at func and L->top after the arguments: the inline pcall. False,
** with nothing changed, when it must be the real call (no function
** argument to check, hooks that must see the call of pcall, no room).
*/
bool EnterInlinePcall(lua_State* L, StkId func, int nresults, int activation) {
    if (L->top - func < 2 || !L->allowHook || L->nativeCalls + 1 >= LuaLimit::MaxNativeCalls ||
        !CanCallNativeDirectly(L))
        return false;
    CallFrame* caller = L->ci;
    CallFrame* frame = PushNativeFrame(L, func, nresults, FrameNative | FrameInlinePcall);
    frame->resumeData = static_cast<int>(L->errorFunc);
    frame->activation = activation;
    frame->savedNativeCalls = L->nativeCalls;
    caller->flags |= FrameCalling;
    ++L->nativeCalls;
    L->errorFunc = 0;
    /* from here on an error is the pcall's: one of the call itself too */
    StkId callee = func + 1;
    if (IsFunction(callee) && ClosureValue(callee)->builtin == BUILTIN_ERROR && RaiseInline(L, callee, LUA_MULTRET, activation))
        return true;
    CallKind kind = PrepareCall(L, callee, nresults <= 0 ? nresults : nresults - 1);
    if (kind == CallKind::Script) {
        L->ci->flags |= FrameFinishesWork;
        L->ci->resumeData = -1;
    } else {
        FinishInlinePcall(L); /* a C function ran (it could not yield) */
    }
    return true;
}

/*
** error called by the running Lua frame: when the innermost protected call
** is an inline pcall of this activation, the error value is made in a frame
** of error's own, as the C function makes it, and the frames unwind to the
** pcall with no C++ exception. False when it must be the real call.
*/
bool RaiseInline(lua_State* L, StkId func, int nresults, int activation) {
    if (!CanCallNativeDirectly(L)) return false;
    CallFrame* target = InnermostInlinePcall(L);
    if (target == nullptr || target->activation != activation) return false;
    std::ptrdiff_t targetOffset = SaveFrame(L, target);
    PushNativeFrame(L, func, nresults, FrameNative);
    PushErrorValue(L); /* its own errors (a bad level) are raised, and reach the same pcall */
    UnwindToInlinePcall(L, RestoreFrame(L, targetOffset), LUA_ERRRUN);
    return true;
}

/*
** coroutine.yield called by the running Lua frame, its function at func and
** L->top after the values: when the coroutine may yield, its frame is left
** as the C function's yield would leave it (the values from its base, the
** frame flagged FrameYielded) and the thread suspended; false when it must
** be the real call (which also raises the error of a yield not allowed).
*/
bool YieldInline(lua_State* L, StkId func, int nresults) {
    if (!CanCallNativeDirectly(L) || !MayYield(L)) return false;
    PushNativeFrame(L, func, nresults, FrameNative | FrameYielded);
    L->status = LuaYieldStatus;
    return true;
}

/*
** A builtin's work for a CALL of func with argumentCount arguments above it:
** the result goes to func (the caller sets the top), and false means the
** arguments are not the plain case and the real call must run. Always in
** line: a call here would cost the builtins most of what they save.
*/
__attribute__((always_inline)) inline bool RunBuiltin(lua_State* L, Builtin builtin, StkId func, int argumentCount) {
    const TValue* first = func + 1;
    switch (builtin) {
    case BUILTIN_TYPE:
        if (argumentCount < 1) return false;
        SetString(func, G(L)->typeNames[TypeOf(first)]);
        return true;
    case BUILTIN_FLOOR:
        if (argumentCount < 1 || !IsNumber(first)) return false;
        SetNumber(func, std::floor(NumberValue(first)));
        return true;
    case BUILTIN_ABS:
        if (argumentCount < 1 || !IsNumber(first)) return false;
        SetNumber(func, std::fabs(NumberValue(first)));
        return true;
    case BUILTIN_SQRT:
        if (argumentCount < 1 || !IsNumber(first)) return false;
        SetNumber(func, std::sqrt(NumberValue(first)));
        return true;
    case BUILTIN_MOD:
        if (argumentCount < 2 || !IsNumber(first) || !IsNumber(first + 1)) return false;
        SetNumber(func, MathRemainder(NumberValue(first), NumberValue(first + 1)));
        return true;
    case BUILTIN_STRLEN:
        if (argumentCount < 1 || !IsString(first)) return false;
        SetNumber(func, static_cast<lua_Number>(StringValue(first)->length));
        return true;
    case BUILTIN_STRBYTE: {
        /* a whole position inside the string, from either end; anything else
           (no character there, a fraction, a numeric string) is the real call's */
        if (argumentCount < 1 || !IsString(first)) return false;
        const StringObject* s = StringValue(first);
        lua_Number length = static_cast<lua_Number>(s->length);
        lua_Number position = 1;
        if (argumentCount >= 2 && !IsNil(first + 1)) {
            if (!IsNumber(first + 1)) return false;
            position = NumberValue(first + 1);
            if (position < 0) position += length + 1;
            if (!(position >= 1 && position <= length) || position != std::floor(position)) return false;
        } else if (length < 1) {
            return false;
        }
        SetNumber(func, static_cast<lua_Number>(
                            static_cast<unsigned char>(StringData(s)[static_cast<std::size_t>(position) - 1])));
        return true;
    }
    case BUILTIN_GETN: {
        /* a table without a field "n": its recorded size, else its count
           (luaL_getn's rule); a field "n" to convert is the real call's */
        if (argumentCount < 1 || !IsTable(first)) return false;
        Table* t = TableValue(first);
        if (!IsNil(TableGetString(t, G(L)->fixedNames[NAME_N]))) return false;
        int size = t->recordedSize >= 0 ? t->recordedSize : TableCountToFirstNil(t);
        SetNumber(func, static_cast<lua_Number>(size));
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

/*
** The interpreter loop. Register pointers (base, ra) are cached in locals
** and must be reloaded after anything that may reallocate the stack;
** `ci' likewise after anything that may reallocate the frames.
*/
namespace {

/*
** `activation' is the index of the frame the activation began with: the
** inline pcalls it pushes carry it, so that it alone catches their errors.
*/
__attribute__((optimize("no-crossjumping", "no-gcse"))) StkId RunFrames(lua_State* L, int activation) {
    static const void* const kDispatch[] = {
        &&op_MOVE,     &&op_LOADK,    &&op_LOADBOOL, &&op_LOADNIL,  &&op_GETUPVAL, &&op_GETGLOBAL,
        &&op_GETTABLE, &&op_SETGLOBAL, &&op_SETUPVAL, &&op_SETTABLE, &&op_NEWTABLE, &&op_SELF,
        &&op_ADD,      &&op_SUB,      &&op_MUL,      &&op_DIV,      &&op_POW,      &&op_UNM,
        &&op_NOT,      &&op_CONCAT,   &&op_JMP,      &&op_EQ,       &&op_LT,       &&op_LE,
        &&op_TEST,     &&op_TESTSET,  &&op_CALL,     &&op_TAILCALL, &&op_RETURN,   &&op_FORPREP,
        &&op_FORLOOP,  &&op_TFORPREP, &&op_TFORLOOP, &&op_SETLIST,  &&op_SETLISTO, &&op_CLOSE,
        &&op_CLOSURE,  &&op_LOADKX,   &&op_GETGLOBALX, &&op_SETGLOBALX, &&op_SETLISTX, &&op_EXTRAARG,
        &&op_ADDRK,    &&op_SUBRK,    &&op_MULRK,    &&op_DIVRK,    &&op_ADDKR,    &&op_SUBKR,
        &&op_MULKR,    &&op_DIVKR,    &&op_EQRK,     &&op_LTRK,     &&op_LTKR,     &&op_LERK,
        &&op_LEKR,     &&op_GETFIELD, &&op_SETFIELD, &&op_SELFK,    &&op_ADDRR,    &&op_SUBRR,
        &&op_MULRR,    &&op_DIVRR,
    };
    static_assert(sizeof(kDispatch) / sizeof(kDispatch[0]) == OP_COUNT, "one label per opcode");
    /* while line or count hooks or the budget are set, every instruction goes through `trace' first */
    static const void* const kTraceDispatch[] = {
        &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace,
        &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace,
        &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace,
        &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace,
        &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace,
        &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace, &&trace,
        &&trace, &&trace,
    };
    static_assert(sizeof(kTraceDispatch) / sizeof(kTraceDispatch[0]) == OP_COUNT, "one entry per opcode");
    const void* const* dispatch;

    CallFrame* ci;
    const TValue* k;
    StkId base;
    const Instruction* pc;
    Instruction i;
    StkId ra;

/* the running closure sits just below the frame's base: read there, it needs no register */
#define CurrentClosure() (static_cast<ScriptClosure*>(ClosureValue(base - 1)))
#define RB() (base + GetArgB(i))
#define RKB() (IsConstantOperand(GetArgB(i)) ? k + ConstantIndexOf(GetArgB(i)) : base + GetArgB(i))
#define RKC() (IsConstantOperand(GetArgC(i)) ? k + ConstantIndexOf(GetArgC(i)) : base + GetArgC(i))
#define SAVE_PC() (ci->savedPc = pc)
/*
** Hooks are set only by code that runs outside the loop (a C function, a
** hook, a metamethod), so the dispatch table is chosen again after every
** call out and on every backward jump; the latter lets a hook set
** asynchronously (by a signal handler) stop any loop.
*/
#define UPDATE_DISPATCH() \
    (dispatch = (L->hookMask & (LUA_MASKLINE | LUA_MASKCOUNT | HookMaskBudget)) ? kTraceDispatch : kDispatch)
/* run something that may call out: the frame gets the pc, the cached pointers are reloaded */
#define PROTECT(statement)  \
    do {                    \
        ci->savedPc = pc;   \
        statement;          \
        ci = L->ci;         \
        base = ci->base;    \
        UPDATE_DISPATCH();  \
    } while (0)
#define DISPATCH()                      \
    do {                                \
        i = *pc++;                      \
        ra = base + GetArgA(i);         \
        goto* dispatch[GetOpCode(i)];   \
    } while (0)
/* the JMP that follows a test: taken */
#define TAKE_JUMP()                              \
    do {                                         \
        int offset_ = GetArgSBx(*pc);            \
        pc += offset_ + 1;                       \
        if (offset_ < 0) UPDATE_DISPATCH();      \
    } while (0)

/* the end of EQ/LT/LE: the comparison's outcome against A decides between
   skipping the following JMP and taking it */
#define JUMP_IF_OUTCOME_MATCHES(outcome)         \
    do {                                         \
        if ((outcome) != (GetArgA(i) != 0)) {    \
            ++pc;                                \
        } else {                                 \
            TAKE_JUMP();                         \
        }                                        \
    } while (0)

/*
** The bodies that the generic instructions share with their specialized
** forms (LuaSpecialize.h), which differ only in how they find their
** operands and what they may skip testing.
*/
#define KB() (k + ConstantIndexOf(GetArgB(i)))
#define KC() (k + ConstantIndexOf(GetArgC(i)))
/* R(A) := b op c for numbers (the test `numbers_' says), else the generic way, operands in order */
#define ARITH_BODY(b_, c_, numbers_, operator_, event)                         \
    {                                                                          \
        const TValue* rb = (b_);                                               \
        const TValue* rc = (c_);                                               \
        if (LIKELY(numbers_)) {                                                \
            SetNumber(ra, NumberValue(rb) operator_ NumberValue(rc));          \
        } else {                                                               \
            PROTECT(Arith(L, ra, rb, rc, event));                              \
        }                                                                      \
        DISPATCH();                                                            \
    }
/* the jump of LT/LE on b op c, the generic comparison for anything but numbers */
#define COMPARE_BODY(b_, c_, numbers_, operator_, generic)                     \
    {                                                                          \
        const TValue* rb = (b_);                                               \
        const TValue* rc = (c_);                                               \
        bool outcome;                                                          \
        if (LIKELY(numbers_)) {                                                \
            outcome = NumberValue(rb) operator_ NumberValue(rc);               \
        } else {                                                               \
            PROTECT(outcome = generic(L, rb, rc));                             \
        }                                                                      \
        JUMP_IF_OUTCOME_MATCHES(outcome);                                      \
        DISPATCH();                                                            \
    }
/* R(A) := table[key], where lookup_ finds key in the table t (raw) */
#define INDEX_BODY(table_, key_, lookup_)                                      \
    {                                                                          \
        const TValue* indexed = (table_);                                      \
        const TValue* key = (key_);                                            \
        if (LIKELY(IsTable(indexed))) {                                        \
            Table* t = TableValue(indexed);                                    \
            const TValue* value = lookup_;                                     \
            if (LIKELY(!IsNil(value) || LacksCachedEvent(t->metatable, TM_INDEX))) { \
                CopyValue(ra, value);                                          \
                DISPATCH();                                                    \
            }                                                                  \
        }                                                                      \
        bool entered_;                                                         \
        PROTECT(entered_ = IndexValue<true>(L, indexed, key, ra));             \
        if (entered_) goto reentry;                                            \
        DISPATCH();                                                            \
    }
/* R(A)[key] := RK(C), where lookup_ finds key in the table t (raw) */
#define STORE_BODY(key_, lookup_)                                              \
    {                                                                          \
        const TValue* key = (key_);                                            \
        const TValue* value = RKC();                                           \
        if (LIKELY(IsTable(ra))) {                                             \
            Table* t = TableValue(ra);                                         \
            const TValue* slot = lookup_;                                      \
            if (LIKELY(!IsNil(slot))) {                                        \
                CopyValue(const_cast<TValue*>(slot), value);                   \
                DISPATCH();                                                    \
            }                                                                  \
            if (LacksCachedEvent(t->metatable, TM_NEWINDEX)) {                 \
                PROTECT(CopyValue(TableSetAfterLookup(L, t, key, slot), value)); \
                DISPATCH();                                                    \
            }                                                                  \
        }                                                                      \
        bool entered_;                                                         \
        PROTECT(entered_ = StoreValue<true>(L, ra, key, value));               \
        if (entered_) goto reentry;                                            \
        DISPATCH();                                                            \
    }
/* R(A+1) := R(B); R(A) := R(B)[key]: the object is copied first, R(A+1) may be R(B) */
#define SELF_BODY(key_, lookup_)                                               \
    {                                                                          \
        TValue object;                                                         \
        CopyValue(&object, RB());                                              \
        const TValue* key = (key_);                                            \
        CopyValue(ra + 1, &object);                                            \
        if (LIKELY(IsTable(&object))) {                                        \
            Table* t = TableValue(&object);                                    \
            const TValue* value = lookup_;                                     \
            if (LIKELY(!IsNil(value) || LacksCachedEvent(t->metatable, TM_INDEX))) { \
                CopyValue(ra, value);                                          \
                DISPATCH();                                                    \
            }                                                                  \
        }                                                                      \
        bool entered_;                                                         \
        PROTECT(entered_ = IndexValue<true>(L, base + GetArgB(i), key, base + GetArgA(i))); \
        if (entered_) goto reentry;                                            \
        DISPATCH();                                                            \
    }

reentry:
    ci = L->ci;
    base = ci->base;
    k = CurrentClosure()->p->constants;
    pc = ci->savedPc;
    UPDATE_DISPATCH();
    DISPATCH();

trace: {
    const Instruction* last = ci->savedPc;
    ci->savedPc = pc;
    TraceExecution(L, pc, last);
}
    ci = L->ci;
    base = ci->base;
    ra = base + GetArgA(i);
    UPDATE_DISPATCH();
    goto* kDispatch[GetOpCode(i)];

op_MOVE:
    CopyValue(ra, RB());
    DISPATCH();

op_LOADK:
    CopyValue(ra, k + GetArgBx(i));
    DISPATCH();

op_LOADBOOL:
    SetBoolean(ra, GetArgB(i));
    if (GetArgC(i) != 0) ++pc;
    DISPATCH();

op_LOADNIL: {
    StkId last = base + GetArgB(i);
    for (StkId r = ra; r <= last; ++r) SetNil(r);
    DISPATCH();
}

op_GETUPVAL:
    CopyValue(ra, CurrentClosure()->upvals[GetArgB(i)]->v);
    DISPATCH();

op_GETGLOBAL: {
    const TValue* key = k + GetArgBx(i);
    Table* env = CurrentClosure()->env;
    const TValue* value = TableGetString(env, StringValue(key));
    if (LIKELY(!IsNil(value) || LacksCachedEvent(env->metatable, TM_INDEX))) {
        CopyValue(ra, value);
    } else {
        TValue environment;
        SetTable(&environment, env);
        bool entered;
        PROTECT(entered = IndexValue<true>(L, &environment, key, base + GetArgA(i)));
        if (entered) goto reentry;
    }
    DISPATCH();
}

op_GETTABLE:
    INDEX_BODY(RB(), RKC(), FastGet(t, key))

op_SETGLOBAL: {
    const TValue* key = k + GetArgBx(i);
    Table* env = CurrentClosure()->env;
    TValue* slot = const_cast<TValue*>(TableGetString(env, StringValue(key)));
    if (LIKELY(!IsNil(slot))) {
        CopyValue(slot, ra);
    } else if (LacksCachedEvent(env->metatable, TM_NEWINDEX)) {
        PROTECT(CopyValue(TableSetString(L, env, StringValue(key)), base + GetArgA(i)));
    } else {
        TValue environment;
        SetTable(&environment, env);
        bool entered;
        PROTECT(entered = StoreValue<true>(L, &environment, key, base + GetArgA(i)));
        if (entered) goto reentry;
    }
    DISPATCH();
}

op_SETUPVAL:
    CopyValue(CurrentClosure()->upvals[GetArgB(i)]->v, ra);
    DISPATCH();

op_SETTABLE:
    STORE_BODY(RKB(), FastGet(t, key))

op_NEWTABLE: {
    int arraySize = decodeFloatingByte(GetArgB(i));
    int hashSize = decodeFloatingByte(GetArgC(i));
    SAVE_PC();
    /* log2 0 means no hash part at all, so one record field takes two nodes */
    int log2Hash = hashSize > 1 ? CeilLog2(static_cast<unsigned int>(hashSize)) : hashSize;
    Table* t = TableNew(L, arraySize, log2Hash);
    SetTable(ra, t);
    PROTECT(GCCheck(L));
    /* sizes that forged code may ask for in a loop: the slots cleared are work */
    if (UNLIKELY(arraySize + hashSize >= 256))
        PROTECT(ChargeBytes(L, (static_cast<std::size_t>(arraySize) + (log2Hash > 0 ? std::size_t{1} << log2Hash : 0)) *
                                   sizeof(TValue)));
    DISPATCH();
}

op_SELF:
    SELF_BODY(RKC(), FastGet(t, key))

#define ARITH(operator_, event) ARITH_BODY(RKB(), RKC(), IsNumber(rb) && IsNumber(rc), operator_, event)

op_ADD:
    ARITH(+, TM_ADD)
op_SUB:
    ARITH(-, TM_SUB)
op_MUL:
    ARITH(*, TM_MUL)
op_DIV:
    ARITH(/, TM_DIV)
#undef ARITH

op_POW:
    PROTECT(Arith(L, ra, RKB(), RKC(), TM_POW));
    DISPATCH();

op_UNM: {
    StkId rb = RB();
    if (LIKELY(IsNumber(rb))) {
        SetNumber(ra, -NumberValue(rb));
    } else {
        PROTECT(ArithNegate(L, ra, rb));
    }
    DISPATCH();
}

op_NOT:
    SetBoolean(ra, IsFalse(RB()));
    DISPATCH();

op_CONCAT: {
    int first = GetArgB(i);
    int last = GetArgC(i);
    PROTECT(Concat(L, last - first + 1, last); GCCheck(L));
    CopyValue(base + GetArgA(i), base + first);
    {
        /* the stack may have moved: ra is found again */
        const TValue* joined = base + GetArgA(i);
        if (IsString(joined) && UNLIKELY(StringValue(joined)->length >= 4096))
            PROTECT(ChargeBytes(L, StringValue(joined)->length));
    }
    DISPATCH();
}

op_JMP: {
    int offset = GetArgSBx(i);
    pc += offset;
    if (offset < 0) UPDATE_DISPATCH();
    DISPATCH();
}

op_EQ: {
    const TValue* rb = RKB();
    const TValue* rc = RKC();
    bool equal;
    if (rb->tt != rc->tt) {
        equal = false;
    } else if (IsNumber(rb)) {
        equal = NumberValue(rb) == NumberValue(rc);
    } else if (IsString(rb)) {
        equal = rb->value.gc == rc->value.gc; /* interned: the same text is the same object */
    } else if ((IsTable(rb) || IsUserdata(rb)) && rb->value.gc != rc->value.gc) {
        PROTECT(equal = EqualObjects(L, rb, rc));
    } else {
        equal = RawEqualValues(rb, rc);
    }
    JUMP_IF_OUTCOME_MATCHES(equal);
    DISPATCH();
}

op_LT:
    COMPARE_BODY(RKB(), RKC(), IsNumber(rb) && IsNumber(rc), <, LessThan)

op_LE:
    COMPARE_BODY(RKB(), RKC(), IsNumber(rb) && IsNumber(rc), <=, LessEqual)

op_TEST:
    if (IsFalse(ra) == (GetArgC(i) != 0)) {
        ++pc; /* truth(R(A)) != C */
    } else {
        TAKE_JUMP();
    }
    DISPATCH();

op_TESTSET: {
    StkId rb = RB();
    if (IsFalse(rb) == (GetArgC(i) != 0)) {
        ++pc;
    } else {
        CopyValue(ra, rb);
        TAKE_JUMP();
    }
    DISPATCH();
}

op_CALL: {
    int argumentsEnd = GetArgB(i);
    int nresults = GetArgC(i) - 1;
    StkId argumentsTop = argumentsEnd != 0 ? ra + argumentsEnd : L->top;
    ci->savedPc = pc;
    if (IsFunction(ra) && !ClosureValue(ra)->isNative) {
        /*
        ** The common Lua-to-Lua call, set up here; PrepareCall does the same
        ** with everything else (vararg functions, stack or frame growth,
        ** call hooks).
        */
        ScriptClosure* callee = static_cast<ScriptClosure*>(ClosureValue(ra));
        Proto* p = callee->p;
        StkId calleeBase = ra + 1;
        StkId frameTop = calleeBase + p->maxStackSize;
        if (!p->isVararg && frameTop < L->stackLast && ci + 1 < L->endCi && !(L->hookMask & LUA_MASKCALL)) {
            StkId parametersEnd = calleeBase + p->numParams;
            if (argumentsTop > parametersEnd) argumentsTop = parametersEnd; /* extra arguments are dropped */
            ci->flags |= FrameCalling;
            ci->constants = k;
            ++ci;
            L->ci = ci;
            ci->base = calleeBase;
            L->base = calleeBase;
            ci->top = frameTop;
            ci->savedPc = p->code;
            ci->flags = 0;
            ci->tailcalls = 0;
            ci->nresults = nresults;
            /* two at a time: one slot past the frame's top may be cleared too, and
               frameTop < stackLast leaves room for it */
            for (StkId slot = argumentsTop; slot < frameTop; slot += 2) {
                SetNil(slot);
                SetNil(slot + 1);
            }
            L->top = frameTop;
            k = p->constants;
            base = calleeBase;
            pc = p->code;
            DISPATCH();
        }
    }
    if (IsFunction(ra) && ClosureValue(ra)->isNative) {
        Builtin builtin = static_cast<Builtin>(ClosureValue(ra)->builtin);
        if (builtin >= BUILTIN_PCALL) {
            /* they change the frames; false: the real call */
            L->top = argumentsTop;
            ci->constants = k;
            if (builtin == BUILTIN_YIELD) {
                if (YieldInline(L, ra, nresults)) return nullptr; /* suspended */
            } else if (builtin == BUILTIN_PCALL ? EnterInlinePcall(L, ra, nresults, activation)
                                                : RaiseInline(L, ra, nresults, activation)) {
                goto reentry;
            }
        } else if (builtin != BUILTIN_NONE && !(L->hookMask & (LUA_MASKCALL | LUA_MASKRET)) &&
                   RunBuiltin(L, builtin, ra, static_cast<int>(argumentsTop - ra) - 1)) {
            /* one result, like the call's: nils for the others wanted, the top after it for all */
            for (int j = 1; j < nresults; ++j) SetNil(ra + j);
            L->top = nresults >= 0 ? ci->top : ra + 1;
            DISPATCH();
        }
    }
    L->top = argumentsTop;
    if (IsFunction(ra) && ClosureValue(ra)->isNative && CanCallNativeDirectly(L)) {
        if (!CallNativeDirectly(L, ra, nresults)) return nullptr; /* it yielded */
        ci = L->ci;
        base = ci->base;
        if (nresults >= 0) L->top = ci->top;
        UPDATE_DISPATCH();
        DISPATCH();
    }
    CallKind kind = PrepareCall(L, ra, nresults);
    if (kind == CallKind::Script) {
        (L->ci - 1)->flags |= FrameCalling; /* its callee runs here: return to it here */
        (L->ci - 1)->constants = k;
        goto reentry;
    }
    if (kind == CallKind::NativeYielded) return nullptr;
    ci = L->ci;
    base = ci->base;
    if (nresults >= 0) L->top = ci->top;
    UPDATE_DISPATCH();
    DISPATCH();
}

op_TAILCALL: {
    int argumentsEnd = GetArgB(i);
    if (argumentsEnd != 0) L->top = ra + argumentsEnd;
    ci->savedPc = pc;
    if (IsFunction(ra)) {
        Closure* callee = ClosureValue(ra);
        if (!callee->isNative) {
            Proto* p = static_cast<ScriptClosure*>(callee)->p;
            if (!p->isVararg && L->stackLast - base > p->maxStackSize && !(L->hookMask & LUA_MASKCALL)) {
                /* the callee takes over this frame, as PrepareTailCall does it */
                if (L->openUpvalues != nullptr && static_cast<UpValue*>(L->openUpvalues)->v >= base)
                    UpvaluesClose(L, base);
                StkId destination = base - 1;
                int count = static_cast<int>(L->top - ra);
                if (count > p->numParams + 1) count = p->numParams + 1; /* extra arguments are dropped */
                for (int j = 0; j < count; ++j) CopyValue(destination + j, ra + j);
                ci->top = base + p->maxStackSize;
                for (StkId slot = destination + count; slot < ci->top; ++slot) SetNil(slot);
                L->top = ci->top;
                ci->savedPc = p->code;
                if (ci->tailcalls < MaxLostCalls) ++ci->tailcalls;
                k = p->constants;
                pc = p->code;
                    DISPATCH();
            }
        } else if (CanCallNativeDirectly(L)) {
            /* a C function runs as a plain call; the RETURN that follows passes its results on */
            if (!CallNativeDirectly(L, ra, LUA_MULTRET)) return nullptr;
            ci = L->ci;
            base = ci->base;
            UPDATE_DISPATCH();
            DISPATCH();
        }
    }
    CallKind kind = PrepareTailCall(L, ra);
    if (kind == CallKind::Script) goto reentry;
    if (kind == CallKind::NativeYielded) return nullptr;
    /* a C function ran as a plain call; the RETURN that follows passes its results on */
    ci = L->ci;
    base = ci->base;
    UPDATE_DISPATCH();
    DISPATCH();
}

op_RETURN: {
    int valuesEnd = GetArgB(i);
    StkId top = valuesEnd != 0 ? ra + valuesEnd - 1 : L->top;
    if (L->openUpvalues != nullptr && static_cast<UpValue*>(L->openUpvalues)->v >= base) UpvaluesClose(L, base);
    if (UNLIKELY(ci->flags & FrameFinishesWork)) {
        L->top = top;
        ci->savedPc = pc;
        ReturnToMachine(L, ra);
        goto reentry;
    }
    CallFrame* caller = ci - 1;
    int nresults = ci->nresults;
    /* only a Lua frame can be flagged FrameCalling: not the base frame, not a C one */
    if (LIKELY((caller->flags & FrameCalling) && !(L->hookMask & LUA_MASKRET))) {
        /* PostcallFunction without the hooks, and back to the caller; this frame is gone, its pc no longer matters */
        StkId result = base - 1;
        if (nresults == 1) {
            /* the most common case: one value wanted */
            if (ra < top) {
                CopyValue(result, ra);
            } else {
                SetNil(result);
            }
            L->top = caller->top;
        } else {
            int wanted = nresults;
            while (wanted != 0 && ra < top) {
                CopyValue(result++, ra++);
                --wanted;
            }
            while (wanted-- > 0) SetNil(result++);
            L->top = nresults >= 0 ? caller->top : result;
        }
        caller->flags &= ~FrameCalling;
        L->ci = caller;
        L->base = caller->base;
        ci = caller;
        base = ci->base;
        k = ci->constants;
        pc = ci->savedPc;
        DISPATCH();
    }
    L->top = top;
    ci->savedPc = pc; /* for the return hook, and for the C caller */
    if (!(caller->flags & FrameCalling)) return ra; /* entered from C */
    PostcallFunction(L, ci, ra);
    L->ci->flags &= ~FrameCalling;
    if (nresults >= 0) L->top = L->ci->top;
    goto reentry;
}

op_FORPREP: {
    StkId step = ra + 2;
    if (LIKELY(IsNumber(ra) && IsNumber(step))) {
        SetNumber(ra, NumberValue(ra) - NumberValue(step));
    } else {
        PROTECT(Arith(L, ra, ra, step, TM_SUB));
    }
    pc += GetArgSBx(i);
    DISPATCH();
}

op_FORLOOP: {
    if (UNLIKELY(!(IsNumber(ra) && IsNumber(ra + 1) && IsNumber(ra + 2)))) {
        PROTECT(CheckForLoop(L, base + GetArgA(i)));
        ra = base + GetArgA(i);
    }
    lua_Number step = NumberValue(ra + 2);
    lua_Number index = NumberValue(ra) + step;
    lua_Number limit = NumberValue(ra + 1);
    if (step > 0 ? index <= limit : index >= limit) {
        pc += GetArgSBx(i);
        SetNumber(ra, index);
        UPDATE_DISPATCH();
    }
    DISPATCH();
}

op_TFORPREP: {
    if (IsTable(ra)) {
        CopyValue(ra + 1, ra);
        SAVE_PC();
        StringObject* nextName = StringNew(L, "next", 4);
        CopyValue(ra, TableGetString(TableValue(Globals(L)), nextName));
    }
    pc += GetArgSBx(i);
    DISPATCH();
}

op_TFORLOOP: {
    int nresults = GetArgC(i);
    /*
    ** Loops over the builtins next and ipairs take the iterator's step
    ** here, with the results the call would give; anything unusual (call or
    ** return hooks to be told of the call, a state that is not a table, a key
    ** not in the table, a control value ipairs would not count from) goes
    ** through the real call below, which also raises its errors.
    */
    if (IsFunction(ra) && ClosureValue(ra)->builtin != BUILTIN_NONE && IsTable(ra + 1) &&
        !(L->hookMask & (LUA_MASKCALL | LUA_MASKRET))) {
        Builtin iterator = static_cast<Builtin>(ClosureValue(ra)->builtin);
        int found = -1;
        TValue key, value;
        if (iterator == BUILTIN_NEXT) {
            found = TableNextEntry(TableValue(ra + 1), ra + 2, &key, &value);
            /* a nested table is most often traversed next (deep copies, merges, dumps):
               its header is fetched while the loop body runs */
            if (found > 0 && IsTable(&value)) __builtin_prefetch(value.value.gc);
        } else if (iterator == BUILTIN_IPAIRS && IsNumber(ra + 2)) {
            lua_Number control = NumberValue(ra + 2);
            if (control >= 0 && control < 2147483647.0 && static_cast<lua_Number>(static_cast<int>(control)) == control) {
                int index = static_cast<int>(control) + 1;
                const TValue* element = TableGetInt(TableValue(ra + 1), index);
                found = IsNil(element) ? 0 : 1;
                SetNumber(&key, index);
                CopyValue(&value, element);
            }
        }
        if (found >= 0) {
            for (int j = 0; j < nresults; ++j) SetNil(ra + 2 + j);
            if (found == 0) {
                ++pc; /* end of the loop */
            } else {
                CopyValue(ra + 2, &key);
                if (nresults > 1) CopyValue(ra + 3, &value);
                TAKE_JUMP();
            }
            DISPATCH();
        }
    }
    /* the generator is called above every register of the frame */
    StkId callBase = ci->top;
    CopyValue(callBase, ra);
    CopyValue(callBase + 1, ra + 1);
    CopyValue(callBase + 2, ra + 2);
    L->top = callBase + 3;
    if (IsFunction(callBase) && ClosureValue(callBase)->isNative && CanCallNativeDirectly(L)) {
        /* a C generator (next, most often): counted as a C call, so that it cannot yield */
        SAVE_PC();
        ++L->nativeCalls;
        CallNativeDirectly(L, callBase, nresults);
        --L->nativeCalls;
        ci = L->ci;
        base = ci->base;
        UPDATE_DISPATCH();
    } else {
        PROTECT(Call(L, callBase, nresults));
    }
    L->top = ci->top;
    ra = base + GetArgA(i);
    callBase = ci->top;
    for (int j = 0; j < nresults; ++j) CopyValue(ra + 2 + j, callBase + j);
    if (IsNil(ra + 2)) {
        ++pc; /* end of the loop */
    } else {
        TAKE_JUMP();
    }
    DISPATCH();
}

op_SETLIST:
op_SETLISTO: {
    int bx = GetArgBx(i);
    int count;
    if (GetOpCode(i) == OP_SETLIST) {
        count = bx % LuaLimit::FieldsPerFlush + 1;
    } else {
        count = static_cast<int>(L->top - ra) - 1;
        L->top = ci->top;
    }
    int first = bx - bx % LuaLimit::FieldsPerFlush;
    SAVE_PC();
    if (!IsTable(ra)) RunError(L, "table expected in list constructor");
    Table* t = TableValue(ra);
    for (; count > 0; --count) CopyValue(TableSetInt(L, t, first + count), ra + count);
    DISPATCH();
}

op_CLOSE:
    UpvaluesClose(L, ra);
    DISPATCH();

op_CLOSURE: {
    Proto* p = CurrentClosure()->p->protos[GetArgBx(i)];
    int nups = p->nups;
    SAVE_PC();
    ScriptClosure* closure = ScriptClosureNew(L, nups, CurrentClosure()->env);
    closure->p = p;
    for (int j = 0; j < nups; ++j, ++pc) {
        Instruction capture = *pc;
        if (GetOpCode(capture) == OP_GETUPVAL) {
            closure->upvals[j] = CurrentClosure()->upvals[GetArgB(capture)];
        } else {
            closure->upvals[j] = UpvalueFind(L, base + GetArgB(capture));
        }
    }
    SetClosure(ra, closure);
    PROTECT(GCCheck(L));
    DISPATCH();
}

/*
** The long forms: their wide operand is the EXTRAARG at pc, which they step
** over. They take the general paths; they only occur in huge functions.
** An EXTRAARG reached on its own (forged code jumping onto one) does nothing.
*/
op_LOADKX:
    CopyValue(ra, k + GetArgAx(*pc));
    ++pc;
    DISPATCH();

op_GETGLOBALX: {
    TValue environment;
    SetTable(&environment, CurrentClosure()->env);
    PROTECT(GetTable(L, &environment, k + GetArgAx(*pc), base + GetArgA(i)));
    ++pc;
    DISPATCH();
}

op_SETGLOBALX: {
    TValue environment;
    SetTable(&environment, CurrentClosure()->env);
    PROTECT(SetTable(L, &environment, k + GetArgAx(*pc), base + GetArgA(i)));
    ++pc;
    DISPATCH();
}

op_SETLISTX: {
    int first = GetArgAx(*pc);
    int count = GetArgB(i);
    if (count == 0) {
        count = static_cast<int>(L->top - ra) - 1;
        L->top = ci->top;
    }
    SAVE_PC();
    if (!IsTable(ra)) RunError(L, "table expected in list constructor");
    Table* t = TableValue(ra);
    for (; count > 0; --count) CopyValue(TableSetInt(L, t, first + count), ra + count);
    ++pc;
    DISPATCH();
}

op_EXTRAARG:
    DISPATCH();

/*
** The specialized forms (LuaSpecialize.h): the operand kinds are known, so
** the fast path decodes no RK operand and tests no constant's type; every
** other value goes the generic way, with the operands in their order.
*/
#define ARITH_RR(operator_, event) ARITH_BODY(RB(), base + GetArgC(i), IsNumber(rb) && IsNumber(rc), operator_, event)
#define ARITH_RK(operator_, event) ARITH_BODY(RB(), KC(), IsNumber(rb), operator_, event)
#define ARITH_KR(operator_, event) ARITH_BODY(KB(), base + GetArgC(i), IsNumber(rc), operator_, event)

op_ADDRR:
    ARITH_RR(+, TM_ADD)
op_SUBRR:
    ARITH_RR(-, TM_SUB)
op_MULRR:
    ARITH_RR(*, TM_MUL)
op_DIVRR:
    ARITH_RR(/, TM_DIV)
#undef ARITH_RR

op_ADDRK:
    ARITH_RK(+, TM_ADD)
op_SUBRK:
    ARITH_RK(-, TM_SUB)
op_MULRK:
    ARITH_RK(*, TM_MUL)
op_DIVRK: {
    /*
    ** By a power of two whose reciprocal is a normal number, the product by
    ** that reciprocal is the same double as the quotient (both are x * 2^-e
    ** rounded once) and takes a fraction of a division's time; the test
    ** reads only the constant, off the path of the dividend.
    */
    const TValue* rb = RB();
    if (LIKELY(IsNumber(rb))) {
        lua_Number divisor = NumberValue(KC());
        uint64_t bits;
        memcpy(&bits, &divisor, sizeof bits);
        uint64_t exponent = (bits >> 52) & 0x7ff;
        if ((bits & ((uint64_t(1) << 52) - 1)) == 0 && exponent - 1 < 2045) {
            uint64_t reciprocalBits = (bits & (uint64_t(1) << 63)) | ((2046 - exponent) << 52);
            lua_Number reciprocal;
            memcpy(&reciprocal, &reciprocalBits, sizeof reciprocal);
            SetNumber(ra, NumberValue(rb) * reciprocal);
        } else {
            SetNumber(ra, NumberValue(rb) / divisor);
        }
        DISPATCH();
    }
    PROTECT(Arith(L, ra, rb, KC(), TM_DIV));
    DISPATCH();
}
op_ADDKR:
    ARITH_KR(+, TM_ADD)
op_SUBKR:
    ARITH_KR(-, TM_SUB)
op_MULKR:
    ARITH_KR(*, TM_MUL)
op_DIVKR:
    ARITH_KR(/, TM_DIV)
#undef ARITH_RK
#undef ARITH_KR

op_EQRK: {
    /* a constant is never a table or a userdata: raw equality is the whole answer */
    StkId rb = RB();
    const TValue* kc = KC();
    bool equal;
    if (rb->tt != kc->tt) {
        equal = false;
    } else if (IsNumber(kc)) {
        equal = NumberValue(rb) == NumberValue(kc);
    } else if (IsBoolean(kc)) {
        equal = BooleanValue(rb) == BooleanValue(kc);
    } else {
        equal = IsNil(kc) || rb->value.gc == kc->value.gc;
    }
    JUMP_IF_OUTCOME_MATCHES(equal);
    DISPATCH();
}

#define COMPARE_RK(operator_, generic) COMPARE_BODY(RB(), KC(), IsNumber(rb), operator_, generic)
#define COMPARE_KR(operator_, generic) COMPARE_BODY(KB(), base + GetArgC(i), IsNumber(rc), operator_, generic)

op_LTRK:
    COMPARE_RK(<, LessThan)
op_LTKR:
    COMPARE_KR(<, LessThan)
op_LERK:
    COMPARE_RK(<=, LessEqual)
op_LEKR:
    COMPARE_KR(<=, LessEqual)
#undef COMPARE_RK
#undef COMPARE_KR

op_GETFIELD:
    INDEX_BODY(RB(), KC(), TableGetString(t, StringValue(key)))

op_SETFIELD:
    STORE_BODY(KB(), TableGetString(t, StringValue(key)))

op_SELFK:
    SELF_BODY(KC(), TableGetString(t, StringValue(key)))

#undef ARITH_BODY
#undef COMPARE_BODY
#undef INDEX_BODY
#undef STORE_BODY
#undef SELF_BODY
#undef KB
#undef KC
#undef CurrentClosure
#undef RB
#undef RKB
#undef RKC
#undef SAVE_PC
#undef PROTECT
#undef DISPATCH
#undef TAKE_JUMP
#undef JUMP_IF_OUTCOME_MATCHES
#undef UPDATE_DISPATCH
}

}  // namespace

StkId Execute(lua_State* L) {
    const std::ptrdiff_t entry = SaveFrame(L, L->ci);
    const int activation = static_cast<int>(L->ci - L->baseCi);
    for (;;) {
        try {
            return RunFrames(L, activation);
        } catch (const InlineUnwind& unwind) {
            /* an inline pcall of another activation (or of another thread) is not this one's to stop */
            if (unwind.thread != L) throw;
            CallFrame* frame = RestoreFrame(L, unwind.frame);
            if (unwind.frame <= entry || frame > L->ci || !(frame->flags & FrameInlinePcall) ||
                frame->activation != activation)
                throw;
            UnwindToInlinePcall(L, frame, unwind.status);
        }
    }
}

#undef LIKELY
#undef UNLIKELY
