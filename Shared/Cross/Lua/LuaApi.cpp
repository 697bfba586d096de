/*
** LuaApi.cpp: the C interface of lua.h.
**
** Each function turns stack indices into values, does its work through
** the modules that own it (tables, strings, calls, the virtual machine's
** operations with metamethods) and leaves the stack as lua.h documents.
** Like Lua 5.0 it trusts its caller: indices and stack space are checked
** only by assertions in debug builds. Functions that create objects give
** the collector a chance to run first, while everything is anchored.
**
** Not here: lua_resume and lua_yield (LuaCall), the debug interface
** (LuaDebug), lua_open/lua_close/lua_newthread (LuaState).
*/
#include <cassert>
#include <climits>
#include <cstring>

#include "Lua/LuaCall.h"
#include "Lua/LuaDebug.h"
#include "Lua/LuaDump.h"
#include "Lua/LuaFunction.h"
#include "Lua/LuaGC.h"
#include "Lua/LuaMemory.h"
#include "Lua/LuaStack.h"
#include "Lua/LuaState.h"
#include "Lua/LuaString.h"
#include "Lua/LuaTable.h"
#include "Lua/LuaTagMethods.h"
#include "Lua/LuaVM.h"
#include "Lua/LuaZio.h"
#include "Lua/lua.h"

namespace {

/* the value at a pseudo-index, or nullptr for an upvalue the function lacks */
TValue* PseudoIndex(lua_State* L, int idx) {
    if (idx == LUA_REGISTRYINDEX)
        return Registry(L);
    if (idx == LUA_GLOBALSINDEX)
        return Globals(L);
    // Upvalue pseudo-indices count down from LUA_GLOBALSINDEX, so LUA_GLOBALSINDEX - 1 gives 1,
    // the first upvalue, and LUA_GLOBALSINDEX - 3 gives 3. An index above the registry's must not
    // get here, which Acceptable sees to.
    int upvalue = LUA_GLOBALSINDEX - idx;
    // The running function sits in the slot just below its first argument. Upvalue indices have a
    // meaning only while that function is native; a script closure has a different layout, so the
    // cast below depends on this test.
    TValue* function = L->base - 1;
    if (!IsFunction(function) || !ClosureValue(function)->isNative)
        return nullptr;
    NativeClosure* closure = static_cast<NativeClosure*>(ClosureValue(function));
    return upvalue <= closure->nupvalues ? &closure->upvalue[upvalue - 1] : nullptr;
}

/* an acceptable index: nullptr when it names no value ("none") */
TValue* Acceptable(lua_State* L, int idx) {
    if (idx > 0) {
        TValue* o = L->base + (idx - 1);
        return o < L->top ? o : nullptr;
    }
    // Pseudo-indices lie at or below LUA_REGISTRYINDEX, so whatever is negative and above it
    // counts back from the top: -1 is the last value pushed.
    if (idx > LUA_REGISTRYINDEX) {
        assert(idx != 0 && -idx <= L->top - L->base);
        return L->top + idx;
    }
    return PseudoIndex(L, idx);
}

/* a valid index: must name a value */
TValue* Valid(lua_State* L, int idx) {
    TValue* o = Acceptable(L, idx);
    assert(o != nullptr);
    return o;
}

/* a value to read: "none" reads as nil */
const TValue* Readable(lua_State* L, int idx) {
    const TValue* o = Acceptable(L, idx);
    return o != nullptr ? o : &kNilObject;
}

// Requires a free slot at the top, since nothing here grows the stack. Many callers build the new
// value directly in L->top and then pass that same slot, in which case the copy is onto itself and
// only the increment matters.
inline void Push(lua_State* L, const TValue* v) {
    SetObject(L->top, v);
    ++L->top;
    assert(L->top <= L->stack + L->stackSize);
}

// Packs what Call needs into the single void* that ProtectedCall hands on. It lives in the frame
// of lua_pcall, which does not return before the protected call is over.
struct CallArguments {
    StkId function;
    int nresults;
};

void CallUnprotected(lua_State* L, void* data) {
    CallArguments* call = static_cast<CallArguments*>(data);
    Call(L, call->function, call->nresults);
}

struct NativeCallArguments {
    lua_CFunction function;
    void* userData;
};

// The body of lua_cpcall. Building the closure and growing the stack happen here rather than in
// lua_cpcall, so that an error raised by either is caught like one raised by the function itself.
void CallNativeWithUserdata(lua_State* L, void* data) {
    NativeCallArguments* call = static_cast<NativeCallArguments*>(data);
    NativeClosure* closure = NativeClosureNew(L, 0);
    closure->f = call->function;
    // The room must exist before two slots are written past the top. L->top is read again
    // afterwards because growing can move the stack.
    EnsureStack(L, 2);
    SetClosure(L->top, closure);
    SetLightUserdata(L->top + 1, call->userData);
    L->top += 2;
    Call(L, L->top - 2, 0);
}

} // namespace

