/*
** LuaUndump50.cpp: Lua 5.0's precompiled chunks, read and translated into
** this interpreter's instruction set.
**
** The header is checked field by field (LuaUndump50.h says what is
** accepted). Each function is then read in 5.0's order (source,
** lineDefined, the four small counts, lines, locals, upvalue names,
** constants, nested functions, code) and its code translated in two
** passes: the first checks every operand by 5.0's rules and maps each old
** position to a new one, the second writes the new code.
**
** The two instruction sets mean almost the same; they differ in encoding
** (5.0 keeps C in bits 6..14, B in 15..23 and A in 24..31), in RK operands
** (5.0 names constant k as 250 + k, up to constant 261; ours sets a flag
** bit, up to constant 255), in TEST (5.0's is our TESTSET, or our TEST when
** it copies a register onto itself), in TFORLOOP (5.0 counts one result
** less) and in the encoding of NEWTABLE's size hints. An RK operand naming
** a constant beyond 255 is first loaded into one of two registers added
** above the function's own, so one 5.0 instruction may become two or three;
** jumps, line information and the scopes of locals follow the new positions.
** The result must pass this interpreter's own verifier as well.
**
** Beyond Lua 5.0's own verifier the translator also refuses comparison and
** test flags other than 0 and 1 (5.0 would run them with a meaning no
** compiler gives them), an open call not followed by the instruction that
** takes its results, and a taker whose values would start above the open
** call's results. Nothing a 5.0 compiler writes is refused, short of a
** jump that no longer fits its operand once the code around it has grown.
*/
#include "Lua/LuaUndump50.h"

#include <cmath>

#include "Lua/LuaDebug.h"
#include "Lua/LuaFunction.h"
#include "Lua/LuaOpcodes.h"

namespace {

namespace Lua50 {

// clang-format off
enum Op : int {
    MOVE, LOADK, LOADBOOL, LOADNIL, GETUPVAL, GETGLOBAL, GETTABLE, SETGLOBAL, SETUPVAL, SETTABLE, NEWTABLE,
    SELF, ADD, SUB, MUL, DIV, POW, UNM, NOT, CONCAT, JMP, EQ, LT, LE, TEST, CALL, TAILCALL, RETURN, FORLOOP,
    TFORLOOP, TFORPREP, SETLIST, SETLISTO, CLOSE, CLOSURE, OpCount
};
// clang-format on

/* the instruction layout every accepted chunk declares */
constexpr int SizeOp = 6, SizeA = 8, SizeB = 9, SizeC = 9;
constexpr int PosC = 6, PosB = 15, PosA = 24;
constexpr int SignedBxBias = (1 << 17) - 1;
/* RK operands from here up name constants (5.0's MAXSTACK); also the most registers of a function */
constexpr int MaxStack = 250;
constexpr int FieldsPerFlush = 32;
constexpr int MaxUpvalues = 32;
constexpr int MaxParams = 100;
/* the largest table size hints a 5.0 compiler writes: list items and log2 of the fields */
constexpr int MaxArrayHint = 1 << 18;
constexpr int MaxHashHintLog2 = 18;
/* the test number of the header, compared by its integral part as 5.0 does */
constexpr long long TestNumberIntegralPart = 31415926;

struct Instr {
    int op, a, b, c, bx, sbx;
};

Instr Decode(Instruction i) {
    Instr d;
    d.op = static_cast<int>(i & 0x3F);
    d.c = static_cast<int>((i >> PosC) & 0x1FF);
    d.b = static_cast<int>((i >> PosB) & 0x1FF);
    d.a = static_cast<int>((i >> PosA) & 0xFF);
    d.bx = static_cast<int>((i >> PosC) & 0x3FFFF);
    d.sbx = d.bx - SignedBxBias;
    return d;
}

} // namespace Lua50

/* counts a chunk may declare; beyond them it cannot be real (and must not make us allocate) */
constexpr int kMaxCode = 0x3FFFFFFF;

/* returns the width of an instruction */
int ReadHeader(ChunkReader& r) {
    int byteOrder = r.Byte();
    if (byteOrder != 0 && byteOrder != 1)
        r.Fail("unknown byte order");
    int intSize = r.Byte();
    int sizeSize = r.Byte();
    int instructionSize = r.Byte();
    int sizeOp = r.Byte(), sizeA = r.Byte(), sizeB = r.Byte(), sizeC = r.Byte();
    int numberSize = r.Byte();
    if (intSize != 4)
        r.Fail("size of int is not 4");
    if (sizeSize != 4 && sizeSize != 8)
        r.Fail("size of size_t is neither 4 nor 8");
    /* 5.0 declares Instruction as an unsigned long: 8 bytes on most 64-bit machines, of which 32 are used */
    if (instructionSize != 4 && instructionSize != 8)
        r.Fail("size of Instruction is neither 4 nor 8");
    if (sizeOp != Lua50::SizeOp || sizeA != Lua50::SizeA || sizeB != Lua50::SizeB || sizeC != Lua50::SizeC)
        r.Fail("instruction fields differ from Lua 5.0's");
    if (numberSize != 4 && numberSize != 8)
        r.Fail("size of number is neither 4 nor 8");
    r.SetLayout(byteOrder == 1, sizeSize, numberSize);
    lua_Number test = r.Number();
    if (!std::isfinite(test) || std::fabs(test) > 1e15 ||
        static_cast<long long>(test) != Lua50::TestNumberIntegralPart)
        r.Fail("number format mismatch");
    return instructionSize;
}

/*
** One function's code, translated. Translate(pc) checks instruction pc and
** emits its translation: while measuring nothing is written and the
** positions are recorded in pcMap (one entry per old instruction, and one
** for the end); while writing, jumps are mapped through it.
*/
class CodeTranslator {
public:
    CodeTranslator(ChunkReader& r, Proto* p, const Instruction* code, int size, int* pcMap)
        : r(r), p(p), code(code), size(size), pcMap(pcMap), registers(p->maxStackSize) {}

