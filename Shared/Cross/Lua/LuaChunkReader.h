/*
** LuaChunkReader.h: the byte-level reader shared by the loaders of
** precompiled chunks (this interpreter's own format in LuaDump.cpp and Lua
** 5.0's in LuaUndump50.cpp).
**
** It reads integers, sizes, numbers and strings in the byte order and
** widths the chunk's header declares, fails with "NAME: bad binary format
** (WHY)" (LUA_ERRSYNTAX) on anything it cannot read, and grows arrays and
** strings only as fast as bytes actually arrive, so that a forged count
** costs no more memory than the input holds. It knows nothing of
** prototypes or instructions.
*/
#ifndef OSTREL_LUACHUNKREADER_H
#define OSTREL_LUACHUNKREADER_H

#include <cstddef>
#include <cstdint>

#include "Lua/LuaMemory.h"
#include "Lua/LuaObject.h"
#include "Lua/LuaZio.h"

class ChunkReader {
public:
    ChunkReader(lua_State* L, Zio* z, LexerBuffer* buffer);

    [[noreturn]] void Fail(const char* why);
    /* "NAME: WHY" (LUA_ERRSYNTAX), for chunks refused whatever their content */
    [[noreturn]] void Refuse(const char* why);

    /*
    ** The layout of what follows: the byte order of multi-byte values and
    ** the widths of size_t and of numbers (4 for float, 8 for double).
    ** Until set, the machine's own.
    */
    void SetLayout(bool littleEndian, int sizeWidth, int numberWidth);

    void Bytes(void* out, std::size_t n);
    int Byte();
    /* width bytes (at most 8) as an unsigned value */
    std::uint64_t Unsigned(int width);
    /* a 4-byte signed integer */
    int Int();
    /* a count in 0..limit, else Fail(what) */
    int Count(int limit, const char* what);
    /* a size_t of the chunk's width; Fail when this machine's size_t cannot hold it */
    std::size_t Size();
    lua_Number Number();
    /* a string, or nullptr for the empty mark (length 0); its terminating NUL is checked */
    StringObject* String();

    /*
    ** Read `count' elements into *array, which grows step by step so that a
    ** forged count costs no more memory than the bytes that really follow.
    ** *size always tells the allocated length (for freeing after an error).
    */
    template <typename T, typename Init, typename ReadOne>
    void Array(T** array, int* size, int count, Init init, ReadOne readOne) {
        int done = 0;
        while (done < count) {
            if (done == *size) {
                int grown = *size < 64 ? 64 : *size * 2;
                if (grown > count)
                    grown = count;
                *array = MemoryResizeArray(L, *array, static_cast<std::size_t>(*size),
                                           static_cast<std::size_t>(grown));
                for (int i = *size; i < grown; ++i)
                    init((*array)[i]);
                *size = grown;
            }
            readOne((*array)[done]);
            ++done;
        }
    }

    lua_State* const L;
    Zio* const z;
    int depth = 0; /* nesting of the prototype being read */

private:
    LexerBuffer* buffer;
    bool littleEndian;
    int sizeWidth = static_cast<int>(sizeof(std::size_t));
    int numberWidth = static_cast<int>(sizeof(lua_Number));
    char chunkName[LUA_IDSIZE];
};

/* the constants of p; booleans only where the format has them (5.0's has none) */
void ReadConstants(ChunkReader& r, Proto* p, bool booleans);
/* the debug entries of p's locals, alive within the first codeSize instructions */
void ReadLocalVars(ChunkReader& r, Proto* p, int codeSize);
/* the names of p's upvalues: none, or one for each of p->nups */
void ReadUpvalueNames(ChunkReader& r, Proto* p);

/*
** An array of the interpreter's memory that lives only while a chunk is
** read: freed when the reader is done or an error unwinds past it.
*/
template <typename T> struct ScratchArray {
    explicit ScratchArray(lua_State* L) : L(L) {}
    ~ScratchArray() {
        if (data != nullptr)
            MemoryFreeArray(L, data, static_cast<std::size_t>(size));
    }
    ScratchArray(const ScratchArray&) = delete;
    ScratchArray& operator=(const ScratchArray&) = delete;
    void Allocate(int n) {
        data = MemoryNewArray<T>(L, static_cast<std::size_t>(n));
        size = n;
    }

    lua_State* L;
    T* data = nullptr;
    int size = 0;
};

#endif
