/*
** LuaBaseLib.h: what the rest of the interpreter knows of the base library.
**
** Generic for loops over next and ipairs are the commonest loops in
** configuration scripts; the virtual machine recognises these two
** iterators by their C function and takes their step itself, with the
** same results (see the TFORLOOP instruction in LuaVM.cpp). Nothing else
** of the library is visible outside it.
*/
#ifndef OSTREL_LUABASELIB_H
#define OSTREL_LUABASELIB_H

#include "Lua/lua.h"

/* the C functions of the base library's next and ipairs */
int BaseNext(lua_State* L);
int BaseIPairs(lua_State* L);

#endif
