/*
** LuaObject.h: values and the layout of every collectable object.
**
** A TValue is a tagged union; collectable values point to objects that all
** begin with the GCObject header (the collector's list link, the type tag
** and the mark bits). This header fixes the object layouts shared by the
** collector, the virtual machine, the compiler and the C API; the modules
** that create and free each kind of object are named beside it.
*/
#ifndef OSTREL_LUAOBJECT_H
#define OSTREL_LUAOBJECT_H

#include <cstdarg>
#include <cstddef>

#include "Lua/LuaLimits.h"
#include "Lua/lua.h"

/* internal type tags beyond the public ones of lua.h */
constexpr int LUA_TPROTO = LUA_TTHREAD + 1;
constexpr int LUA_TUPVAL = LUA_TTHREAD + 2;

struct GlobalState;
struct Table;
struct Proto;
struct StringObject;

/*
** Common header of every collectable object. The empty base makes the
** header a non-POD for layout purposes, so that the first members of each
** object type go into the six bytes of padding after `marked' instead of
** after the header (a string is 24 bytes, a table 56). The sizes are
** checked below.
*/
struct GCHeaderLayout {};
struct GCObject : GCHeaderLayout {
    GCObject* next; /* the collector's list of all objects (or the open-upvalue list) */
    lu_byte tt;     /* type tag */
    lu_byte marked; /* collector bits, owned by LuaGC */
};

union Value {
    GCObject* gc;
    void* p; /* light userdata */
    lua_Number n;
    int b;
};

struct TValue {
    Value value;
    int tt;
};

using StkId = TValue*; /* index into a thread's stack */

/*
** Strings are interned: equal contents means the same object, so string
** equality is pointer equality. The bytes follow the header and always end
** with an extra '\0' that is not part of the length.
*/
struct StringObject : GCObject {
    lu_byte reserved; /* non-zero for reserved words: token index + 1 (set by the lexer) */
    unsigned int hash;
    std::size_t length;
};
inline char* StringData(StringObject* s) { return reinterpret_cast<char*>(s + 1); }
inline const char* StringData(const StringObject* s) { return reinterpret_cast<const char*>(s + 1); }

/* full userdata: the payload follows the padded header, aligned for any type */
struct Userdata : GCObject {
    Table* metatable;
    std::size_t length;
};
union UserdataHeader {
    Userdata header;
    std::max_align_t alignment;
};
inline void* UserdataPayload(Userdata* u) { return reinterpret_cast<char*>(u) + sizeof(UserdataHeader); }

/* debug information of a local variable: live for pc in [startPc, endPc) */
struct LocalVarInfo {
    StringObject* name;
    int startPc;
    int endPc;
};

/* function prototype, made by the compiler (or the precompiled-chunk reader) */
struct Proto : GCObject {
    lu_byte nups;
    lu_byte numParams;
    lu_byte isVararg;
    lu_byte maxStackSize;
    TValue* constants;
    Instruction* code;
    Proto** protos;            /* nested functions */
    int* lineInfo;             /* source line of each instruction (sizeLineInfo == sizeCode or 0) */
    LocalVarInfo* localVars;
    StringObject** upvalueNames;
    StringObject* source;
    int sizeUpvalueNames;
    int sizeConstants;
    int sizeCode;
    int sizeLineInfo;
    int sizeProtos;
    int sizeLocalVars;
    int lineDefined;
    GCObject* gclist;
};

/* upvalue: points into the stack while open, at its own slot once closed */
struct UpValue : GCObject {
    TValue* v;
    TValue value; /* the value once closed */
};

/*
** Closures: one header, two bodies. Only Lua functions have an environment
** of their own (a C function sees the globals of the thread that calls it).
** The arrays at the end hold nupvalues entries: a closure without
** upvalues takes no room for them.
*/
struct Closure : GCObject {
    lu_byte isNative;
    lu_byte nupvalues;
    lu_byte builtin; /* C functions: the Builtin the virtual machine runs itself (LuaBuiltins.h), or 0 */
    lu_byte ownErrorsOnly; /* C functions: raises the interpreter's errors and nothing else (CallNative) */
    GCObject* gclist;
};
struct NativeClosure : Closure {
    lua_CFunction f;
    TValue upvalue[1];
};
struct ScriptClosure : Closure {
    Table* env;
    Proto* p;
    UpValue* upvals[1];
};
inline std::size_t SizeNativeClosure(int n) { return sizeof(NativeClosure) - sizeof(TValue) + sizeof(TValue) * n; }
inline std::size_t SizeScriptClosure(int n) { return sizeof(ScriptClosure) - sizeof(UpValue*) + sizeof(UpValue*) * n; }

/* tables: an array part for keys 1..arraySize and a chained scatter hash part */
struct TableNode {
    TValue value;
    TValue key;
    TableNode* next; /* collision chain */
};
struct Table : GCObject {
    lu_byte flags;         /* bit (1 << event) set: metamethod `event' known absent (LuaTagMethods) */
    lu_byte log2NodeSize;  /* hash part has 2^log2NodeSize nodes */
    int arraySize;
    Table* metatable;
    TValue* array;
    TableNode* node;
    int freeLimit;         /* every free node lies before node[freeLimit] */
    int recordedSize;      /* the size luaL_setn recorded for a table without a field "n"; < 0: none */
    GCObject* gclist;
};
inline int NodeCount(const Table* t) { return 1 << t->log2NodeSize; }

