/*
** LuaDump.cpp: writer and reader of this interpreter's precompiled chunks,
** and the entry of every precompiled chunk, which it hands on by version.
**
** Both Lua 5.0's chunks and ours begin with kBinarySignature ("\033Lua");
** the version byte after it tells them apart: 0x50 is Lua 5.0's, read and
** translated by LuaUndump50.cpp; kFormatVersion is ours. Our layout: the
** signature, kFormatVersion, the sizes of int, size_t, Instruction and
** lua_Number, an int and a number written as test values (byte order and
** number format must match the reader's), then the main prototype; each
** prototype is written as source, lineDefined, the four small counts, code,
** constants, nested prototypes, then the debug information (lines, locals,
** upvalue names). The format is native, not portable: a chunk is read back
** only by a build with the same sizes and byte order. It holds this
** interpreter's instruction set, which Lua 5.0 cannot run, so the writer
** does not pretend to be Lua 5.0's.
**
** The reader never trusts its input: every count is bounded, memory grows
** only as fast as bytes actually arrive, constant tags and booleans are
** checked, nesting is limited, and every prototype passes the code
** verifier before it is accepted. Anything else is a LUA_ERRSYNTAX error.
** A state switched to source only (lua_setsourceonly) refuses every chunk
** before a byte of it is read.
*/
#include "Lua/LuaDump.h"

#include <cstring>

#include "Lua/LuaHooks.h"

#include "Lua/LuaCall.h"
#include "Lua/LuaChunkReader.h"
#include "Lua/LuaDebug.h"
#include "Lua/LuaFunction.h"
#include "Lua/LuaGC.h"
#include "Lua/LuaMemory.h"
#include "Lua/LuaOpcodes.h"
#include "Lua/LuaSpecialize.h"
#include "Lua/LuaString.h"
#include "Lua/LuaUndump50.h"

namespace {

/*
** The version byte of our own format: no Lua release has used it, so
** that a stock interpreter of any release refuses the chunk ("version
** mismatch", "too new") instead of misreading it.
*/
constexpr int kFormatVersion = 0x5F;
constexpr int kTestInt = 0x12345678;
constexpr lua_Number kTestNumber = 3.14159265358979;
constexpr std::size_t kSignatureLength = sizeof(kBinarySignature) - 1;
constexpr int kMaxCode = 0x3FFFFFFF;

/* ------------------------------------------------------------------ writer */

class ChunkWriter {
public:
    ChunkWriter(lua_State* L, lua_Chunkwriter writer, void* data) : L(L), writer(writer), data(data) {}

    void Bytes(const void* p, std::size_t n) {
        if (n == 0)
            return;
        if (used + n > sizeof buffer)
            Flush();
        if (n > sizeof buffer) {
            Deliver(p, n);
            return;
        }
        std::memcpy(buffer + used, p, n);
        used += n;
    }
    void Byte(int b) {
        unsigned char c = static_cast<unsigned char>(b);
        Bytes(&c, 1);
    }
    void Int(int x) { Bytes(&x, sizeof x); }
    void Size(std::size_t x) { Bytes(&x, sizeof x); }
    void Number(lua_Number x) { Bytes(&x, sizeof x); }
    /* length + 1 and the bytes with their terminating NUL; 0 for none */
    void String(const StringObject* s) {
        if (s == nullptr) {
            Size(0);
            return;
        }
        Size(s->length + 1);
        Bytes(StringData(s), s->length + 1);
    }
    int Finish() {
        Flush();
        return status;
    }

private:
    void Flush() {
        if (used > 0)
            Deliver(buffer, used);
        used = 0;
    }
    /*
    ** Lua 5.0's own writers return 1 for success, others 0: a result is
    ** reported, never taken as a reason to stop.
    */
    void Deliver(const void* p, std::size_t n) {
        int result = writer(L, p, n, data);
        if (status == 0)
            status = result;
    }

