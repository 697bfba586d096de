/*
** LuaHooks.h: the process-wide memory and exit hooks of the interpreter.
**
** Every block the interpreter allocates goes through the realloc hook and
** comes back through the free hook; an error raised outside every protected
** call ends in the exit hook instead of the runtime's exit. The slots start
** with the runtime's realloc, free and exit. These setters are for the
** library that embeds the interpreter: they are not exported.
**
** Beside them, one switch per interpreter state (shared by its coroutines):
** a state set to source only refuses precompiled chunks in every loader,
** lua_load and all that goes through it, with a LUA_ERRSYNTAX error.
*/
#ifndef OSTREL_LUAHOOKS_H
#define OSTREL_LUAHOOKS_H

#include <stddef.h>

typedef void* (*lua_ReallocHook)(void* block, size_t size);
typedef void (*lua_FreeHook)(void* block);
typedef void (*lua_ExitHook)(int status);

/* installs both hooks only when both are non-null */
void lua_setallochooks(lua_ReallocHook reallocHook, lua_FreeHook freeHook);
/* installs the hook when it is non-null */
void lua_setexithook(lua_ExitHook exitHook);

/* non-zero: lua_load on L (or any thread of its state) accepts source text only */
struct lua_State;
void lua_setsourceonly(struct lua_State* L, int sourceOnly);

#endif
