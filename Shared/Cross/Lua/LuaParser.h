/*
** LuaParser.h: the one-pass compiler from source text to prototypes.
*/
#ifndef OSTREL_LUAPARSER_H
#define OSTREL_LUAPARSER_H

#include "Lua/LuaObject.h"
#include "Lua/LuaZio.h"

/*
** Compile the whole chunk read from z. Raises LUA_ERRSYNTAX with the
** message "chunk:line: msg near `token'" on errors. The result is the main
** function's prototype (vararg, no parameters).
*/
Proto* ParseChunk(lua_State* L, Zio* z, LexerBuffer* buffer);

/* intern the reserved words (called once when a state opens) */
void LexerInit(lua_State* L);

#endif
