/*
** LuaZio.cpp: buffered input over a chunk reader, and the growable text
** buffer of the lexer.
**
** The reader is called for one block at a time and is handed no state, as
** lua_load documents, so it cannot run Lua code while a chunk is being
** compiled. Nothing here interprets the bytes.
*/
#include "Lua/LuaZio.h"

#include <cstring>

#include "Lua/LuaCall.h"
#include "Lua/LuaLimits.h"
#include "Lua/LuaMemory.h"

void ZioInit(lua_State* L, Zio* z, lua_Chunkreader reader, void* data, const char* name) {
    z->L = L;
    z->reader = reader;
    z->data = data;
    z->name = name;
    z->remaining = 0;
    z->cursor = nullptr;
}

int ZioFill(Zio* z) {
    std::size_t size = 0;
    const char* block;
    try {
        block = z->reader(nullptr, z->data, &size);
    } catch (const LuaError&) {
        throw;
    } catch (...) {
        RaiseHostException(z->L, LUA_ERRSYNTAX); /* the load fails with the reader's text */
    }
    if (block == nullptr || size == 0) {
        /* ZioGetChar counted one byte down past zero; keep the count sane */
        z->remaining = 0;
        return EndOfStream;
    }
    z->remaining = size - 1;
    z->cursor = block + 1;
    return static_cast<unsigned char>(block[0]);
}

int ZioLookahead(Zio* z) {
    if (z->remaining == 0) {
        if (ZioFill(z) == EndOfStream)
            return EndOfStream;
        /* give the byte back */
        ++z->remaining;
        --z->cursor;
    }
    return static_cast<unsigned char>(*z->cursor);
}

std::size_t ZioRead(Zio* z, void* out, std::size_t n) {
    char* destination = static_cast<char*>(out);
    while (n > 0) {
        if (ZioLookahead(z) == EndOfStream)
            return n;
        std::size_t piece = n <= z->remaining ? n : z->remaining;
        std::memcpy(destination, z->cursor, piece);
        z->cursor += piece;
        z->remaining -= piece;
        destination += piece;
        n -= piece;
    }
    return 0;
}

char* LexerBufferReserve(lua_State* L, LexerBuffer* b, std::size_t n) {
    if (n > b->size) {
        std::size_t newSize = n < static_cast<std::size_t>(LuaLimit::MinBufferSize)
                                  ? static_cast<std::size_t>(LuaLimit::MinBufferSize)
                                  : n;
        b->buffer = static_cast<char*>(MemoryRealloc(L, b->buffer, b->size, newSize));
        b->size = newSize;
    }
    return b->buffer;
}

void LexerBufferFree(lua_State* L, LexerBuffer* b) {
    MemoryFree(L, b->buffer, b->size);
    b->buffer = nullptr;
    b->size = 0;
}