// Opens Readable to the other modules; luaL_getn and luaL_setn reach the table itself through it.
// The result may point into the stack, so it must be fetched again after anything that can move
// the stack.
const TValue* StackValue(lua_State* L, int idx) {
    return Readable(L, idx);
}

/*
** Stack manipulation
*/

LUA_API lua_CFunction lua_atpanic(lua_State* L, lua_CFunction panicf) {
    // The handler is kept in the global state, so it is shared by the threads of that state.
    // Returning the old one lets a caller put it back later.
    lua_CFunction previous = G(L)->panic;
    G(L)->panic = panicf;
    return previous;
}

LUA_API int lua_gettop(lua_State* L) {
    return static_cast<int>(L->top - L->base);
}

// Growing fills the new slots with nil, so that stale contents do not turn into values: with two
// values and idx 4, slots 3 and 4 become nil. Shrinking just lowers the top.
LUA_API void lua_settop(lua_State* L, int idx) {
    if (idx >= 0) {
        StkId newTop = L->base + idx;
        assert(newTop <= L->stackLast + 1);
        while (L->top < newTop)
            SetNil(L->top++);
        L->top = newTop;
    } else {
        assert(-(idx + 1) <= L->top - L->base);
        // -1 names the present top and changes nothing; -3 adds -2 and so drops two values.
        L->top += idx + 1;
    }
}

LUA_API void lua_pushvalue(lua_State* L, int idx) {
    Push(L, Readable(L, idx));
}

LUA_API void lua_remove(lua_State* L, int idx) {
    StkId p = Valid(L, idx);
    while (++p < L->top)
        SetObject(p - 1, p);
    --L->top;
}

// Uses the free slot at the top as scratch space. With a b c and idx 1, the values move up one
// slot each, leaving a second copy of c at the top, which then goes into the gap: c a b. The top
// itself does not change.
LUA_API void lua_insert(lua_State* L, int idx) {
    StkId p = Valid(L, idx);
    for (StkId q = L->top; q > p; --q)
        SetObject(q, q - 1);
    SetObject(p, L->top);
}

LUA_API void lua_replace(lua_State* L, int idx) {
    assert(L->top > L->base);
    // The index is resolved while the new value is still on the stack, so a negative idx counts
    // that value too.
    SetObject(Valid(L, idx), L->top - 1);
    --L->top;
}

LUA_API int lua_checkstack(lua_State* L, int sz) {
    /* in wide arithmetic, so that huge requests cannot wrap around */
    long long wanted = static_cast<long long>(L->top - L->base) + sz;
    // The limit applies to the slots of the running function, counted from its base, and not to
    // the whole stack.
    if (wanted > LuaLimit::MaxNativeStack)
        return 0;
    if (sz > 0) {
        EnsureStack(L, sz);
        // Enlarging the stack is not enough: the current call records its own upper limit, which
        // must cover the promised slots as well. It is raised but not lowered, so a smaller later
        // request keeps the earlier room.
        if (L->ci->top < L->top + sz)
            L->ci->top = L->top + sz;
    }
    return 1;
}