    int Measure() {
        out = nullptr;
        position = 0;
        for (int pc = 0; pc < size; ++pc) {
            pcMap[pc] = position;
            Translate(pc);
        }
        pcMap[size] = position;
        /* a LOADBOOL that skips must skip one whole translated instruction */
        for (int pc = 0; pc + 2 <= size; ++pc) {
            Lua50::Instr in = Lua50::Decode(code[pc]);
            if (in.op == Lua50::LOADBOOL && in.c != 0 && pcMap[pc + 2] - pcMap[pc + 1] != 1)
                r.Fail("bad code");
        }
        return position;
    }

    void Write(Instruction* destination) {
        out = destination;
        position = 0;
        for (int pc = 0; pc < size; ++pc)
            Translate(pc);
    }

    /* registers added above the function's own for constants that RK cannot name */
    int temporaries = 0;

private:
    [[noreturn]] void Bad() { r.Fail("bad code"); }
    void Require(bool condition) {
        if (!condition)
            Bad();
    }
    bool IsRegister(int x) const { return x >= 0 && x < registers; }
    void Register(int x) { Require(IsRegister(x)); }

    void Emit(Instruction i) {
        if (out != nullptr)
            out[position] = i;
        ++position;
    }

    /*
    ** A 5.0 RK operand as ours: a register stays; constant k is ours up to
    ** MaxRKConstant, and beyond that is loaded first into temporary `slot'.
    */
    int RK(int x, int slot) {
        if (x < Lua50::MaxStack) {
            Register(x);
            return x;
        }
        int k = x - Lua50::MaxStack;
        Require(k < p->sizeConstants);
        if (k <= OpLayout::MaxRKConstant)
            return ConstantOperand(k);
        if (temporaries < slot + 1)
            temporaries = slot + 1;
        int temporary = registers + slot;
        Emit(MakeABx(OP_LOADK, temporary, k));
        return temporary;
    }

    /* the new sBx of a jump by sbx from old position pc, emitted at the current position */
    int Jump(int pc, int sbx) {
        int target = pc + 1 + sbx;
        Require(target >= 0 && target < size);
        if (out == nullptr)
            return 0;
        int offset = pcMap[target] - (position + 1);
        if (offset > OpLayout::SignedBxBias || offset < -OpLayout::SignedBxBias)
            r.Fail("jump too long after translation");
        return offset;
    }

    bool FollowedBy(int pc, int op) const { return pc + 1 < size && Lua50::Decode(code[pc + 1]).op == op; }

