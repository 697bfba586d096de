/*
** LuaBaseLib.h: what the rest of the interpreter knows of the base library.
**
** Generic for loops over next and ipairs are the commonest loops in
** configuration scripts, and type(v) their commonest call; the virtual
** machine recognises these functions by their C function and does their
** work itself, with the same results (see the CALL and TFORLOOP
** instructions in LuaVM.cpp). Nothing else of the library is visible
** outside it.
*/
#ifndef OSTREL_LUABASELIB_H
#define OSTREL_LUABASELIB_H

#include "Lua/lua.h"

/* the C functions of the base library's next, ipairs and type */
int BaseNext(lua_State* L);
int BaseIPairs(lua_State* L);
int BaseType(lua_State* L);

#endif
