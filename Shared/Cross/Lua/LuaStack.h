/*
** LuaStack.h: the values behind the C interface's stack indices.
**
** For the interpreter's own libraries where they work on values directly
** (the table library's element moves, the table-size rules of the
** auxiliary library) instead of through lua.h. The rules are lua.h's: a
** positive index counts from the frame's base, a negative one from the
** top, and pseudo-indices name the registry, the globals and upvalues.
*/
#ifndef OSTREL_LUASTACK_H
#define OSTREL_LUASTACK_H

#include "Lua/LuaObject.h"

/* the value at idx; the shared nil for an index that names no value */
const TValue* StackValue(lua_State* L, int idx);

#endif