LUA_API void lua_xmove(lua_State* from, lua_State* to, int n) {
    assert(G(from) == G(to) && from->top - from->base >= n);
    // The slots above the lowered top still hold their values, and copying them upwards keeps
    // their order. The receiving stack must already have room for n values.
    from->top -= n;
    for (int i = 0; i < n; ++i)
        Push(to, from->top + i);
}

/*
** Access functions (stack -> C)
*/

LUA_API int lua_type(lua_State* L, int idx) {
    // Uses Acceptable and not Readable because this is where "none" and nil must stay distinct;
    // luaL_checkany relies on the difference.
    const TValue* o = Acceptable(L, idx);
    return o == nullptr ? LUA_TNONE : TypeOf(o);
}

LUA_API const char* lua_typename(lua_State*, int tp) {
    return TypeName(tp);
}

LUA_API int lua_iscfunction(lua_State* L, int idx) {
    const TValue* o = Readable(L, idx);
    return IsFunction(o) && ClosureValue(o)->isNative;
}

LUA_API int lua_isnumber(lua_State* L, int idx) {
    // The conversion goes to a local, so a numeric string passes the test without its stack slot
    // being changed.
    TValue scratch;
    return ToNumber(Readable(L, idx), &scratch) != nullptr;
}

LUA_API int lua_isstring(lua_State* L, int idx) {
    int type = lua_type(L, idx);
    return type == LUA_TSTRING || type == LUA_TNUMBER;
}

LUA_API int lua_isuserdata(lua_State* L, int idx) {
    const TValue* o = Readable(L, idx);
    return IsUserdata(o) || IsLightUserdata(o);
}

LUA_API int lua_rawequal(lua_State* L, int idx1, int idx2) {
    const TValue* a = Acceptable(L, idx1);
    const TValue* b = Acceptable(L, idx2);
    // "None" equals nothing, not even another "none", whereas two nil values are equal.
    return a != nullptr && b != nullptr && RawEqualValues(a, b);
}

LUA_API int lua_equal(lua_State* L, int idx1, int idx2) {
    const TValue* a = Acceptable(L, idx1);
    const TValue* b = Acceptable(L, idx2);
    // Values of different types are unequal without any metamethod being asked: the number 1 and
    // the string "1" give 0.
    if (a == nullptr || b == nullptr || TypeOf(a) != TypeOf(b))
        return 0;
    return EqualObjects(L, a, b);
}

LUA_API int lua_lessthan(lua_State* L, int idx1, int idx2) {
    const TValue* a = Acceptable(L, idx1);
    const TValue* b = Acceptable(L, idx2);
    if (a == nullptr || b == nullptr)
        return 0;
    return LessThan(L, a, b);
}

// Returns 0 both for the number 0 and for a value that does not convert. luaL_checknumber
// therefore asks lua_isnumber whenever it gets 0.
LUA_API lua_Number lua_tonumber(lua_State* L, int idx) {
    const TValue* o = Readable(L, idx);
    if (IsNumber(o))
        return NumberValue(o);
    TValue scratch;
    const TValue* n = ToNumber(o, &scratch);
    return n != nullptr ? NumberValue(n) : 0;
}

LUA_API int lua_toboolean(lua_State* L, int idx) {
    return !IsFalse(Readable(L, idx));
}

LUA_API const char* lua_tostring(lua_State* L, int idx) {
    // The slot itself is needed, not a read-only view, because a number is replaced by its string
    // there. Do not use this on a numeric key during a lua_next traversal: the next step would
    // look for a string key.
    TValue* o = Acceptable(L, idx);
    if (o == nullptr)
        return nullptr;
    if (IsString(o))
        return StringText(o);
    if (!ToStringInPlace(L, o))
        return nullptr;
    const char* text = StringText(o); /* the slot now holds, and anchors, the string */
    GCCheck(L);
    return text;
}

