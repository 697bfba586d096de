/*
** LuaUndump50.h: the reader of Lua 5.0's precompiled chunks (what its luac
** and string.dump write), which translates their instructions into this
** interpreter's at load time.
**
** It accepts both byte orders, 4- and 8-byte size_t and Instruction
** (chunks written on 32- and 64-bit machines) and float or double numbers;
** everything else of the header must be Lua 5.0's standard layout. Every operand is checked before
** anything runs: a forged or truncated chunk is refused with a clear
** LUA_ERRSYNTAX message, never run. It does not write 5.0 chunks.
*/
#ifndef OSTREL_LUAUNDUMP50_H
#define OSTREL_LUAUNDUMP50_H

#include "Lua/LuaChunkReader.h"

/* the version byte of Lua 5.0's chunks, after the signature */
constexpr int kLua50Version = 0x50;

/*
** Reads the rest of a 5.0 chunk after its signature and version byte and
** returns the main prototype, translated and verified. fallbackSource names
** the main function when the chunk gives it no source.
*/
Proto* UndumpLua50(ChunkReader& r, StringObject* fallbackSource);

#endif
