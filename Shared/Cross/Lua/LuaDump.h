/*
** LuaDump.h: the precompiled-chunk format of this interpreter.
**
** Writer and reader of our own format: kBinarySignature, a format version
** and the sizes of the basic types, then the prototypes. The reader checks
** everything it reads (sizes, indices, code) and rejects anything else with
** a clear error; it never trusts its input.
*/
#ifndef OSTREL_LUADUMP_H
#define OSTREL_LUADUMP_H

#include "Lua/LuaObject.h"
#include "Lua/LuaZio.h"

/* writes everything whatever the writer answers; returns its first non-zero result, or 0 */
int DumpFunction(lua_State* L, const Proto* p, lua_Chunkwriter writer, void* data);
/* raises LUA_ERRSYNTAX with "chunk: bad binary format (...)" style messages */
Proto* UndumpChunk(lua_State* L, Zio* z, LexerBuffer* buffer);

#endif