    lua_State* L;
    lua_Chunkwriter writer;
    void* data;
    int status = 0;
    std::size_t used = 0;
    char buffer[512];
};

void WriteConstants(ChunkWriter& w, const Proto* p) {
    w.Int(p->sizeConstants);
    for (int i = 0; i < p->sizeConstants; ++i) {
        const TValue* k = &p->constants[i];
        w.Byte(TypeOf(k));
        switch (TypeOf(k)) {
        case LUA_TNIL:
            break;
        case LUA_TBOOLEAN:
            w.Byte(BooleanValue(k) ? 1 : 0);
            break;
        case LUA_TNUMBER:
            w.Number(NumberValue(k));
            break;
        case LUA_TSTRING:
            w.String(StringValue(k));
            break;
        default:
            break; /* the compiler makes no other constants */
        }
    }
}

void WriteFunction(ChunkWriter& w, const Proto* p, const StringObject* parentSource) {
    w.String(p->source == parentSource ? nullptr : p->source);
    w.Int(p->lineDefined);
    w.Byte(p->nups);
    w.Byte(p->numParams);
    w.Byte(p->isVararg);
    w.Byte(p->maxStackSize);
    w.Int(p->sizeCode);
    /* the generic forms: the specialized ones are this process's own (LuaSpecialize.h) */
    Instruction generic[256];
    for (int done = 0; done < p->sizeCode;) {
        int count = p->sizeCode - done < 256 ? p->sizeCode - done : 256;
        for (int j = 0; j < count; ++j) generic[j] = GenericForm(p->code[done + j]);
        w.Bytes(generic, sizeof(Instruction) * static_cast<std::size_t>(count));
        done += count;
    }
    WriteConstants(w, p);
    w.Int(p->sizeProtos);
    for (int i = 0; i < p->sizeProtos; ++i)
        WriteFunction(w, p->protos[i], p->source);
    w.Int(p->sizeLineInfo);
    w.Bytes(p->lineInfo, sizeof(int) * static_cast<std::size_t>(p->sizeLineInfo));
    w.Int(p->sizeLocalVars);
    for (int i = 0; i < p->sizeLocalVars; ++i) {
        w.String(p->localVars[i].name);
        w.Int(p->localVars[i].startPc);
        w.Int(p->localVars[i].endPc);
    }
    w.Int(p->sizeUpvalueNames);
    for (int i = 0; i < p->sizeUpvalueNames; ++i)
        w.String(p->upvalueNames[i]);
}

/* ------------------------------------------------------------------ reader */

/* the rest of our own header, after the signature and the version byte */
void ReadHeader(ChunkReader& r) {
    if (r.Byte() != static_cast<int>(sizeof(int)))
        r.Fail("size of int mismatch");
    if (r.Byte() != static_cast<int>(sizeof(std::size_t)))
        r.Fail("size of size_t mismatch");
    if (r.Byte() != static_cast<int>(sizeof(Instruction)))
        r.Fail("size of Instruction mismatch");
    if (r.Byte() != static_cast<int>(sizeof(lua_Number)))
        r.Fail("size of number mismatch");
    int testInt;
    r.Bytes(&testInt, sizeof testInt);
    if (testInt != kTestInt)
        r.Fail("byte order mismatch");
    lua_Number test = r.Number();
    if (std::memcmp(&test, &kTestNumber, sizeof test) != 0)
        r.Fail("number format mismatch");
}

Proto* ReadFunction(ChunkReader& r, StringObject* parentSource) {
    if (++r.depth > LuaLimit::MaxParserLevel)
        r.Fail("functions nested too deeply");
    lua_State* L = r.L;
    Proto* p = ProtoNew(L);
    StringObject* source = r.String();
    p->source = source ? source : parentSource;
    p->lineDefined = r.Int();
    p->nups = static_cast<lu_byte>(r.Byte());
    p->numParams = static_cast<lu_byte>(r.Byte());
    p->isVararg = static_cast<lu_byte>(r.Byte());
    p->maxStackSize = static_cast<lu_byte>(r.Byte());
    if (p->nups > LuaLimit::MaxUpvalues)
        r.Fail("too many upvalues");
    if (p->isVararg > 1)
        r.Fail("bad vararg flag");
    if (p->maxStackSize > LuaLimit::MaxFrameRegisters || p->numParams > LuaLimit::MaxParams ||
        p->numParams + p->isVararg > p->maxStackSize)
        r.Fail("bad stack size");

    int codeCount = r.Count(kMaxCode, "bad code size");
    if (codeCount == 0)
        r.Fail("bad code size");
    r.Array(
        &p->code, &p->sizeCode, codeCount, [](Instruction& i) { i = 0; },
        [&r](Instruction& i) { r.Bytes(&i, sizeof i); });

    ReadConstants(r, p, true);

    int protoCount = r.Count(OpLayout::MaxBx, "too many functions");
    r.Array(
        &p->protos, &p->sizeProtos, protoCount, [](Proto*& f) { f = nullptr; },
        [&r, p](Proto*& f) { f = ReadFunction(r, p->source); });

    int lineCount = r.Count(kMaxCode, "bad line information");
    if (lineCount != 0 && lineCount != codeCount)
        r.Fail("bad line information");
    r.Array(
        &p->lineInfo, &p->sizeLineInfo, lineCount, [](int& line) { line = 0; },
        [&r](int& line) { line = r.Int(); });

    ReadLocalVars(r, p, codeCount);
    ReadUpvalueNames(r, p);

    if (!CheckCode(p))
        r.Fail("bad code");
    --r.depth;
    return p;
}

} // namespace

int DumpFunction(lua_State* L, const Proto* p, lua_Chunkwriter writer, void* data) {
    ChunkWriter w(L, writer, data);
    w.Bytes(kBinarySignature, kSignatureLength);
    w.Byte(kFormatVersion);
    w.Byte(sizeof(int));
    w.Byte(sizeof(std::size_t));
    w.Byte(sizeof(Instruction));
    w.Byte(sizeof(lua_Number));
    w.Int(kTestInt);
    w.Number(kTestNumber);
    WriteFunction(w, p, nullptr);
    return w.Finish();
}

void lua_setsourceonly(lua_State* L, int sourceOnly) {
    G(L)->sourceOnly = sourceOnly != 0;
}

Proto* UndumpChunk(lua_State* L, Zio* z, LexerBuffer* buffer) {
    GCBlockGuard noCollection(L); /* the prototypes are anchored nowhere until the caller wraps them */
    ChunkReader r(L, z, buffer);
    if (G(L)->sourceOnly)
        r.Refuse("binary chunk refused: this state loads source text only");
    char signature[kSignatureLength];
    r.Bytes(signature, kSignatureLength);
    if (std::memcmp(signature, kBinarySignature, kSignatureLength) != 0)
        r.Fail("not a precompiled chunk");
    int version = r.Byte();
    StringObject* fallbackSource = StringNewCString(L, z->name ? z->name : "=?");
    Proto* main;
    if (version == kLua50Version) {
        main = UndumpLua50(r, fallbackSource);
    } else if (version == kFormatVersion) {
        ReadHeader(r);
        main = ReadFunction(r, fallbackSource);
    } else {
        r.Fail("version mismatch");
    }
    if (main->nups != 0)
        r.Fail("main function has upvalues"); /* it runs as a closure without any */
    if (ZioLookahead(z) != EndOfStream)
        r.Fail("trailing bytes after the chunk");
    SpecializeCodeTree(main); /* verified: its code may take the specialized forms */
    return main;
}