// Gives the length in bytes, and 0 for a value that is no string or number. The number 10 turns
// into "10" in its slot and gives 2.
LUA_API size_t lua_strlen(lua_State* L, int idx) {
    TValue* o = Acceptable(L, idx);
    if (o == nullptr)
        return 0;
    if (IsString(o))
        return StringValue(o)->length;
    /* converted in place like lua_tostring, but (as in Lua 5.0) without
       giving the collector a turn */
    if (!ToStringInPlace(L, o))
        return 0;
    return StringValue(o)->length;
}

LUA_API lua_CFunction lua_tocfunction(lua_State* L, int idx) {
    const TValue* o = Readable(L, idx);
    if (!IsFunction(o) || !ClosureValue(o)->isNative)
        return nullptr;
    return static_cast<NativeClosure*>(ClosureValue(o))->f;
}

LUA_API void* lua_touserdata(lua_State* L, int idx) {
    const TValue* o = Readable(L, idx);
    if (IsUserdata(o))
        return UserdataPayload(UserdataValue(o));
    if (IsLightUserdata(o))
        return LightUserdataValue(o);
    return nullptr;
}

LUA_API lua_State* lua_tothread(lua_State* L, int idx) {
    const TValue* o = Readable(L, idx);
    return IsThread(o) ? ThreadValue(o) : nullptr;
}

// Meant for identity, not access: objects with an address of their own give it, userdata of both
// kinds give what lua_touserdata gives, and the rest, strings included, give nullptr.
LUA_API const void* lua_topointer(lua_State* L, int idx) {
    const TValue* o = Readable(L, idx);
    switch (TypeOf(o)) {
    case LUA_TTABLE:
    case LUA_TFUNCTION:
    case LUA_TTHREAD:
        return o->value.gc;
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA:
        return lua_touserdata(L, idx);
    default:
        return nullptr;
    }
}

/*
** Push functions (C -> stack)
*/

LUA_API void lua_pushnil(lua_State* L) {
    Push(L, &kNilObject);
}

LUA_API void lua_pushnumber(lua_State* L, lua_Number n) {
    SetNumber(L->top, n);
    Push(L, L->top);
}

// The bytes at s are read after the collector may have run. If s points into a Lua string, that
// string must still be reachable, for example from the stack.
LUA_API void lua_pushlstring(lua_State* L, const char* s, size_t l) {
    GCCheck(L);
    SetString(L->top, StringNew(L, s, l));
    Push(L, L->top);
}

LUA_API void lua_pushstring(lua_State* L, const char* s) {
    if (s == nullptr)
        lua_pushnil(L);
    else
        lua_pushlstring(L, s, std::strlen(s));
}

LUA_API const char* lua_pushvfstring(lua_State* L, const char* fmt, va_list argp) {
    GCCheck(L);
    return PushVFString(L, fmt, argp);
}

LUA_API const char* lua_pushfstring(lua_State* L, const char* fmt, ...) {
    GCCheck(L);
    va_list argp;
    va_start(argp, fmt);
    const char* result = PushVFString(L, fmt, argp);
    va_end(argp);
    return result;
}

LUA_API void lua_pushcclosure(lua_State* L, lua_CFunction fn, int n) {
    assert(n >= 0 && n <= L->top - L->base);
    GCCheck(L); /* the upvalues are still on the stack, anchored */
    NativeClosure* closure = NativeClosureNew(L, n);
    closure->f = fn;
    // Lowering the top leaves the values readable in their slots. For a b with n 2, a becomes
    // upvalue 1 and b upvalue 2. The closure is stored only after the loop, since it takes the
    // slot of a.
    L->top -= n;
    for (int i = 0; i < n; ++i)
        SetObject(&closure->upvalue[i], L->top + i);
    SetClosure(L->top, closure);
    Push(L, L->top);
}

