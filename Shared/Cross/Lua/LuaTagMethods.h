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

/*
** Names the libraries need on every call, interned once per state and
** fixed like the event names, so that using them costs no hashing.
*/
enum FixedName : int {
    NAME_N,      /* "n", the size field of luaL_getn and luaL_setn */
    NAME_NEXT,   /* "next", what pairs returns */
    NAME_IPAIRS, /* "ipairs", what ipairs returns */
    NAME_SUSPENDED, /* "suspended", "running" and "dead": what coroutine.status returns */
    NAME_RUNNING,
    NAME_DEAD,
    NAME_COUNT
};

/* intern "__index" ... "__call", the type names and the fixed names, and keep them from collection */
void TagMethodsInit(lua_State* L);
/* the lookup behind TagMethodFast once the cache bit has not answered */
const TValue* TagMethodLookup(lua_State* L, Table* mt, TagMethod event);
/*
** Metamethod `event' of metatable mt, or nullptr; for events <= TM_EQ uses
** and updates the cache. Inline because the usual answer, "known absent",
** is a single bit test that every table access and collection may ask.
*/
inline const TValue* TagMethodFast(lua_State* L, Table* mt, TagMethod event) {
    if (mt == nullptr)
        return nullptr;
    if (event <= TM_EQ && (mt->flags & (1u << event)) != 0)
        return nullptr;
    return TagMethodLookup(L, mt, event);
}
/* metamethod of any value (tables and full userdata have metatables), or &kNilObject */
const TValue* TagMethodOf(lua_State* L, const TValue* o, TagMethod event);

/* names of the types, indexed by tag; light userdata reads "userdata" */
extern const char* const kTypeNames[];
inline const char* TypeName(int tag) { return tag == LUA_TNONE ? "no value" : kTypeNames[tag]; }

#endif
