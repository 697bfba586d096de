/*
** LuaBuiltins.cpp: the marking of builtin library functions (see
** LuaBuiltins.h). The work of each builtin is done by the virtual machine,
** next to the CALL and TFORLOOP instructions; this file only tags closures.
*/
#include "Lua/LuaBuiltins.h"

#include "Lua/LuaState.h"
#include "Lua/lua.h"

void MarkBuiltin(lua_State* L, const char* name, Builtin builtin) {
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    const TValue* function = L->top - 1;
    if (IsFunction(function) && ClosureValue(function)->isNative)
        ClosureValue(function)->builtin = builtin;
    lua_pop(L, 1);
}
