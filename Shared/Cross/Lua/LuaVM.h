/*
** LuaVM.h: the virtual machine and the value operations with metamethods.
*/
#ifndef OSTREL_LUAVM_H
#define OSTREL_LUAVM_H

#include "Lua/LuaState.h"

/*
** Copy a value field by field. The values moved by the loop and the call
** protocol were usually just written field by field (SetNumber and the
** like); a 16-byte struct copy would then miss the processor's
** store-to-load forwarding on every MOVE, argument and result.
*/
inline void CopyValue(TValue* destination, const TValue* source) {
    destination->value = source->value;
    destination->tt = source->tt;
}

/* run Lua frames from the current one until it returns; returns the first result slot */
StkId Execute(lua_State* L);

/* numbers and strings that convert: store in *scratch and return it (or obj itself), else nullptr */
const TValue* ToNumber(const TValue* obj, TValue* scratch);
/* a number at obj becomes its string, in place; false when obj is neither */
bool ToStringInPlace(lua_State* L, StkId obj);

/* t[key] with __index (chains up to LuaLimit::MaxTagLoop: "loop in gettable") */
void GetTable(lua_State* L, const TValue* t, const TValue* key, StkId result);
/* t[key] = value with __newindex ("loop in settable") */
void SetTable(lua_State* L, const TValue* t, const TValue* key, const TValue* value);

/* string order by the C library's collation, segment by segment across embedded zeros; no work is charged */
int CompareStrings(const StringObject* ls, const StringObject* rs);
bool LessThan(lua_State* L, const TValue* l, const TValue* r);
bool LessEqual(lua_State* L, const TValue* l, const TValue* r);
/* == with __eq (objects of the same type only) */
bool EqualObjects(lua_State* L, const TValue* a, const TValue* b);

/* concatenate the `total' values ending at L->base + last into L->base + last - total + 1 */
void Concat(lua_State* L, int total, int last);

#endif