LUA_API void lua_pushboolean(lua_State* L, int b) {
    SetBoolean(L->top, b);
    Push(L, L->top);
}

LUA_API void lua_pushlightuserdata(lua_State* L, void* p) {
    SetLightUserdata(L->top, p);
    Push(L, L->top);
}

/*
** Get functions (Lua -> stack)
*/

LUA_API void lua_gettable(lua_State* L, int idx) {
    // GetTable may run a metamethod, and that call can move the stack. Copies in locals do not
    // depend on where the stack lies.
    TValue table, key;
    SetObject(&table, Valid(L, idx));
    SetObject(&key, L->top - 1); /* still anchored in its slot until the result replaces it */
    GetTable(L, &table, &key, L->top - 1);
}

LUA_API void lua_rawget(lua_State* L, int idx) {
    const TValue* t = Valid(L, idx);
    assert(IsTable(t));
    // The result overwrites the key, so the height of the stack stays the same. No metamethod is
    // consulted.
    SetObject(L->top - 1, TableGet(TableValue(t), L->top - 1));
}

LUA_API void lua_rawgeti(lua_State* L, int idx, int n) {
    const TValue* t = Valid(L, idx);
    assert(IsTable(t));
    Push(L, TableGetInt(TableValue(t), n));
}

LUA_API void lua_newtable(lua_State* L) {
    GCCheck(L);
    SetTable(L->top, TableNew(L, 0, 0));
    Push(L, L->top);
}

// Pushes an empty table with the array and hash sizes of the one at idx; entries and metatable are
// not copied. A log2NodeSize of 3 asks for 8 nodes.
void PushTableShapedLike(lua_State* L, int idx) {
    GCCheck(L);
    const Table* model = TableValue(Valid(L, idx));
    /* a log2NodeSize of 0 is the shared empty hash part: TableNew makes none for it */
    SetTable(L->top, TableNew(L, model->arraySize, model->log2NodeSize));
    Push(L, L->top);
}

LUA_API void* lua_newuserdata(lua_State* L, size_t sz) {
    GCCheck(L);
    Userdata* u = UserdataNew(L, sz);
    SetUserdata(L->top, u);
    Push(L, L->top);
    return UserdataPayload(u);
}

// Pushes nothing when it returns 0. luaL_getmetafield and luaL_checkudata count on that and return
// at once without popping.
LUA_API int lua_getmetatable(lua_State* L, int objindex) {
    const TValue* o = Acceptable(L, objindex);
    if (o == nullptr)
        return 0;
    Table* mt = nullptr;
    if (IsTable(o))
        mt = TableValue(o)->metatable;
    else if (IsUserdata(o))
        mt = UserdataValue(o)->metatable;
    if (mt == nullptr)
        return 0;
    SetTable(L->top, mt);
    Push(L, L->top);
    return 1;
}

// Pushes exactly one value on either path: the closure's own environment or, for everything else,
// the globals table.
LUA_API void lua_getfenv(lua_State* L, int idx) {
    const TValue* o = Valid(L, idx);
    /* only Lua functions have an environment of their own in this version */
    if (IsFunction(o) && !ClosureValue(o)->isNative && static_cast<ScriptClosure*>(ClosureValue(o))->env != nullptr) {
        SetTable(L->top, static_cast<ScriptClosure*>(ClosureValue(o))->env);
        Push(L, L->top);
    } else {
        Push(L, Globals(L));
    }
}

/*
** Set functions (stack -> Lua)
*/

LUA_API void lua_settable(lua_State* L, int idx) {
    assert(L->top - L->base >= 2);
    TValue table;
    SetObject(&table, Valid(L, idx));
    // This overload performs the assignment, metamethods included; the one with two arguments
    // merely stores a table in a slot. Key and value stay on the stack until it returns, which
    // keeps them anchored.
    SetTable(L, &table, L->top - 2, L->top - 1);
    L->top -= 2;
}

