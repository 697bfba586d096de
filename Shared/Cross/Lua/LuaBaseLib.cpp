/*
** LuaBaseLib.cpp: the basic library and its coroutine table (luaopen_base).
**
** The functions every script starts with: type tests and conversions,
** protected calls and errors, metatables and environments, iteration,
** loading chunks, require, the collector's threshold, newproxy, and the
** coroutine functions. They are written against lua.h and lauxlib.h,
** except the few that scripts call in their inner loops (type, next,
** pairs, ipairs, and the coroutine functions, which move values between
** two stacks), which read and write the interpreter's values directly;
** type, next and ipairs are also builtins (LuaBuiltins.h).
**
** Two functions differ from the classic library on purpose: print writes
** nothing itself but hands every piece of its output to the global _PRINT
** (and drops it when _PRINT is not a function), and tonumber reads decimal
** text through the interpreter's own conversion and other bases through
** lua_str2ulong, which knows only bases 10 and 16.
**
** What it does not do: it has no dostring, loadlib or select, and it never
** writes to the standard streams.
*/
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Lua/LuaBuiltins.h"
#include "Lua/LuaCall.h"
#include "Lua/LuaCharClass.h"
#include "Lua/LuaLimits.h"
#include "Lua/LuaState.h"
#include "Lua/LuaTable.h"
#include "Lua/LuaVM.h"
#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"

namespace {

/* scripts call type in their inner loops: the names are interned once per state */
int BaseType(lua_State* L) {
    luaL_checkany(L, 1);
    SetString(L->top, G(L)->typeNames[TypeOf(L->base)]);
    ++L->top;
    return 1;
}

/* next(t, k): the key after k in t's traversal, and its value; nil at the end */
int BaseNext(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 2);
    if (TableNext(L, TableValue(L->base), L->base + 1)) {
        L->top = L->base + 3;
        return 2;
    }
    SetNil(L->top - 1);
    return 1;
}


/* Enough for "userdata: " and any %p text, and for any %.14g number. */
constexpr size_t kValueTextSize = 128;

void PushGlobal(lua_State* L, const char* name) {
    lua_pushstring(L, name);
    lua_gettable(L, LUA_GLOBALSINDEX);
}

/* Pops the value on top into the global `name'. */
void PopIntoGlobal(lua_State* L, const char* name) {
    lua_pushstring(L, name);
    lua_insert(L, -2);
    lua_settable(L, LUA_GLOBALSINDEX);
}

/*
** Output
*/

/* Hands one piece of text to the global _PRINT, which is looked up afresh
   for every piece; anything but a function there drops the piece. Pieces
   travel as C text, the form in which the host's print callback takes them,
   so a zero byte ends a piece. */
void EmitPiece(lua_State* L, const char* text) {
    int top = lua_gettop(L);
    PushGlobal(L, "_PRINT");
    if (lua_isfunction(L, -1)) {
        lua_pushstring(L, text);
        lua_call(L, 1, 0);
    }
    lua_settop(L, top);
}

int Print(lua_State* L) {
    int argumentCount = lua_gettop(L);
    PushGlobal(L, "tostring");
    int tostringIndex = lua_gettop(L);
    for (int i = 1; i <= argumentCount; ++i) {
        lua_pushvalue(L, tostringIndex);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        const char* text = lua_tostring(L, -1);
        if (text == nullptr) return luaL_error(L, "`tostring' must return a string to `print'");
        if (i > 1) EmitPiece(L, "\t");
        EmitPiece(L, text); /* the result stays on the stack, so text stays valid */
        lua_pop(L, 1);
    }
    EmitPiece(L, "\n");
    return 0;
}

/*
** Errors and protected calls
*/

int Error(lua_State* L) {
    PushErrorValue(L);
    return lua_error(L);
}

int Assert(lua_State* L) {
    luaL_checkany(L, 1);
    if (!lua_toboolean(L, 1)) return luaL_error(L, "%s", luaL_optstring(L, 2, "assertion failed!"));
    lua_settop(L, 1);
    return 1;
}

