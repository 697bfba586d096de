/*
** LuaEmbed.h: what the library that embeds the interpreter needs beyond
** the C API.
**
** Running host code protected without a call frame of its own, asking
** whether an error raised now would reach a protected call, and the
** instruction budget of a state. Like the hook setters of LuaHooks.h these
** are for the embedding library only: they are not exported.
*/
#ifndef OSTREL_LUAEMBED_H
#define OSTREL_LUAEMBED_H

#include "Lua/lua.h"

typedef void (*lua_ProtectedBody)(lua_State* L, void* data);

/*
** Whether an error raised on L now would be caught by a protected call of
** L's own: there is one, and L is the thread that runs (an error raised on
** a thread that waits for a coroutine would have to cross that coroutine).
*/
int lua_isprotected(lua_State* L);

/*
** Runs body(L, data) in protected mode, in the running frame: the body sees
** the stack as it is. Returns 0, or the status of an error with the error
** object pushed where the top was on entry and everything else restored.
** A C++ exception other than an interpreter error restores the same and
** passes on.
*/
int lua_runprotected(lua_State* L, lua_ProtectedBody body, void* data);

/*
** The instruction budget shared by all threads of L's state: with count
** >= 0, the threads may run count more instructions of the virtual machine
** (including inside hooks and __gc metamethods, and counting the work that
** library functions charge as instructions: pattern matching, the table
** library's loops), after which every further instruction raises the error
** "instruction budget exhausted". A negative
** count switches the budget off. lua_getinstructionbudget gives what is
** left, or -1 when there is no budget.
*/
void lua_setinstructionbudget(lua_State* L, long count);
long lua_getinstructionbudget(lua_State* L);

#endif
