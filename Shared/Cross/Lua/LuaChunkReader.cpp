/*
** LuaChunkReader.cpp: plain values of a precompiled chunk, in the chunk's
** own byte order and widths (see LuaChunkReader.h).
**
** Every value is assembled byte by byte, so the reader does not depend on
** this machine's byte order and never reads a misaligned word.
*/
#include "Lua/LuaChunkReader.h"

#include <cstring>

#include "Lua/LuaCall.h"
#include "Lua/LuaString.h"

namespace {

/* strings are read in pieces of this size, so that a forged length costs no more than the input */
constexpr std::size_t kPiece = 4096;
/* debug entries of locals per prototype, as the compiler allows */
constexpr int kMaxLocalVarEntries = 0x7FFF;

// Copies out the lowest-addressed byte of the integer 1: it is 1 when the low byte is stored first
// and 0 when the high byte is.
bool MachineIsLittleEndian() {
    const std::uint32_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

} // namespace

ChunkReader::ChunkReader(lua_State* L, Zio* z, LexerBuffer* buffer)
    : L(L), z(z), buffer(buffer), littleEndian(MachineIsLittleEndian()) {
    ChunkId(chunkName, z->name ? z->name : "?", LUA_IDSIZE);
}

// ThrowError does not return, so callers go on after a failed check without an else branch and may
// rely on the value being good.
void ChunkReader::Fail(const char* why) {
    PushFString(L, "%s: bad binary format (%s)", chunkName, why);
    ThrowError(L, LUA_ERRSYNTAX);
}

void ChunkReader::Refuse(const char* why) {
    PushFString(L, "%s: %s", chunkName, why);
    ThrowError(L, LUA_ERRSYNTAX);
}

// The widths are stored unchecked: each must be from 1 to 8, because Unsigned reads into eight
// bytes, and Number takes a width other than 4 as a double.
void ChunkReader::SetLayout(bool chunkLittleEndian, int sizeBytes, int numberBytes) {
    littleEndian = chunkLittleEndian;
    sizeWidth = sizeBytes;
    numberWidth = numberBytes;
}

void ChunkReader::Bytes(void* out, std::size_t n) {
    if (ZioRead(z, out, n) != 0)
        Fail("truncated chunk");
}

int ChunkReader::Byte() {
    unsigned char c;
    Bytes(&c, 1);
    return c;
}

std::uint64_t ChunkReader::Unsigned(int width) {
    unsigned char bytes[8];
    Bytes(bytes, static_cast<std::size_t>(width));
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        // Picks the most significant byte first in either order. With width 2, the little-endian
        // bytes 34 12 (hex) are taken as index 1, then 0, giving 0x12 and then 0x1234.
        int index = littleEndian ? width - 1 - i : i;
        value = (value << 8) | bytes[index];
    }
    return value;
}

