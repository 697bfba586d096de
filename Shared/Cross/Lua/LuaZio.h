/*
** LuaZio.h: buffered input for the compiler and the chunk reader, and the
** growable text buffer of the lexer.
**
** A Zio pulls blocks from a lua_Chunkreader on demand; it never copies the
** whole source.
*/
#ifndef OSTREL_LUAZIO_H
#define OSTREL_LUAZIO_H

#include <cstddef>

#include "Lua/lua.h"

constexpr int EndOfStream = -1;

struct Zio {
    std::size_t remaining; /* bytes still unread in the current block */
    const char* cursor;    /* next byte of the current block */
    lua_Chunkreader reader;
    void* data;            /* the reader's own data */
    const char* name;      /* chunk name */
    lua_State* L;
};

void ZioInit(lua_State* L, Zio* z, lua_Chunkreader reader, void* data, const char* name);
/* refill from the reader; returns the next byte or EndOfStream */
int ZioFill(Zio* z);
inline int ZioGetChar(Zio* z) {
    if (z->remaining-- > 0) return static_cast<unsigned char>(*z->cursor++);
    return ZioFill(z);
}
/* next byte without consuming it, or EndOfStream */
int ZioLookahead(Zio* z);
/* read n bytes; returns the count still missing (0 on success) */
std::size_t ZioRead(Zio* z, void* out, std::size_t n);

/* growable scratch buffer, memory through the interpreter's allocator */
struct LexerBuffer {
    char* buffer;
    std::size_t size;
};
inline void LexerBufferInit(LexerBuffer* b) { b->buffer = nullptr; b->size = 0; }
/* make room for at least n bytes and return the buffer */
char* LexerBufferReserve(lua_State* L, LexerBuffer* b, std::size_t n);
void LexerBufferFree(lua_State* L, LexerBuffer* b);

#endif