    /* an instruction that leaves its results up to the top (an open call) */
    static bool IsOpenCall(const Lua50::Instr& in) {
        return (in.op == Lua50::CALL && in.c == 0) || in.op == Lua50::TAILCALL;
    }
    /* one that takes values up to the top */
    static bool TakesOpenValues(const Lua50::Instr& in) {
        return ((in.op == Lua50::CALL || in.op == Lua50::TAILCALL || in.op == Lua50::RETURN) && in.b == 0) ||
               in.op == Lua50::SETLISTO;
    }
    /*
    ** The values up to the top start at the open call's register: the
    ** instruction after it must take them, from a register not above
    ** theirs (a RETURN takes R(A) itself, the others start at R(A+1)).
    */
    void CheckOpenValues(int pc, const Lua50::Instr& in) {
        if (IsOpenCall(in)) {
            Require(pc + 1 < size);
            Lua50::Instr next = Lua50::Decode(code[pc + 1]);
            Require(TakesOpenValues(next));
            Require(in.a >= next.a + (next.op == Lua50::RETURN ? 0 : 1));
        }
        if (TakesOpenValues(in))
            Require(pc > 0 && IsOpenCall(Lua50::Decode(code[pc - 1])));
    }

    void Translate(int pc) {
        const Lua50::Instr in = Lua50::Decode(code[pc]);
        const int a = in.a, b = in.b, c = in.c;
        Require(in.op < Lua50::OpCount);
        if (in.op != Lua50::JMP && in.op != Lua50::EQ && in.op != Lua50::LT && in.op != Lua50::LE)
            Register(a);
        CheckOpenValues(pc, in);
        switch (in.op) {
        case Lua50::MOVE:
            Register(b);
            Emit(MakeABC(OP_MOVE, a, b, 0));
            break;
        case Lua50::LOADK:
            Require(in.bx < p->sizeConstants);
            Emit(MakeABx(OP_LOADK, a, in.bx));
            break;
        case Lua50::LOADBOOL:
            Require(b <= 1 && c <= 1);
            Require(c == 0 || pc + 2 < size);
            Emit(MakeABC(OP_LOADBOOL, a, b, c));
            break;
        case Lua50::LOADNIL:
            Register(b);
            Emit(MakeABC(OP_LOADNIL, a, b, 0));
            break;
        case Lua50::GETUPVAL:
        case Lua50::SETUPVAL:
            Require(b < p->nups);
            Emit(MakeABC(in.op == Lua50::GETUPVAL ? OP_GETUPVAL : OP_SETUPVAL, a, b, 0));
            break;
        case Lua50::GETGLOBAL:
        case Lua50::SETGLOBAL:
            Require(in.bx < p->sizeConstants && IsString(&p->constants[in.bx]));
            Emit(MakeABx(in.op == Lua50::GETGLOBAL ? OP_GETGLOBAL : OP_SETGLOBAL, a, in.bx));
            break;
        case Lua50::GETTABLE: {
            Register(b);
            int key = RK(c, 0);
            Emit(MakeABC(OP_GETTABLE, a, b, key));
            break;
        }
        case Lua50::SETTABLE:
        case Lua50::ADD:
        case Lua50::SUB:
        case Lua50::MUL:
        case Lua50::DIV:
        case Lua50::POW: {
            static const OpCode kOurs[] = {OP_SETTABLE, OP_NEWTABLE, OP_SELF, OP_ADD,
                                           OP_SUB,      OP_MUL,      OP_DIV,  OP_POW};
            int left = RK(b, 0);
            int right = RK(c, 1);
            Emit(MakeABC(kOurs[in.op - Lua50::SETTABLE], a, left, right));
            break;
        }
        case Lua50::NEWTABLE: {
            /* size hints only: 5.0's "floating byte" (B & 7) << (B >> 3) and log2 of the hash size */
            int shift = b >> 3;
            long long arrayHint = shift > 20 ? Lua50::MaxArrayHint : static_cast<long long>(b & 7) << shift;
            if (arrayHint > Lua50::MaxArrayHint)
                arrayHint = Lua50::MaxArrayHint;
            int hashLog2 = c > Lua50::MaxHashHintLog2 ? Lua50::MaxHashHintLog2 : c;
            unsigned hashHint = c == 0 ? 0u : 1u << hashLog2;
            Emit(MakeABC(OP_NEWTABLE, a, encodeFloatingByte(static_cast<unsigned>(arrayHint)),
                         encodeFloatingByte(hashHint)));
            break;
        }
        case Lua50::SELF: {
            Register(a + 1);
            Register(b);
            int key = RK(c, 0);
            Emit(MakeABC(OP_SELF, a, b, key));
            break;
        }
        case Lua50::UNM:
        case Lua50::NOT:
            Register(b);
            Emit(MakeABC(in.op == Lua50::UNM ? OP_UNM : OP_NOT, a, b, 0));
            break;
        case Lua50::CONCAT:
            Require(b < c);
            Register(c);
            Emit(MakeABC(OP_CONCAT, a, b, c));
            break;
        case Lua50::JMP:
            Emit(MakeAsBx(OP_JMP, 0, Jump(pc, in.sbx)));
            break;
        case Lua50::EQ:
        case Lua50::LT:
        case Lua50::LE: {
            Require(a <= 1 && FollowedBy(pc, Lua50::JMP));
            int left = RK(b, 0);
            int right = RK(c, 1);
            OpCode op = in.op == Lua50::EQ ? OP_EQ : in.op == Lua50::LT ? OP_LT : OP_LE;
            Emit(MakeABC(op, a, left, right));
            break;
        }
        case Lua50::TEST:
            /* if the value's falsity is C skip the JMP, else copy it and jump */
            Register(b);
            Require(c <= 1 && FollowedBy(pc, Lua50::JMP));
            Emit(a == b ? MakeABC(OP_TEST, a, 0, c) : MakeABC(OP_TESTSET, a, b, c));
            break;
        case Lua50::CALL:
            Require(b == 0 || a + b <= registers);
            Require(c == 0 || a + c - 1 <= registers);
            Emit(MakeABC(OP_CALL, a, b, c));
            break;
        case Lua50::TAILCALL:
            Require(b == 0 || a + b <= registers);
            Emit(MakeABC(OP_TAILCALL, a, b, 0));
            break;
        case Lua50::RETURN:
            Require(b == 0 || a + b - 1 <= registers);
            Emit(MakeABC(OP_RETURN, a, b, 0));
            break;
        case Lua50::FORLOOP:
            Register(a + 2);
            Emit(MakeAsBx(OP_FORLOOP, a, Jump(pc, in.sbx)));
            break;
        case Lua50::TFORLOOP:
            /* C + 1 results into R(A+2) ...; ours counts them all */
            Register(a + 2 + c);
            Require(c + 1 <= OpLayout::MaxC && FollowedBy(pc, Lua50::JMP));
            Emit(MakeABC(OP_TFORLOOP, a, 0, c + 1));
            break;
        case Lua50::TFORPREP:
            Register(a + 1);
            Emit(MakeAsBx(OP_TFORPREP, a, Jump(pc, in.sbx)));
            break;
        case Lua50::SETLIST:
        case Lua50::SETLISTO:
            if (in.op == Lua50::SETLIST)
                Register(a + in.bx % Lua50::FieldsPerFlush + 1);
            Emit(MakeABx(in.op == Lua50::SETLIST ? OP_SETLIST : OP_SETLISTO, a, in.bx));
            break;
        case Lua50::CLOSE:
            Emit(MakeABC(OP_CLOSE, a, 0, 0));
            break;
        case Lua50::CLOSURE: {
            Require(in.bx < p->sizeProtos);
            int nups = p->protos[in.bx]->nups;
            Require(pc + nups < size);
            /* the captures that follow are checked (and translated) as the plain instructions they are */
            for (int j = 1; j <= nups; ++j) {
                int capture = Lua50::Decode(code[pc + j]).op;
                Require(capture == Lua50::MOVE || capture == Lua50::GETUPVAL);
            }
            Emit(MakeABx(OP_CLOSURE, a, in.bx));
            break;
        }
        default:
            Bad();
        }
    }

