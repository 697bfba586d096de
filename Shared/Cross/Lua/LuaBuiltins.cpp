/*
** LuaBuiltins.cpp: the marking of builtin library functions (see
** LuaBuiltins.h). The work of each builtin is done by the virtual machine,
** next to the CALL and TFORLOOP instructions; this file only tags closures,
** and also those library functions that raise only the interpreter's errors.
*/
#include "Lua/LuaBuiltins.h"

#include "Lua/LuaState.h"
#include "Lua/lauxlib.h"
#include "Lua/lua.h"

namespace {

void MarkOwnErrorsOnlyField(lua_State* L, const char* name) {
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    const TValue* function = L->top - 1;
    if (IsFunction(function) && ClosureValue(function)->isNative) ClosureValue(function)->ownErrorsOnly = 1;
    lua_pop(L, 1);
}

}  // namespace

void MarkOwnErrorsOnly(lua_State* L, const char* const* names) {
    for (; *names != nullptr; ++names) MarkOwnErrorsOnlyField(L, *names);
}

void MarkOwnErrorsOnly(lua_State* L, const luaL_reg* functions) {
    for (; functions->name != nullptr; ++functions) MarkOwnErrorsOnlyField(L, functions->name);
}

void MarkBuiltin(lua_State* L, const char* name, Builtin builtin) {
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    const TValue* function = L->top - 1;
    if (IsFunction(function) && ClosureValue(function)->isNative)
        ClosureValue(function)->builtin = builtin;
    lua_pop(L, 1);
}
