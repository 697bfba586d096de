/*
** LuaTable.h: tables (array part plus hash part).
**
** Lookups return a pointer to the value slot, or &kNilObject when the key
** is absent; Set* return the slot to write, creating the key if needed
** (and may rehash, which invalidates earlier slot pointers).
**
** TableSet and TableSetString clear Table::flags (the metamethod cache of a
** table used as a metatable). Code that writes into a slot found by a
** lookup must only do so when the slot already holds a non-nil value;
** creating a key must go through the Set functions.
*/
#ifndef OSTREL_LUATABLE_H
#define OSTREL_LUATABLE_H

#include "Lua/LuaObject.h"

/* narray: array part size; log2Hash: log2 of the hash part size (0 for none) */
Table* TableNew(lua_State* L, int narray, int log2Hash);
void TableFree(lua_State* L, Table* t);

const TValue* TableGet(Table* t, const TValue* key);
/* the hash-part halves of TableGetInt and TableSetInt (keys outside the array part) */
const TValue* TableGetIntFromHash(Table* t, int key);
TValue* TableSetIntInHash(lua_State* L, Table* t, int key);

/* the hot lookups, inline: one bounds test for the array part, one chain walk for strings */
inline const TValue* TableGetInt(Table* t, int key) {
    if (static_cast<unsigned int>(key) - 1u < static_cast<unsigned int>(t->arraySize)) return &t->array[key - 1];
    return TableGetIntFromHash(t, key);
}
inline const TValue* TableGetString(Table* t, StringObject* key) {
    const TableNode* node = &t->node[key->hash & static_cast<unsigned int>(NodeCount(t) - 1)];
    do {
        if (node->key.tt == LUA_TSTRING && node->key.value.gc == key) return &node->value;
        node = node->next;
    } while (node != nullptr);
    return &kNilObject;
}

/* the count of non-nil values from t[1] up to the first nil (the size of a
   table without a field "n" or a recorded size, see luaL_getn) */
int TableCountToFirstNil(Table* t);

/* raise "table index is nil" / "table index is NaN" for such keys */
TValue* TableSet(lua_State* L, Table* t, const TValue* key);
/* the same when `found' is what a lookup of key in t has just returned
   (nothing changed t since): spares the second lookup */
TValue* TableSetAfterLookup(lua_State* L, Table* t, const TValue* key, const TValue* found);
inline TValue* TableSetInt(lua_State* L, Table* t, int key) {
    if (static_cast<unsigned int>(key) - 1u < static_cast<unsigned int>(t->arraySize)) return &t->array[key - 1];
    return TableSetIntInHash(L, t, key);
}
TValue* TableSetString(lua_State* L, Table* t, StringObject* key);

/*
** Traversal: key slot holds the previous key (nil to start). Writes the
** next key and value into key[0] and key[1] and returns true, or returns
** false at the end. Raises "invalid key for `next'" for a key that is not
** in the table.
*/
bool TableNext(lua_State* L, Table* t, StkId key);
/* the same without raising: 1 with the next entry written, 0 at the end,
   -1 for a key that is not in the table (outputs untouched then) */
int TableNextEntry(Table* t, const TValue* key, TValue* keyOut, TValue* valueOut);

/* resize both parts, which must hold every key t has; the table is
   unchanged if this raises a memory error */
void TableResize(lua_State* L, Table* t, int narray, int log2Hash);

/* the node of the main position of key (used by the collector and the VM fast paths) */
TableNode* TableMainPosition(const Table* t, const TValue* key);

#endif
