/*
** LuaFunction.h: prototypes, closures and upvalues.
*/
#ifndef OSTREL_LUAFUNCTION_H
#define OSTREL_LUAFUNCTION_H

#include "Lua/LuaObject.h"

Proto* ProtoNew(lua_State* L);
void ProtoFree(lua_State* L, Proto* p);

NativeClosure* NativeClosureNew(lua_State* L, int nupvalues);
ScriptClosure* ScriptClosureNew(lua_State* L, int nupvalues, Table* env);
void ClosureFree(lua_State* L, Closure* c);

/* the open upvalue for stack slot `level', created if needed */
UpValue* UpvalueFind(lua_State* L, StkId level);
/* close every open upvalue at or above `level' */
void UpvaluesClose(lua_State* L, StkId level);

/* name of the localNumber-th (1-based) local active at pc, or nullptr */
const char* LocalName(const Proto* p, int localNumber, int pc);

#endif
