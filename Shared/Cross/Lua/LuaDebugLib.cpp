/*
** LuaDebugLib.cpp: the debug library (luaopen_debug), which also sets the
** global _TRACEBACK to the traceback function so that error handlers find it.
**
** It is a thin layer over the debug interface of lua.h: getinfo, getlocal,
** setlocal, getupvalue, setupvalue, sethook, gethook, traceback and the
** interactive debug loop. Hook functions set from scripts are kept in a
** registry table keyed by the thread they were set on, because the C hook
** itself is per thread.
**
** What this file does not do: it never touches the upvalues of C functions,
** keeps no state of its own beyond that registry table, and does not look
** inside the interpreter: everything goes through the public C API.
*/
#include <cstdio>
#include <cstring>

#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"

namespace {

/* its address is the registry key of the table of hook functions */
const char kHookTableKey = 'h';

/* traceback: the first levels are shown, then "...", then the last ones */
constexpr int kTracebackHeadLevels = 11;
constexpr int kTracebackTailLevels = 10;

const char* OrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

void SetStringField(lua_State* L, const char* key, const char* value) {
    lua_pushstring(L, key);
    if (value != nullptr)
        lua_pushstring(L, value);
    else
        lua_pushnil(L);
    lua_rawset(L, -3);
}

void SetIntegerField(lua_State* L, const char* key, int value) {
    lua_pushstring(L, key);
    lua_pushnumber(L, value);
    lua_rawset(L, -3);
}

/* a level number as an int; levels no stack can have become -1 */
int LevelFrom(lua_Number value) {
    if (!(value >= 0 && value < 1e9))
        return -1;
    return static_cast<int>(value);
}

/* ---------------------------------------------------------------------
** getinfo
** ------------------------------------------------------------------- */

bool ValidInfoOptions(const char* options) {
    for (; *options != '\0'; ++options) {
        if (std::strchr("Slnuf", *options) == nullptr)
            return false;
    }
    return true;
}

int GetInfo(lua_State* L) {
    lua_Debug record;
    const char* options = luaL_optstring(L, 2, "flnSu");
    if (lua_isnumber(L, 1)) {
        int level = LevelFrom(lua_tonumber(L, 1));
        if (level < 0 || !lua_getstack(L, level, &record)) {
            lua_pushnil(L); // no function at that level
            return 1;
        }
        luaL_argcheck(L, ValidInfoOptions(options), 2, "invalid option");
    } else if (lua_isfunction(L, 1)) {
        luaL_argcheck(L, ValidInfoOptions(options), 2, "invalid option");
        options = lua_pushfstring(L, ">%s", options);
        lua_pushvalue(L, 1);
        // ">" makes lua_getinfo take (and pop) the function from the top
    } else {
        return luaL_argerror(L, 1, "function or level expected");
    }
    if (!lua_getinfo(L, options, &record))
        return luaL_argerror(L, 2, "invalid option");
    // with "f" the function is now on top, below the table made next
    int functionIndex = lua_gettop(L);
    lua_newtable(L);
    for (; *options != '\0'; ++options) {
        switch (*options) {
        case 'S':
            SetStringField(L, "source", record.source);
            SetStringField(L, "short_src", record.short_src);
            SetIntegerField(L, "linedefined", record.linedefined);
            SetStringField(L, "what", record.what);
            break;
        case 'l':
            SetIntegerField(L, "currentline", record.currentline);
            break;
        case 'u':
            SetIntegerField(L, "nups", record.nups);
            break;
        case 'n':
            SetStringField(L, "name", record.name);
            SetStringField(L, "namewhat", record.namewhat);
            break;
        case 'f':
            lua_pushstring(L, "func");
            lua_pushvalue(L, functionIndex);
            lua_rawset(L, -3);
            break;
        default:
            break;
        }
    }
    return 1;
}

/* ---------------------------------------------------------------------
** Locals and upvalues
** ------------------------------------------------------------------- */

void CheckLevel(lua_State* L, int argument, lua_Debug* record) {
    int level = LevelFrom(luaL_checknumber(L, argument));
    if (level < 0 || !lua_getstack(L, level, record))
        luaL_argerror(L, argument, "level out of range");
}

int GetLocal(lua_State* L) {
    lua_Debug record;
    CheckLevel(L, 1, &record);
    const char* name = lua_getlocal(L, &record, luaL_checkint(L, 2));
    if (name == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushstring(L, name);
    lua_insert(L, -2); // name before the value that lua_getlocal pushed
    return 2;
}

int SetLocal(lua_State* L) {
    lua_Debug record;
    CheckLevel(L, 1, &record);
    luaL_checkany(L, 3);
    int index = luaL_checkint(L, 2);
    lua_settop(L, 3); // lua_setlocal takes the value from the top
    const char* name = lua_setlocal(L, &record, index);
    if (name != nullptr)
        lua_pushstring(L, name);
    else
        lua_pushnil(L);
    return 1;
}

/* upvalues of C functions are private to them: scripts see none */
int AccessUpvalue(lua_State* L, bool get) {
    int index = luaL_checkint(L, 2);
    luaL_checktype(L, 1, LUA_TFUNCTION);
    if (lua_iscfunction(L, 1) || index < 1)
        return 0;
    if (!get)
        lua_settop(L, 3); // lua_setupvalue takes the value from the top
    const char* name = get ? lua_getupvalue(L, 1, index) : lua_setupvalue(L, 1, index);
    if (name == nullptr)
        return 0;
    lua_pushstring(L, name);
    if (!get)
        return 1;
    lua_insert(L, -2);
    return 2;
}

int GetUpvalue(lua_State* L) {
    return AccessUpvalue(L, true);
}

int SetUpvalue(lua_State* L) {
    luaL_checkany(L, 3);
    return AccessUpvalue(L, false);
}

/* ---------------------------------------------------------------------
** Hooks
** ------------------------------------------------------------------- */

/* pushes the table of script hooks, creating it on first use; its keys are
   the threads (as light userdata, the API has no way to push a thread) */
void PushHookTable(lua_State* L) {
    lua_pushlightuserdata(L, const_cast<char*>(&kHookTableKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1))
        return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushlightuserdata(L, const_cast<char*>(&kHookTableKey));
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

const char* EventName(int event) {
    switch (event) {
    case LUA_HOOKCALL:
        return "call";
    case LUA_HOOKRET:
        return "return";
    case LUA_HOOKLINE:
        return "line";
    case LUA_HOOKCOUNT:
        return "count";
    case LUA_HOOKTAILRET:
        return "tail return";
    default:
        return "?";
    }
}

/* the C hook installed for every script hook: calls the thread's hook
   function with the event name and, for line events, the new line */
void CallScriptHook(lua_State* L, lua_Debug* record) {
    lua_pushlightuserdata(L, const_cast<char*>(&kHookTableKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushlightuserdata(L, L);
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushstring(L, EventName(record->event));
    if (record->event == LUA_HOOKLINE) {
        if (record->currentline <= 0)
            lua_getinfo(L, "l", record);
        lua_pushnumber(L, record->currentline);
    } else {
        lua_pushnil(L);
    }
    lua_call(L, 2, 0);
}

int MaskFrom(const char* maskText, int count) {
    int mask = 0;
    if (std::strchr(maskText, 'c') != nullptr)
        mask |= LUA_MASKCALL;
    if (std::strchr(maskText, 'r') != nullptr)
        mask |= LUA_MASKRET;
    if (std::strchr(maskText, 'l') != nullptr)
        mask |= LUA_MASKLINE;
    if (count > 0)
        mask |= LUA_MASKCOUNT;
    return mask;
}

int SetHook(lua_State* L) {
    if (lua_isnoneornil(L, 1)) {
        lua_settop(L, 1);
        lua_sethook(L, nullptr, 0, 0);
    } else {
        const char* maskText = luaL_checkstring(L, 2);
        int count = luaL_optint(L, 3, 0);
        luaL_checktype(L, 1, LUA_TFUNCTION);
        lua_sethook(L, CallScriptHook, MaskFrom(maskText, count), count);
    }
    PushHookTable(L);
    lua_pushlightuserdata(L, L);
    lua_pushvalue(L, 1);
    lua_rawset(L, -3);
    return 0;
}

int GetHook(lua_State* L) {
    int mask = lua_gethookmask(L);
    lua_Hook hook = lua_gethook(L);
    if (hook != nullptr && hook != CallScriptHook) {
        lua_pushstring(L, "external hook"); // set by the host, not by a script
    } else {
        PushHookTable(L);
        lua_pushlightuserdata(L, L);
        lua_rawget(L, -2);
        lua_remove(L, -2);
    }
    char maskText[4];
    int length = 0;
    if (mask & LUA_MASKCALL)
        maskText[length++] = 'c';
    if (mask & LUA_MASKRET)
        maskText[length++] = 'r';
    if (mask & LUA_MASKLINE)
        maskText[length++] = 'l';
    maskText[length] = '\0';
    lua_pushstring(L, maskText);
    lua_pushnumber(L, lua_gethookcount(L));
    return 3;
}

/* ---------------------------------------------------------------------
** traceback
** ------------------------------------------------------------------- */

void AddLevelDescription(luaL_Buffer* buffer, lua_State* L, lua_Debug* record) {
    lua_getinfo(L, "Snl", record);
    luaL_addstring(buffer, "\n\t");
    luaL_addstring(buffer, record->short_src);
    luaL_addstring(buffer, ":");
    if (record->currentline > 0) {
        lua_pushfstring(L, "%d:", record->currentline);
        luaL_addvalue(buffer);
    }
    const char* namewhat = OrEmpty(record->namewhat);
    const char* what = OrEmpty(record->what);
    if (*namewhat != '\0') { // global, local, field or method: a known name
        lua_pushfstring(L, " in function `%s'", record->name != nullptr ? record->name : "?");
        luaL_addvalue(buffer);
    } else if (*what == 'm') {
        luaL_addstring(buffer, " in main chunk");
    } else if (*what == 'C' || *what == 't') { // a C function, or a tail call that left no trace
        luaL_addstring(buffer, " ?");
    } else {
        lua_pushfstring(L, " in function <%s:%d>", record->short_src, record->linedefined);
        luaL_addvalue(buffer);
    }
}

/* The message, if any, then "stack traceback:" and one line per level from
   the caller outwards. A message that is no string (nor number) is
   returned untouched, so the function can serve as any error handler. */
int Traceback(lua_State* L) {
    bool hasMessage = lua_gettop(L) > 0;
    if (hasMessage && !lua_isstring(L, 1)) {
        lua_settop(L, 1);
        return 1;
    }
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    if (hasMessage) {
        size_t length = 0;
        const char* message = lua_tostring(L, 1);
        length = lua_strlen(L, 1);
        luaL_addlstring(&buffer, message, length);
        luaL_addstring(&buffer, "\n");
    }
    luaL_addstring(&buffer, "stack traceback:");
    lua_Debug record;
    for (int level = 1; lua_getstack(L, level, &record); ++level) {
        if (level == kTracebackHeadLevels + 1 && lua_getstack(L, level + kTracebackTailLevels + 1, &record)) {
            // too deep to show whole: skip to the last levels
            luaL_addstring(&buffer, "\n\t...");
            int deepest = level + kTracebackTailLevels + 1;
            while (lua_getstack(L, deepest + 1, &record))
                ++deepest;
            level = deepest - kTracebackTailLevels;
            continue;
        }
        AddLevelDescription(&buffer, L, &record);
    }
    luaL_pushresult(&buffer);
    return 1;
}

/* ---------------------------------------------------------------------
** debug.debug
** ------------------------------------------------------------------- */

/* pushes the next line of standard input without its end of line; false
   (and nothing pushed) at the end of input */
bool PushInputLine(lua_State* L) {
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    bool readSomething = false;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
        luaL_putchar(&buffer, c);
        readSomething = true;
    }
    luaL_pushresult(&buffer);
    if (c == EOF && !readSomething) {
        lua_pop(L, 1);
        return false;
    }
    return true;
}

/* runs each line typed on standard input until "cont" or the end of input;
   errors are written to standard error and the loop goes on */
int DebugLoop(lua_State* L) {
    for (;;) {
        std::fputs("lua_debug> ", stderr);
        std::fflush(stderr);
        lua_settop(L, 0);
        if (!PushInputLine(L))
            return 0;
        size_t length = lua_strlen(L, 1);
        const char* line = lua_tostring(L, 1);
        if (std::strcmp(line, "cont") == 0)
            return 0;
        if (luaL_loadbuffer(L, line, length, line) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
            const char* message = lua_tostring(L, -1);
            std::fputs(message != nullptr ? message : "(error object is not a string)", stderr);
            std::fputs("\n", stderr);
            std::fflush(stderr);
        }
    }
}

const luaL_reg kDebugFunctions[] = {
    {"debug", DebugLoop},       {"gethook", GetHook}, {"getinfo", GetInfo},   {"getlocal", GetLocal},
    {"getupvalue", GetUpvalue}, {"sethook", SetHook}, {"setlocal", SetLocal}, {"setupvalue", SetUpvalue},
    {"traceback", Traceback},   {nullptr, nullptr},
};

} // namespace

LUALIB_API int luaopen_debug(lua_State* L) {
    luaL_openlib(L, LUA_DBLIBNAME, kDebugFunctions, 0);
    lua_pushstring(L, "_TRACEBACK");
    lua_pushcfunction(L, Traceback);
    lua_settable(L, LUA_GLOBALSINDEX);
    return 1;
}
