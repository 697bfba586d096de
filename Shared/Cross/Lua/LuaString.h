/*
** LuaString.h: interned strings and full userdata.
**
** All strings of a state live in one hash table of the global state; making
** a string that exists returns the existing object.
*/
#ifndef OSTREL_LUASTRING_H
#define OSTREL_LUASTRING_H

#include <cstring>

#include "Lua/LuaObject.h"

StringObject* StringNew(lua_State* L, const char* text, std::size_t length);
inline StringObject* StringNewCString(lua_State* L, const char* text) { return StringNew(L, text, std::strlen(text)); }
/* keep a string from ever being collected (reserved words, event names) */
void StringFix(StringObject* s);
inline std::size_t StringObjectSize(std::size_t length) { return sizeof(StringObject) + length + 1; }
/* resize the bucket array (the collector shrinks it, StringNew grows it) */
void StringTableResize(lua_State* L, int newSize);
/* the same, but returns false (table unchanged) instead of raising when memory is short */
bool StringTableTryResize(lua_State* L, int newSize);
/* a new full userdata of `size' payload bytes, no metatable */
Userdata* UserdataNew(lua_State* L, std::size_t size);
inline std::size_t UserdataObjectSize(std::size_t size) { return sizeof(UserdataHeader) + size; }

#endif