int ChunkReader::Int() {
    std::uint32_t bits = static_cast<std::uint32_t>(Unsigned(4));
    std::int32_t value;
    // Copying the bits keeps the sign: four bytes of FF become -1, which Count then rejects.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

int ChunkReader::Count(int limit, const char* what) {
    int n = Int();
    if (n < 0 || n > limit)
        Fail(what);
    return n;
}

std::size_t ChunkReader::Size() {
    std::uint64_t value = Unsigned(sizeWidth);
    // Matters where size_t is narrower than the chunk's: the cast below would silently drop the
    // high bits and leave a wrong but plausible length.
    if (value > static_cast<std::uint64_t>(static_cast<std::size_t>(-1)))
        Fail("string too long");
    return static_cast<std::size_t>(value);
}

lua_Number ChunkReader::Number() {
    std::uint64_t bits = Unsigned(numberWidth);
    if (numberWidth == 4) {
        std::uint32_t narrow = static_cast<std::uint32_t>(bits);
        float value;
        std::memcpy(&value, &narrow, sizeof value);
        return static_cast<lua_Number>(value);
    }
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return static_cast<lua_Number>(value);
}

// The stored size counts the terminating NUL, so size 1 is the empty string while size 0 yields
// nullptr. Callers that need a string must test for that.
StringObject* ChunkReader::String() {
    std::size_t size = Size();
    if (size == 0)
        return nullptr;
    if (size >= LuaLimit::MaxBlockSize)
        Fail("string too long");
    std::size_t done = 0;
    while (done < size) {
        std::size_t piece = size - done;
        if (piece > kPiece)
            piece = kPiece;
        if (buffer->size < done + piece) {
            // Doubles the buffer, but asks for no less than this piece needs and no more than the
            // whole string. For size 10000 and an empty buffer the requests are 4096, 8192 and
            // 10000.
            std::size_t grown = buffer->size * 2;
            if (grown < done + piece)
                grown = done + piece;
            if (grown > size)
                grown = size;
            LexerBufferReserve(L, buffer, grown);
        }
        Bytes(buffer->buffer + done, piece);
        done += piece;
    }
    // Only the last byte is tested, so zero bytes inside the string are kept as content. Size is
    // at least 1 here, so the index cannot wrap.
    if (buffer->buffer[size - 1] != '\0')
        Fail("bad string");
    return StringNew(L, buffer->buffer, size - 1);
}

/* ------------------------------------------------------------------ parts of a prototype */

namespace {

// Reads a type byte and then its value. A boolean in a format without them leaves the switch and
// fails like an unknown type.
void ReadConstant(ChunkReader& r, TValue& k, bool booleans) {
    int type = r.Byte();
    switch (type) {
    case LUA_TNIL:
        SetNil(&k);
        return;
    case LUA_TNUMBER:
        SetNumber(&k, r.Number());
        return;
    case LUA_TSTRING: {
        StringObject* s = r.String();
        if (s == nullptr)
            r.Fail("bad constant");
        SetString(&k, s);
        return;
    }
    case LUA_TBOOLEAN:
        if (booleans) {
            int b = r.Byte();
            if (b > 1)
                r.Fail("bad boolean");
            SetBoolean(&k, b);
            return;
        }
        break;
    default:
        break;
    }
    r.Fail("bad constant");
}

} // namespace

void ReadConstants(ChunkReader& r, Proto* p, bool booleans) {
    int count = r.Count(LuaLimit::MaxConstants, "too many constants");
    // Slots are set to nil as the array grows, so an error halfway leaves no uninitialized
    // constant in it.
    r.Array(
        &p->constants, &p->sizeConstants, count, [](TValue& k) { SetNil(&k); },
        [&r, booleans](TValue& k) { ReadConstant(r, k, booleans); });
}

void ReadLocalVars(ChunkReader& r, Proto* p, int codeSize) {
    int count = r.Count(kMaxLocalVarEntries, "too many local variables");
    r.Array(
        &p->localVars, &p->sizeLocalVars, count,
        [](LocalVarInfo& v) {
            v = LocalVarInfo{nullptr, 0, 0};
        },
        [&r, codeSize](LocalVarInfo& v) {
            v.name = r.String();
            v.startPc = r.Int();
            v.endPc = r.Int();
            // Ensures 0 <= startPc <= endPc <= codeSize. With codeSize 10, the range 3 to 10
            // passes, since endPc may lie just past the last instruction, while 4 to 3 fails.
            if (v.name == nullptr || v.startPc < 0 || v.endPc < v.startPc || v.endPc > codeSize)
                r.Fail("bad local variable");
        });
}

void ReadUpvalueNames(ChunkReader& r, Proto* p) {
    int count = r.Count(LuaLimit::MaxUpvalues, "too many upvalues");
    // p->nups must already be set when this runs. A count of 0 is accepted for any nups and leaves
    // the array as it was.
    if (count != 0 && count != p->nups)
        r.Fail("bad upvalue names");
    r.Array(
        &p->upvalueNames, &p->sizeUpvalueNames, count, [](StringObject*& s) { s = nullptr; },
        [&r](StringObject*& s) {
            s = r.String();
            if (s == nullptr)
                r.Fail("bad upvalue names");
        });
}