LUA_API void lua_rawset(lua_State* L, int idx) {
    assert(L->top - L->base >= 2);
    const TValue* t = Valid(L, idx);
    assert(IsTable(t));
    // TableSet yields the slot for the key, making one if needed, and the value is then written
    // through it. The assignment bypasses metamethods.
    SetObject(TableSet(L, TableValue(t), L->top - 2), L->top - 1);
    L->top -= 2;
}

LUA_API void lua_rawseti(lua_State* L, int idx, int n) {
    assert(L->top - L->base >= 1);
    const TValue* t = Valid(L, idx);
    assert(IsTable(t));
    SetObject(TableSetInt(L, TableValue(t), n), L->top - 1);
    --L->top;
}

// Nil removes the metatable. The top value is popped whatever happens, so callers need not look at
// the result to keep the stack balanced; 0 means nothing was changed.
LUA_API int lua_setmetatable(lua_State* L, int objindex) {
    assert(L->top - L->base >= 1);
    const TValue* o = Valid(L, objindex);
    const TValue* mtValue = L->top - 1;
    int result = 0;
    if (IsNil(mtValue) || IsTable(mtValue)) {
        Table* mt = IsNil(mtValue) ? nullptr : TableValue(mtValue);
        if (IsTable(o)) {
            TableValue(o)->metatable = mt;
            result = 1;
        } else if (IsUserdata(o)) {
            UserdataValue(o)->metatable = mt;
            result = 1;
        }
    }
    --L->top;
    return result;
}

LUA_API int lua_setfenv(lua_State* L, int idx) {
    assert(L->top - L->base >= 1);
    const TValue* o = Valid(L, idx);
    // The target was looked up first, so a negative idx counts the environment table as well.
    // After the decrement L->top names the popped slot, which still holds that table.
    --L->top;
    if (!IsTable(L->top) || !IsFunction(o) || ClosureValue(o)->isNative)
        return 0;
    static_cast<ScriptClosure*>(ClosureValue(o))->env = TableValue(L->top);
    return 1;
}

/*
** Load and call
*/

LUA_API void lua_call(lua_State* L, int nargs, int nresults) {
    assert(L->top - L->base >= nargs + 1);
    // The function lies below its arguments: for f a b with nargs 2, the top minus 3 is f.
    Call(L, L->top - (nargs + 1), nresults);
}

LUA_API int lua_pcall(lua_State* L, int nargs, int nresults, int errfunc) {
    assert(L->top - L->base >= nargs + 1);
    // The handler's position is saved relative to the stack, because the stack may move during the
    // call. Zero can stand for "no handler", as slots from the base up lie above at least the
    // function's slot.
    std::ptrdiff_t handler = errfunc == 0 ? 0 : SaveStack(L, Valid(L, errfunc));
    CallArguments call{L->top - (nargs + 1), nresults};
    return ProtectedCall(L, CallUnprotected, &call, SaveStack(L, call.function), handler);
}

// Nothing is on the stack yet, so the present top is the position to return to after an error. No
// handler is installed, and results of func are discarded.
LUA_API int lua_cpcall(lua_State* L, lua_CFunction func, void* ud) {
    NativeCallArguments call{func, ud};
    return ProtectedCall(L, CallNativeWithUserdata, &call, SaveStack(L, L->top), 0);
}

LUA_API int lua_load(lua_State* L, lua_Chunkreader reader, void* dt, const char* chunkname) {
    Zio z;
    ZioInit(L, &z, reader, dt, chunkname != nullptr ? chunkname : "?");
    return ProtectedParser(L, &z);
}