/* the layouts the header's padding buys (see GCObject), on 64-bit hosts */
static_assert(sizeof(void*) != 8 || sizeof(GCObject) == 16, "object header");
static_assert(sizeof(void*) != 8 || sizeof(StringObject) == 24, "string header shares the object header's word");
static_assert(sizeof(void*) != 8 || sizeof(Table) == 56, "table fields share the object header's word");
static_assert(sizeof(void*) != 8 || sizeof(NativeClosure) == 48, "C closure with one upvalue");
static_assert(sizeof(void*) != 8 || sizeof(ScriptClosure) == 48, "Lua closure with one upvalue");

/*
** Value tests and accessors. Kept as small inline functions so that the
** virtual machine's fast paths compile to plain loads and stores.
*/
inline int TypeOf(const TValue* o) { return o->tt; }
inline bool IsNil(const TValue* o) { return o->tt == LUA_TNIL; }
inline bool IsNumber(const TValue* o) { return o->tt == LUA_TNUMBER; }
inline bool IsString(const TValue* o) { return o->tt == LUA_TSTRING; }
inline bool IsTable(const TValue* o) { return o->tt == LUA_TTABLE; }
inline bool IsFunction(const TValue* o) { return o->tt == LUA_TFUNCTION; }
inline bool IsBoolean(const TValue* o) { return o->tt == LUA_TBOOLEAN; }
inline bool IsUserdata(const TValue* o) { return o->tt == LUA_TUSERDATA; }
inline bool IsThread(const TValue* o) { return o->tt == LUA_TTHREAD; }
inline bool IsLightUserdata(const TValue* o) { return o->tt == LUA_TLIGHTUSERDATA; }
inline bool IsCollectable(const TValue* o) { return o->tt >= LUA_TSTRING; }
/* false and nil are the only false values */
inline bool IsFalse(const TValue* o) { return o->tt == LUA_TNIL || (o->tt == LUA_TBOOLEAN && o->value.b == 0); }

inline lua_Number NumberValue(const TValue* o) { return o->value.n; }
inline StringObject* StringValue(const TValue* o) { return static_cast<StringObject*>(o->value.gc); }
inline const char* StringText(const TValue* o) { return StringData(StringValue(o)); }
inline Table* TableValue(const TValue* o) { return static_cast<Table*>(o->value.gc); }
inline Closure* ClosureValue(const TValue* o) { return static_cast<Closure*>(o->value.gc); }
inline Userdata* UserdataValue(const TValue* o) { return static_cast<Userdata*>(o->value.gc); }
inline lua_State* ThreadValue(const TValue* o);
inline int BooleanValue(const TValue* o) { return o->value.b; }
inline void* LightUserdataValue(const TValue* o) { return o->value.p; }

inline void SetNil(TValue* o) { o->tt = LUA_TNIL; }
inline void SetNumber(TValue* o, lua_Number n) { o->value.n = n; o->tt = LUA_TNUMBER; }
inline void SetBoolean(TValue* o, int b) { o->value.b = b != 0; o->tt = LUA_TBOOLEAN; }
inline void SetLightUserdata(TValue* o, void* p) { o->value.p = p; o->tt = LUA_TLIGHTUSERDATA; }
inline void SetGCObject(TValue* o, GCObject* gc, int tt) { o->value.gc = gc; o->tt = tt; }
inline void SetString(TValue* o, StringObject* s) { SetGCObject(o, s, LUA_TSTRING); }
inline void SetTable(TValue* o, Table* t) { SetGCObject(o, t, LUA_TTABLE); }
inline void SetClosure(TValue* o, Closure* c) { SetGCObject(o, c, LUA_TFUNCTION); }
inline void SetUserdata(TValue* o, Userdata* u) { SetGCObject(o, u, LUA_TUSERDATA); }
inline void SetThread(TValue* o, lua_State* th);
/* field by field: a whole-struct copy right after field writes stalls store forwarding */
inline void SetObject(TValue* dst, const TValue* src) { dst->value = src->value; dst->tt = src->tt; }

/* the shared nil used as "absent" result of lookups; never written */
extern const TValue kNilObject;

/* raw equality (no metamethods): same type and same value/identity */
bool RawEqualValues(const TValue* a, const TValue* b);

/* ceil(log2(x)) for x >= 1 */
int CeilLog2(unsigned int x);

/*
** Number <-> text. stringToNumber is the interpreter's only text-to-number
** conversion: lua_str2number, then only space-class characters may follow.
*/
bool StringToNumber(const char* text, lua_Number* result);
/* "%.14g" into out (at least NumberBufferSize bytes); returns the length */
constexpr int NumberBufferSize = 32;
int NumberToString(lua_Number n, char* out);

/*
** Formatted message pushed on the stack as a string: %s, %d, %c, %f
** (number, "%.14g"), %p and %% only, as lua_pushfstring documents.
*/
const char* PushVFString(lua_State* L, const char* fmt, va_list argp);
const char* PushFString(lua_State* L, const char* fmt, ...);

/* the printable chunk id of a source name ("@file", "=name", or a string) */
void ChunkId(char* out, const char* source, int bufferLength);

#endif
