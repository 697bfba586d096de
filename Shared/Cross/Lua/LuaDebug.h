/*
** LuaDebug.h: run-time error messages and debug information.
**
** Error messages name the variable involved where the code shows it
** ("attempt to call global `f' (a nil value)"), found by reading the
** bytecode of the running function backwards from the faulting
** instruction.
*/
#ifndef OSTREL_LUADEBUG_H
#define OSTREL_LUADEBUG_H

#include "Lua/LuaState.h"

/* "attempt to <operation> <kind> `<name>' (a <type> value)" or without the name */
[[noreturn]] void TypeError(lua_State* L, const TValue* o, const char* operation);
[[noreturn]] void ConcatError(lua_State* L, StkId p1, StkId p2);
[[noreturn]] void ArithError(lua_State* L, const TValue* p1, const TValue* p2);
[[noreturn]] void OrderError(lua_State* L, const TValue* p1, const TValue* p2);
/* message prefixed with "chunk:line:" of the running Lua function, then raised */
[[noreturn]] void RunError(lua_State* L, const char* fmt, ...);
/* call the error handler (if any) on the message at the top, then raise LUA_ERRRUN */
[[noreturn]] void ErrorWithMessage(lua_State* L);

/* current source line of a Lua frame, or -1 */
int CurrentLine(lua_State* L, CallFrame* ci);
/* check a prototype's code before running it (precompiled chunks) */
bool CheckCode(const Proto* p);

#endif