// The function stays on the stack. A 0 means that it was of a kind that cannot be dumped, and the
// writer was not called.
LUA_API int lua_dump(lua_State* L, lua_Chunkwriter writer, void* data) {
    assert(L->top - L->base >= 1);
    const TValue* o = L->top - 1;
    /* only Lua functions without upvalues can be written and read back */
    if (!IsFunction(o) || ClosureValue(o)->isNative || ClosureValue(o)->nupvalues != 0)
        return 0;
    const Proto* p = static_cast<ScriptClosure*>(ClosureValue(o))->p;
    /* as in Lua 5.0 the writer's results are not a verdict (its own writers
       return 1 for success): the function was dumped */
    DumpFunction(L, p, writer, data);
    return 1;
}

/*
** Garbage collection (sizes in kilobytes)
*/

namespace {
// Rounds down, so 2047 bytes give 1. The clamp matters for the threshold of a stopped collector,
// the largest size_t, which with 64-bit sizes is still far beyond an int after the shift.
int Kilobytes(std::size_t bytes) {
    std::size_t kilobytes = bytes >> 10;
    return kilobytes > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(kilobytes);
}
} // namespace

LUA_API int lua_getgcthreshold(lua_State* L) {
    return Kilobytes(G(L)->gcThreshold);
}

LUA_API int lua_getgccount(lua_State* L) {
    return Kilobytes(G(L)->totalBytes);
}

LUA_API void lua_setgcthreshold(lua_State* L, int newthreshold) {
    /* a negative threshold stops the collector, as its unsigned reading does in Lua 5.0 */
    if (newthreshold < 0)
        G(L)->gcThreshold = static_cast<std::size_t>(-1);
    else
        G(L)->gcThreshold = static_cast<std::size_t>(newthreshold) << 10;
    // Applies the new threshold at once instead of at the next allocation, so a threshold of 0
    // brings on a collection here.
    GCCheck(L);
}

/*
** Miscellaneous
*/

LUA_API const char* lua_version(void) {
    return LUA_VERSION;
}

LUA_API int lua_error(lua_State* L) {
    assert(L->top - L->base >= 1);
    // Does not return: it raises the value on top as the error, which is why no result follows.
    ErrorWithMessage(L);
}

// Takes the previous key from the top, nil to begin. A step replaces it with the next key and adds
// the value, so the caller pops one value and keeps the key; the end leaves the stack one lower.
// One free slot above the key is required.
LUA_API int lua_next(lua_State* L, int idx) {
    const TValue* t = Valid(L, idx);
    assert(IsTable(t));
    if (TableNext(L, TableValue(t), L->top - 1)) {
        Push(L, L->top); /* the value was written just above the key */
        return 1;
    }
    --L->top; /* no more entries: drop the key */
    return 0;
}

LUA_API void lua_concat(lua_State* L, int n) {
    assert(L->top - L->base >= n);
    if (n >= 2) {
        GCCheck(L);
        // The last argument is the position of the topmost operand counted from the base: with
        // three values on the stack it is 2.
        Concat(L, n, static_cast<int>(L->top - L->base) - 1);
        // The result is left in the lowest of the n slots, so dropping n - 1 makes it the top.
        L->top -= n - 1;
    } else if (n == 0) {
        GCCheck(L);
        SetString(L->top, StringNew(L, "", 0));
        Push(L, L->top);
    }
    /* n == 1: the value is its own concatenation */
}

LUA_API int lua_pushupvalues(lua_State* L) {
    const TValue* function = L->base - 1;
    assert(IsFunction(function) && ClosureValue(function)->isNative);
    NativeClosure* closure = static_cast<NativeClosure*>(ClosureValue(function));
    int n = closure->nupvalues;
    // Reserves the usual minimum on top of the upvalues, so the running function has its working
    // room left after they are pushed. The closure pointer stays good if the stack moves, as it
    // refers to the object and not to a slot.
    EnsureStack(L, n + LUA_MINSTACK);
    for (int i = 0; i < n; ++i) {
        L->top[0] = closure->upvalue[i];
        ++L->top;
    }
    return n;
}
