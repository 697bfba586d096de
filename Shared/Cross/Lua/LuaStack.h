/*
** LuaStack.h: the values behind the C interface's stack indices, and the
** one operation beyond lua.h that the configuration library needs.
**
** For the interpreter's own libraries where they work on values directly
** (the table library's element moves, the table-size rules of the
** auxiliary library) instead of through lua.h. The rules are lua.h's: a
** positive index counts from the frame's base, a negative one from the
** top, and pseudo-indices name the registry, the globals and upvalues.
** Nothing here is exported from the shared library.
*/
#ifndef OSTREL_LUASTACK_H
#define OSTREL_LUASTACK_H

#include "Lua/LuaObject.h"

/* the value at idx; the shared nil for an index that names no value */
const TValue* StackValue(lua_State* L, int idx);

/*
** Pushes a new empty table whose array and hash parts are as large as
** those of the table at idx, so that copying that table's entries into it
** never rehashes (the deep copy of the configuration library's
** luax_tableclone). Like lua_newtable, it may run the collector first.
*/
void PushTableShapedLike(lua_State* L, int idx);

#endif