    ChunkReader& r;
    Proto* p;
    const Instruction* code; /* 5.0's */
    int size;
    int* pcMap;
    int registers; /* the function's own, before temporaries */
    Instruction* out = nullptr;
    int position = 0;
};

void TranslateCode(ChunkReader& r, Proto* p, const ScratchArray<Instruction>& oldCode,
                   const ScratchArray<int>& oldLines) {
    lua_State* L = r.L;
    const int oldSize = oldCode.size;
    if (oldSize == 0 || Lua50::Decode(oldCode.data[oldSize - 1]).op != Lua50::RETURN)
        r.Fail("bad code");
    if (oldLines.size != 0 && oldLines.size != oldSize)
        r.Fail("bad line information");
    ScratchArray<int> pcMap(L);
    pcMap.Allocate(oldSize + 1);
    CodeTranslator translator(r, p, oldCode.data, oldSize, pcMap.data);
    int newSize = translator.Measure();

    p->code = MemoryNewArray<Instruction>(L, static_cast<std::size_t>(newSize));
    p->sizeCode = newSize;
    translator.Write(p->code);
    p->maxStackSize = static_cast<lu_byte>(p->maxStackSize + translator.temporaries);
    static_assert(Lua50::MaxStack + 2 <= LuaLimit::MaxFrameRegisters, "the temporaries fit a frame");

    if (oldLines.size != 0) {
        p->lineInfo = MemoryNewArray<int>(L, static_cast<std::size_t>(newSize));
        p->sizeLineInfo = newSize;
        for (int pc = 0; pc < oldSize; ++pc)
            for (int n = pcMap.data[pc]; n < pcMap.data[pc + 1]; ++n)
                p->lineInfo[n] = oldLines.data[pc];
    }
    for (int i = 0; i < p->sizeLocalVars; ++i) {
        LocalVarInfo& v = p->localVars[i];
        v.startPc = pcMap.data[v.startPc];
        v.endPc = pcMap.data[v.endPc];
    }
}

Proto* ReadFunction(ChunkReader& r, int instructionWidth, StringObject* parentSource) {
    if (++r.depth > LuaLimit::MaxParserLevel)
        r.Fail("functions nested too deeply");
    lua_State* L = r.L;
    Proto* p = ProtoNew(L);
    StringObject* source = r.String();
    p->source = source != nullptr ? source : parentSource;
    p->lineDefined = r.Int();
    p->nups = static_cast<lu_byte>(r.Byte());
    p->numParams = static_cast<lu_byte>(r.Byte());
    p->isVararg = static_cast<lu_byte>(r.Byte());
    p->maxStackSize = static_cast<lu_byte>(r.Byte());
    static_assert(Lua50::MaxUpvalues == LuaLimit::MaxUpvalues, "upvalues are limited alike");
    if (p->nups > Lua50::MaxUpvalues)
        r.Fail("too many upvalues");
    if (p->isVararg > 1)
        r.Fail("bad vararg flag");
    if (p->maxStackSize > Lua50::MaxStack || p->numParams > Lua50::MaxParams ||
        p->numParams + p->isVararg > p->maxStackSize)
        r.Fail("bad stack size");

    ScratchArray<int> lines(L);
    int lineCount = r.Count(kMaxCode, "bad line information");
    r.Array(
        &lines.data, &lines.size, lineCount, [](int& line) { line = 0; },
        [&r](int& line) { line = r.Int(); });

    ReadLocalVars(r, p, kMaxCode); /* their scopes are checked once the code is known */
    ReadUpvalueNames(r, p);
    ReadConstants(r, p, false); /* 5.0 has no booleans among them */

    int protoCount = r.Count(OpLayout::MaxBx, "too many functions");
    r.Array(
        &p->protos, &p->sizeProtos, protoCount, [](Proto*& f) { f = nullptr; },
        [&r, p, instructionWidth](Proto*& f) { f = ReadFunction(r, instructionWidth, p->source); });

    ScratchArray<Instruction> code(L);
    int codeCount = r.Count(kMaxCode, "bad code size");
    r.Array(
        &code.data, &code.size, codeCount, [](Instruction& i) { i = 0; },
        [&r, instructionWidth](Instruction& i) {
            std::uint64_t word = r.Unsigned(instructionWidth);
            if (word > 0xFFFFFFFFu)
                r.Fail("bad code");
            i = static_cast<Instruction>(word);
        });
    for (int i = 0; i < p->sizeLocalVars; ++i)
        if (p->localVars[i].endPc > codeCount)
            r.Fail("bad local variable");

    TranslateCode(r, p, code, lines);
    --r.depth;
    return p;
}

} // namespace

Proto* UndumpLua50(ChunkReader& r, StringObject* fallbackSource) {
    int instructionWidth = ReadHeader(r);
    Proto* main = ReadFunction(r, instructionWidth, fallbackSource);
    if (!CheckCode(main))
        r.Fail("bad code");
    return main;
}