int ProtectedCall(lua_State* L) {
    luaL_checkany(L, 1);
    int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
    lua_pushboolean(L, status == 0);
    lua_insert(L, 1);
    return lua_gettop(L);
}

int ProtectedCallWithHandler(lua_State* L) {
    luaL_checkany(L, 2);
    lua_settop(L, 2);
    lua_insert(L, 1); /* the handler goes below the function */
    int status = lua_pcall(L, 0, LUA_MULTRET, 1);
    lua_pushboolean(L, status == 0);
    lua_replace(L, 1);
    return lua_gettop(L);
}

/*
** Metatables and environments
*/

int GetMetatable(lua_State* L) {
    luaL_checkany(L, 1);
    if (!lua_getmetatable(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    /* a __metatable field stands in for the metatable itself */
    luaL_getmetafield(L, 1, "__metatable");
    return 1;
}

int SetMetatable(lua_State* L) {
    int metatableType = lua_type(L, 2);
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_argcheck(L, metatableType == LUA_TNIL || metatableType == LUA_TTABLE, 2, "nil or table expected");
    if (luaL_getmetafield(L, 1, "__metatable")) return luaL_error(L, "cannot change a protected metatable");
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
}

/* Pushes the function that argument 1 designates: a function given as is,
   or the function running at the given stack level (1 = the caller). */
void PushDesignatedFunction(lua_State* L, bool levelIsOptional) {
    if (lua_isfunction(L, 1)) {
        lua_pushvalue(L, 1);
        return;
    }
    int level = levelIsOptional ? luaL_optint(L, 1, 1) : luaL_checkint(L, 1);
    luaL_argcheck(L, level >= 0, 1, "level must be non-negative");
    lua_Debug record;
    if (lua_getstack(L, level, &record) == 0) luaL_argerror(L, 1, "invalid level");
    lua_getinfo(L, "f", &record);
    if (lua_isnil(L, -1)) luaL_error(L, "no function environment for tail call at level %d", level);
}

/* Pushes the environment of the function on top; C functions run in the
   thread's globals. */
void PushEnvironmentOfTop(lua_State* L) {
    if (lua_iscfunction(L, -1)) lua_pushvalue(L, LUA_GLOBALSINDEX);
    else lua_getfenv(L, -1);
}

/* With an environment on top, pushes its __fenv field and says whether the
   field is set (the field stays on the stack either way). */
bool PushProtectedEnvironmentField(lua_State* L) {
    if (!lua_istable(L, -1)) {
        lua_pushnil(L);
        return false;
    }
    lua_pushliteral(L, "__fenv");
    lua_rawget(L, -2);
    return !lua_isnil(L, -1);
}

int GetFenv(lua_State* L) {
    PushDesignatedFunction(L, true);
    PushEnvironmentOfTop(L);
    if (!PushProtectedEnvironmentField(L)) lua_pop(L, 1);
    return 1;
}

int SetFenv(lua_State* L) {
    luaL_checktype(L, 2, LUA_TTABLE);
    PushDesignatedFunction(L, false);
    PushEnvironmentOfTop(L);
    if (PushProtectedEnvironmentField(L)) return luaL_error(L, "`setfenv' cannot change a protected environment");
    lua_pop(L, 2);
    lua_pushvalue(L, 2);
    if (lua_isnumber(L, 1) && lua_tonumber(L, 1) == 0) {
        /* level 0: the globals of the running thread */
        lua_replace(L, LUA_GLOBALSINDEX);
        return 0;
    }
    if (lua_iscfunction(L, -2) || lua_setfenv(L, -2) == 0)
        return luaL_error(L, "`setfenv' cannot change environment of given function");
    return 0;
}

/*
** Raw access
*/

int RawEqual(lua_State* L) {
    luaL_checkany(L, 1);
    luaL_checkany(L, 2);
    lua_pushboolean(L, lua_rawequal(L, 1, 2));
    return 1;
}

int RawGet(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checkany(L, 2);
    lua_settop(L, 2); /* extra arguments are ignored */
    lua_rawget(L, 1);
    return 1;
}

int RawSet(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checkany(L, 2);
    luaL_checkany(L, 3);
    lua_settop(L, 3); /* extra arguments are ignored */
    lua_rawset(L, 1);
    return 1;
}

/*
** The collector
*/

int GcInfo(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(lua_getgccount(L)));
    lua_pushnumber(L, static_cast<lua_Number>(lua_getgcthreshold(L)));
    return 2;
}

int CollectGarbage(lua_State* L) {
    lua_setgcthreshold(L, luaL_optint(L, 1, 0));
    /* a collection it forces is work over the whole heap: a loop of them must end within a budget */
    ChargeBytes(L, static_cast<std::size_t>(lua_getgccount(L)) * 1024);
    return 0;
}

/*
** Types and conversions
*/


/* Reads argument 1 in a base other than 10. Only the digits that
   lua_str2ulong accepts count, blanks of the space class may follow them,
   and nothing else may. */
int NumberInOtherBase(lua_State* L, int base) {
    const char* text = luaL_checkstring(L, 1);
    luaL_argcheck(L, 2 <= base && base <= 36, 2, "base out of range");
    char* end = nullptr;
    unsigned int value = lua_str2ulong(text, &end, base);
    if (end != text) {
        while (LuaCharClass::IsSpace(static_cast<unsigned char>(*end))) ++end;
        if (*end == '\0') {
            lua_pushnumber(L, static_cast<lua_Number>(value));
            return 1;
        }
    }
    lua_pushnil(L);
    return 1;
}

int ToNumber(lua_State* L) {
    int base = luaL_optint(L, 2, 10);
    if (base != 10) return NumberInOtherBase(L, base);
    luaL_checkany(L, 1);
    /* base 10 is exactly the interpreter's own string-to-number rule */
    if (lua_isnumber(L, 1)) lua_pushnumber(L, lua_tonumber(L, 1));
    else lua_pushnil(L);
    return 1;
}

int ToString(lua_State* L) {
    luaL_checkany(L, 1);
    if (luaL_callmeta(L, 1, "__tostring")) return 1;
    char text[kValueTextSize];
    switch (lua_type(L, 1)) {
        case LUA_TNUMBER:
            std::snprintf(text, sizeof text, LUA_NUMBER_FMT, static_cast<double>(lua_tonumber(L, 1)));
            break;
        case LUA_TSTRING:
            lua_pushvalue(L, 1);
            return 1;
        case LUA_TBOOLEAN:
            lua_pushstring(L, lua_toboolean(L, 1) ? "true" : "false");
            return 1;
        case LUA_TNIL:
            lua_pushliteral(L, "nil");
            return 1;
        case LUA_TTABLE:
            std::snprintf(text, sizeof text, "table: %p", lua_topointer(L, 1));
            break;
        case LUA_TFUNCTION:
            std::snprintf(text, sizeof text, "function: %p", lua_topointer(L, 1));
            break;
        case LUA_TUSERDATA:
        case LUA_TLIGHTUSERDATA:
            std::snprintf(text, sizeof text, "userdata: %p", lua_touserdata(L, 1));
            break;
        case LUA_TTHREAD:
            std::snprintf(text, sizeof text, "thread: %p", static_cast<void*>(lua_tothread(L, 1)));
            break;
        default:
            std::snprintf(text, sizeof text, "%s: %p", lua_typename(L, lua_type(L, 1)), lua_topointer(L, 1));
            break;
    }
    lua_pushstring(L, text);
    return 1;
}

/* The size of a list beyond which unpack refuses before asking for stack
   space, so that the request itself cannot overflow. */
constexpr int kUnpackLimit = 1 << 24;

int Unpack(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    int count = luaL_getn(L, 1);
    if (count <= 0) return 0;
    if (count > kUnpackLimit) return luaL_error(L, "stack overflow (%s)", "table too big to unpack");
    luaL_checkstack(L, count, "table too big to unpack");
    for (int i = 1; i <= count; ++i) lua_rawgeti(L, 1, i);
    return count;
}

/*
** Iteration
*/

/* the global `name' (a fixed name), raw, pushed */
void PushFixedGlobal(lua_State* L, FixedName name) {
    const TValue* value = &kNilObject;
    if (IsTable(Globals(L))) value = TableGetString(TableValue(Globals(L)), G(L)->fixedNames[name]);
    SetObject(L->top, value);
    ++L->top;
}

int Pairs(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    PushFixedGlobal(L, NAME_NEXT);
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

/* ipairs is its own iterator: called with the table alone it starts a
   traversal, called with a control value it takes one step. */
int BaseIPairs(lua_State* L) {
    lua_Number index = lua_tonumber(L, 2);
    luaL_checktype(L, 1, LUA_TTABLE);
    if (index == 0 && lua_isnone(L, 2)) {
        PushFixedGlobal(L, NAME_IPAIRS);
        lua_pushvalue(L, 1);
        lua_pushnumber(L, 0);
        return 3;
    }
    index += 1;
    lua_pushnumber(L, index);
    if (index >= -2147483648.0 && index <= 2147483647.0) {
        lua_rawgeti(L, 1, static_cast<int>(index));
    } else { /* no int holds it (or NaN): the number itself is the key */
        lua_pushnumber(L, index);
        lua_rawget(L, 1);
    }
    return lua_isnil(L, -1) ? 0 : 2;
}


/*
** Loading chunks
*/

/* nil plus the message on failure, the function on success */
int LoadResult(lua_State* L, int status) {
    if (status == 0) return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

int LoadString(lua_State* L) {
    size_t length = 0;
    const char* text = luaL_checklstring(L, 1, &length);
    const char* chunkName = luaL_optstring(L, 2, text);
    return LoadResult(L, luaL_loadbuffer(L, text, length, chunkName));
}

int LoadFile(lua_State* L) {
    const char* fileName = luaL_optstring(L, 1, nullptr);
    return LoadResult(L, luaL_loadfile(L, fileName));
}

int DoFile(lua_State* L) {
    const char* fileName = luaL_optstring(L, 1, nullptr);
    int base = lua_gettop(L); /* results are counted from here, with or without an argument */
    if (luaL_loadfile(L, fileName) != 0) return lua_error(L);
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - base;
}

/*
** require
*/

constexpr const char* kLoadedTable = "_LOADED";
constexpr const char* kRequiredName = "_REQUIREDNAME";
constexpr const char* kPathVariable = "LUA_PATH";
constexpr const char* kDefaultPath = "?;?.lua";
constexpr char kTemplateSeparator = ';';
constexpr char kNameMark = '?';

/* What _LOADED holds for a package while its file runs, so that a package
   requiring itself, directly or not, is caught instead of recursing. */
char packageLoadingMark;

bool IsLoadingMark(lua_State* L, int index) {
    return lua_islightuserdata(L, index) && lua_touserdata(L, index) == &packageLoadingMark;
}

/* Pushes the search path: the global LUA_PATH, else the environment
   variable of that name, else the default. */
void PushSearchPath(lua_State* L) {
    PushGlobal(L, kPathVariable);
    if (lua_isstring(L, -1)) return;
    lua_pop(L, 1);
    const char* fromEnvironment = std::getenv(kPathVariable);
    lua_pushstring(L, fromEnvironment != nullptr ? fromEnvironment : kDefaultPath);
}

/* Tries the templates of the path in order. Returns the status of the last
   load tried; on success the chunk is on top of the stack, on a failure
   other than a missing file its message is. */
int LoadFromPath(lua_State* L, const std::string& packageName, const std::string& path) {
    int status = LUA_ERRFILE;
    size_t start = 0;
    while (status == LUA_ERRFILE && start <= path.size()) {
        size_t separator = path.find(kTemplateSeparator, start);
        if (separator == std::string::npos) separator = path.size();
        std::string pattern = path.substr(start, separator - start);
        start = separator + 1;
        if (pattern.empty()) continue;
        std::string fileName;
        for (char c : pattern) {
            if (c == kNameMark) fileName += packageName;
            else fileName += c;
        }
        status = luaL_loadfile(L, fileName.c_str());
        if (status == LUA_ERRFILE) lua_pop(L, 1);
    }
    return status;
}

int Require(lua_State* L) {
    size_t nameLength = 0;
    const char* name = luaL_checklstring(L, 1, &nameLength);
    lua_settop(L, 1);
    PushGlobal(L, kLoadedTable); /* 2 */
    if (!lua_istable(L, 2)) return luaL_error(L, "`%s' is not a table", kLoadedTable);
    lua_pushvalue(L, 1);
    lua_rawget(L, 2); /* 3: what _LOADED holds now */
    if (IsLoadingMark(L, 3)) return luaL_error(L, "loop requiring package `%s'", name);
    if (lua_toboolean(L, 3)) return 1;

    PushSearchPath(L); /* 4 */
    std::string path(lua_tostring(L, 4), lua_strlen(L, 4));
    int status = LoadFromPath(L, std::string(name, nameLength), path);
    if (status == LUA_ERRFILE)
        return luaL_error(L, "could not load package `%s' from path `%s'", name, path.c_str());
    if (status != 0) return luaL_error(L, "error loading package `%s' (%s)", name, lua_tostring(L, -1));
    /* 5: the chunk */

    PushGlobal(L, kRequiredName); /* 6: the name of an outer require */
    lua_pushvalue(L, 1);
    PopIntoGlobal(L, kRequiredName);
    lua_pushvalue(L, 1);
    lua_pushlightuserdata(L, &packageLoadingMark);
    lua_rawset(L, 2);

    lua_pushvalue(L, 5);
    status = lua_pcall(L, 0, 1, 0); /* 7: the result or the error */

    lua_pushvalue(L, 6);
    PopIntoGlobal(L, kRequiredName);
    if (status != 0) {
        /* forget the mark so that a later require tries again, then let the
           error go on unchanged */
        lua_pushvalue(L, 1);
        lua_pushvalue(L, 3);
        lua_rawset(L, 2);
        return lua_error(L);
    }
    if (lua_isnil(L, 7)) {
        lua_pushboolean(L, 1);
        lua_replace(L, 7);
    }
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 7);
    lua_rawset(L, 2);
    return 1;
}

/*
** newproxy: userdata of size zero, optionally with a metatable. The weak
** table in upvalue 1 records the metatables it made, so that
** newproxy(proxy) only shares metatables that newproxy itself created.
*/

int NewProxy(lua_State* L) {
    lua_settop(L, 1);
    lua_newuserdata(L, 0); /* 2 */
    if (!lua_toboolean(L, 1)) return 1;
    if (lua_isboolean(L, 1)) {
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_pushboolean(L, 1);
        lua_rawset(L, lua_upvalueindex(1));
    } else {
        bool isProxy = false;
        if (lua_getmetatable(L, 1)) {
            lua_rawget(L, lua_upvalueindex(1));
            isProxy = lua_toboolean(L, -1) != 0;
            lua_pop(L, 1);
        }
        luaL_argcheck(L, isProxy, 1, "boolean or proxy expected");
        lua_getmetatable(L, 1);
    }
    lua_setmetatable(L, 2);
    return 1;
}

const luaL_reg kBaseFunctions[] = {
    {"error", Error},
    {"getmetatable", GetMetatable},
    {"setmetatable", SetMetatable},
    {"getfenv", GetFenv},
    {"setfenv", SetFenv},
    {"next", BaseNext},
    {"ipairs", BaseIPairs},
    {"pairs", Pairs},
    {"print", Print},
    {"tonumber", ToNumber},
    {"tostring", ToString},
    {"type", BaseType},
    {"assert", Assert},
    {"unpack", Unpack},
    {"rawequal", RawEqual},
    {"rawget", RawGet},
    {"rawset", RawSet},
    {"pcall", ProtectedCall},
    {"xpcall", ProtectedCallWithHandler},
    {"collectgarbage", CollectGarbage},
    {"gcinfo", GcInfo},
    {"loadfile", LoadFile},
    {"dofile", DoFile},
    {"loadstring", LoadString},
    {"require", Require},
    {nullptr, nullptr},
};

/*
** Coroutines
*/

/*
** The moves of a resume work on the two stacks directly: scripts resume
** generators in their inner loops, and the C interface's checks (one stack
** check per pushed value, index translation) cost more than the switch.
** The limits are lua_checkstack's, the messages those of Lua 5.0's
** library.
*/

/* Makes room for n more values on the coroutine co, resumed from L. The
   growth runs under a protected call of co's own, since nothing of co is
   running to catch its errors: a failure is raised in L instead. */
void GrowCoroutineStack(lua_State* L, lua_State* co, int n) {
    auto grow = [](lua_State* thread, void* count) { EnsureStack(thread, *static_cast<int*>(count)); };
    int status = RunProtected(co, grow, &n);
    if (status == 0) return;
    if (status == LUA_ERRRUN) { /* "stack overflow": its message is on top of co */
        CopyValue(L->top, co->top - 1);
        ++L->top;
        --co->top;
    }
    ThrowError(L, status);
}

/*
** Moves the nargs values on top of L into the coroutine and resumes it. On
** success its results are moved onto L, `reserved' slots above where the
** arguments were (left for the caller to fill), and their count is
** returned; otherwise the error value is on top of L and -1 is returned.
*/
__attribute__((always_inline)) inline int ResumeCoroutine(lua_State* L, lua_State* co, int nargs, int reserved) {
    if (co == L) {
        /* resuming the running coroutine: lua_resume refuses it, and there
           is nothing to move between two stacks that are one */
        lua_resume(co, nargs);
        return -1;
    }
    std::ptrdiff_t topBefore = co->top - co->base;
    if (topBefore + nargs > LuaLimit::MaxNativeStack) luaL_error(L, "too many arguments to resume");
    if (co->stackLast - co->top <= nargs) GrowCoroutineStack(L, co, nargs);
    StkId args = L->top - nargs;
    L->top = args; /* nothing runs before the arguments are taken */
    int status = ResumeWithArguments(co, args, nargs);
    if (status != 0) {
        CopyValue(L->top, co->top - 1);
        ++L->top;
        --co->top;
        /* a coroutine that was refused keeps the arguments: drop them */
        if (co->top - co->base > topBefore) co->top = co->base + topBefore;
        return -1;
    }
    int count = static_cast<int>(co->top - co->base);
    int needed = count + reserved;
    /* a few values fit in the slots that every C function is given */
    if (needed > LUA_MINSTACK || needed > L->ci->top - L->top) {
        if (L->top - L->base + needed > LuaLimit::MaxNativeStack) luaL_error(L, "too many results to resume");
        EnsureStack(L, needed);
        if (L->ci->top < L->top + needed) L->ci->top = L->top + needed;
    }
    StkId results = co->base;
    StkId to = L->top + reserved;
    if (count == 1) /* a generator's value */
        CopyValue(to, results);
    else
        for (int i = 0; i < count; ++i) CopyValue(to + i, results + i);
    co->top = results;
    L->top = to + count;
    return count;
}

int CoroutineCreate(lua_State* L) {
    luaL_argcheck(L, lua_isfunction(L, 1) && !lua_iscfunction(L, 1), 1, "Lua function expected");
    lua_State* coroutine = lua_newthread(L);
    lua_pushvalue(L, 1);
    lua_xmove(L, coroutine, 1);
    return 1;
}

int CoroutineResume(lua_State* L) {
    if (L->top <= L->base || !IsThread(L->base)) luaL_argerror(L, 1, "coroutine expected");
    /* one slot in front of the results for the boolean */
    int count = ResumeCoroutine(L, ThreadValue(L->base), static_cast<int>(L->top - L->base) - 1, 1);
    if (count < 0) {
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2;
    }
    SetBoolean(L->top - (count + 1), 1);
    return count + 1;
}

/* The function that coroutine.wrap returns: the coroutine is its upvalue.
   Errors go on to the caller, string messages with the caller's position
   in front. */
int WrappedCoroutine(lua_State* L) {
    const TValue* upvalue = &static_cast<NativeClosure*>(ClosureValue(L->base - 1))->upvalue[0];
    int count = ResumeCoroutine(L, ThreadValue(upvalue), static_cast<int>(L->top - L->base), 0);
    if (count < 0) {
        if (lua_isstring(L, -1)) {
            luaL_where(L, 1);
            lua_insert(L, -2);
            lua_concat(L, 2);
        }
        return lua_error(L);
    }
    return count;
}

int CoroutineWrap(lua_State* L) {
    CoroutineCreate(L);
    lua_pushcclosure(L, WrappedCoroutine, 1);
    return 1;
}

int CoroutineYield(lua_State* L) { return lua_yield(L, static_cast<int>(L->top - L->base)); }

int CoroutineStatus(lua_State* L) {
    if (L->top <= L->base || !IsThread(L->base)) luaL_argerror(L, 1, "coroutine expected");
    lua_State* co = ThreadValue(L->base);
    /* no frame and an empty stack: the body has returned or failed; a
       coroutine that resumed another one still has its frames */
    FixedName status = co == L                                         ? NAME_RUNNING
                       : co->ci == co->baseCi && co->top == co->base ? NAME_DEAD
                                                                       : NAME_SUSPENDED;
    SetString(L->top, G(L)->fixedNames[status]);
    ++L->top;
    return 1;
}

const luaL_reg kCoroutineFunctions[] = {
    {"create", CoroutineCreate},
    {"wrap", CoroutineWrap},
    {"resume", CoroutineResume},
    {"yield", CoroutineYield},
    {"status", CoroutineStatus},
    {nullptr, nullptr},
};

}  // namespace

/* Registers the basic functions in the globals, then the coroutine table,
   whose table it leaves on the stack; creates _LOADED for require. */
LUALIB_API int luaopen_base(lua_State* L) {
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    luaL_openlib(L, nullptr, kBaseFunctions, 0);
    MarkBuiltin(L, "type", BUILTIN_TYPE);
    MarkBuiltin(L, "next", BUILTIN_NEXT);
    MarkBuiltin(L, "ipairs", BUILTIN_IPAIRS);
    MarkBuiltin(L, "pcall", BUILTIN_PCALL);
    MarkBuiltin(L, "error", BUILTIN_ERROR);
    /* not the loaders (the compiler uses the C++ library), print, nor collectgarbage */
    static const char* const kOwnErrorsOnly[] = {
        "error",  "assert", "type",   "tostring", "tonumber", "getmetatable", "setmetatable", "next",
        "ipairs", "pairs",  "unpack", "rawequal", "rawget",   "rawset",       nullptr,
    };
    MarkOwnErrorsOnly(L, kOwnErrorsOnly);
    lua_pushliteral(L, "_G");
    lua_pushvalue(L, -2);
    lua_rawset(L, -3);
    lua_pushliteral(L, "_VERSION");
    lua_pushliteral(L, LUA_VERSION);
    lua_rawset(L, -3);

    /* newproxy's record of its metatables: weak keys, its own metatable */
    lua_pushliteral(L, "newproxy");
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setmetatable(L, -2);
    lua_pushliteral(L, "__mode");
    lua_pushliteral(L, "k");
    lua_rawset(L, -3);
    lua_pushcclosure(L, NewProxy, 1);
    lua_rawset(L, -3);
    lua_pop(L, 1); /* the globals */

    luaL_openlib(L, LUA_COLIBNAME, kCoroutineFunctions, 0);
    MarkBuiltin(L, "yield", BUILTIN_YIELD);

    lua_newtable(L);
    PopIntoGlobal(L, kLoadedTable);
    return 0;
}

void PushErrorValue(lua_State* L) {
    int level = luaL_optint(L, 2, 1);
    luaL_checkany(L, 1);
    /* only string messages (numbers count) get a position, and only when a
       level asks for one */
    if (lua_isstring(L, 1) && level > 0) {
        luaL_where(L, level);
        lua_pushvalue(L, 1);
        lua_concat(L, 2);
    } else {
        lua_pushvalue(L, 1);
    }
}
