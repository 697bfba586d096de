/*
** LuaTagMethods.h: metamethod events and their lookup.
**
** Event names are interned once per state. A table caches, in its flags,
** which of the first events (up to TM_EQ) its metatable lacks, so the
** common "no metamethod" answer costs one bit test.
*/
#ifndef OSTREL_LUATAGMETHODS_H
#define OSTREL_LUATAGMETHODS_H

#include "Lua/LuaObject.h"

/* order matters: the cached events come first */
enum TagMethod : int {
    TM_INDEX,
    TM_NEWINDEX,
    TM_GC,
    TM_MODE,
    TM_EQ, /* last event cached in Table::flags */
    TM_ADD,
    TM_SUB,
    TM_MUL,
    TM_DIV,
    TM_POW,
    TM_UNM,
    TM_LT,
    TM_LE,
    TM_CONCAT,
    TM_CALL,
    TM_N
};

/* intern "__index" ... "__call" and keep them from collection */
void TagMethodsInit(lua_State* L);
/* metamethod `event' of metatable mt, or nullptr; for events <= TM_EQ uses and updates the cache */
const TValue* TagMethodFast(lua_State* L, Table* mt, TagMethod event);
/* metamethod of any value (tables and full userdata have metatables), or &kNilObject */
const TValue* TagMethodOf(lua_State* L, const TValue* o, TagMethod event);

/* names of the types, indexed by tag; light userdata reads "userdata" */
extern const char* const kTypeNames[];
inline const char* TypeName(int tag) { return tag == LUA_TNONE ? "no value" : kTypeNames[tag]; }

#endif
