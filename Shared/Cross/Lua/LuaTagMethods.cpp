/*
** LuaTagMethods.cpp: metamethod names, their lookup, and the type names.
**
** The event names are interned once per state and fixed, so looking up a
** metamethod is a lookup by string pointer. Only the lookup lives here;
** calling metamethods is the virtual machine's business.
*/
#include "Lua/LuaTagMethods.h"

#include "Lua/LuaState.h"
#include "Lua/LuaString.h"
#include "Lua/LuaTable.h"

const char* const kTypeNames[] = {"nil",      "boolean",  "userdata", "number", "string", "table",
                                  "function", "userdata", "thread",   "proto",  "upval"};

namespace {

/* in the order of enum TagMethod */
const char* const kEventNames[TM_N] = {"__index", "__newindex", "__gc",  "__mode",   "__eq",
                                       "__add",   "__sub",      "__mul", "__div",    "__pow",
                                       "__unm",   "__lt",       "__le",  "__concat", "__call"};

/* in the order of enum FixedName */
const char* const kFixedNames[NAME_COUNT] = {"n", "next", "ipairs", "suspended", "running", "dead"};

StringObject* NewFixedString(lua_State* L, const char* text) {
    StringObject* s = StringNewCString(L, text);
    StringFix(s);
    return s;
}

} // namespace

void TagMethodsInit(lua_State* L) {
    GlobalState* g = G(L);
    for (int event = 0; event < TM_N; ++event)
        g->tagMethodNames[event] = NewFixedString(L, kEventNames[event]);
    for (int tag = 0; tag <= LUA_TTHREAD; ++tag)
        g->typeNames[tag] = NewFixedString(L, kTypeNames[tag]);
    for (int name = 0; name < NAME_COUNT; ++name)
        g->fixedNames[name] = NewFixedString(L, kFixedNames[name]);
}

const TValue* TagMethodLookup(lua_State* L, Table* mt, TagMethod event) {
    bool cached = event <= TM_EQ;
    const TValue* method = TableGetString(mt, G(L)->tagMethodNames[event]);
    if (!IsNil(method))
        return method;
    /* remember the absence; any insertion into mt clears the bits again */
    if (cached)
        mt->flags = static_cast<lu_byte>(mt->flags | (1u << event));
    return nullptr;
}

const TValue* TagMethodOf(lua_State* L, const TValue* o, TagMethod event) {
    Table* mt;
    switch (o->tt) {
    case LUA_TTABLE:
        mt = TableValue(o)->metatable;
        break;
    case LUA_TUSERDATA:
        mt = UserdataValue(o)->metatable;
        break;
    default:
        return &kNilObject;
    }
    const TValue* method = TagMethodFast(L, mt, event);
    return method != nullptr ? method : &kNilObject;
}
