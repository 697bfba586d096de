/*
** LuaOpcodes.h: the instruction set of the virtual machine.
**
** An instruction is one 32-bit word:
**
**     bits  0..5   opcode
**     bits  6..13  A  (8 bits)
**     bits 14..22  C  (9 bits)
**     bits 23..31  B  (9 bits)
**     bits 14..31  Bx (18 bits, unsigned) or sBx (Bx minus SignedBxBias)
**     bits  6..31  Ax (26 bits, unsigned), only in EXTRAARG
**
** R(x) is register x of the running function, K(x) constant x, RK(x) is
** K(x - ConstantFlag) when x has the ConstantFlag bit set and R(x)
** otherwise; U(x) is upvalue x; G is the closure's environment table.
** A "skip" is pc++, i.e. the next instruction (always a JMP) is not run.
** This file defines only the encoding; the compiler emits it and the
** virtual machine runs it.
*/
#ifndef OSTREL_LUAOPCODES_H
#define OSTREL_LUAOPCODES_H

#include "Lua/LuaLimits.h"

enum OpCode : int {
    OP_MOVE,      /* A B     R(A) := R(B)                                            */
    OP_LOADK,     /* A Bx    R(A) := K(Bx)                                           */
    OP_LOADBOOL,  /* A B C   R(A) := (B != 0); if C != 0 then skip                   */
    OP_LOADNIL,   /* A B     R(A) .. R(B) := nil                                     */
    OP_GETUPVAL,  /* A B     R(A) := U(B)                                            */
    OP_GETGLOBAL, /* A Bx    R(A) := G[K(Bx)]                                        */
    OP_GETTABLE,  /* A B C   R(A) := R(B)[RK(C)]                                     */
    OP_SETGLOBAL, /* A Bx    G[K(Bx)] := R(A)                                        */
    OP_SETUPVAL,  /* A B     U(B) := R(A)                                            */
    OP_SETTABLE,  /* A B C   R(A)[RK(B)] := RK(C)                                    */
    OP_NEWTABLE,  /* A B C   R(A) := {} with array size hint B, hash size hint C     */
    OP_SELF,      /* A B C   R(A+1) := R(B); R(A) := R(B)[RK(C)]                     */
    OP_ADD,       /* A B C   R(A) := RK(B) + RK(C)                                   */
    OP_SUB,       /* A B C   R(A) := RK(B) - RK(C)                                   */
    OP_MUL,       /* A B C   R(A) := RK(B) * RK(C)                                   */
    OP_DIV,       /* A B C   R(A) := RK(B) / RK(C)                                   */
    OP_POW,       /* A B C   R(A) := RK(B) ^ RK(C)  (global __pow for numbers)       */
    OP_UNM,       /* A B     R(A) := -R(B)                                           */
    OP_NOT,       /* A B     R(A) := not R(B)                                        */
    OP_CONCAT,    /* A B C   R(A) := R(B) .. ... .. R(C)   (C > B)                   */
    OP_JMP,       /* sBx     pc += sBx                                               */
    OP_EQ,        /* A B C   if ((RK(B) == RK(C)) != A) then skip                    */
    OP_LT,        /* A B C   if ((RK(B) <  RK(C)) != A) then skip                    */
    OP_LE,        /* A B C   if ((RK(B) <= RK(C)) != A) then skip                    */
    OP_TEST,      /* A C     if (truth(R(A)) != C) then skip                         */
    OP_TESTSET,   /* A B C   if (truth(R(B)) != C) then skip else R(A) := R(B)       */
    OP_CALL,      /* A B C   R(A) .. R(A+C-2) := R(A)(R(A+1) .. R(A+B-1))            */
    OP_TAILCALL,  /* A B C   return R(A)(R(A+1) .. R(A+B-1))                         */
    OP_RETURN,    /* A B     return R(A) .. R(A+B-2)                                 */
    OP_FORPREP,   /* A sBx   R(A) -= R(A+2); pc += sBx                               */
    OP_FORLOOP,   /* A sBx   R(A) += R(A+2); if R(A) <?= R(A+1) then pc += sBx       */
    OP_TFORPREP,  /* A sBx   if R(A) is a table then R(A+1) := R(A), R(A) := next;
                             pc += sBx                                               */
    OP_TFORLOOP,  /* A C     R(A+2) .. R(A+1+C) := R(A)(R(A+1), R(A+2));
                             if R(A+2) == nil then skip                              */
    OP_SETLIST,   /* A Bx    R(A)[base + i] := R(A+i), 1 <= i <= n, where
                             base = Bx - Bx % FieldsPerFlush, n = Bx % FieldsPerFlush + 1 */
    OP_SETLISTO,  /* A Bx    the same with n = top - (A + 1) (open list, after a call)   */
    OP_CLOSE,     /* A       close all upvalues of registers >= R(A)                 */
    OP_CLOSURE,   /* A Bx    R(A) := closure(nested prototype Bx), followed by one
                             pseudo-instruction per upvalue: MOVE 0 B (local R(B)) or
                             GETUPVAL 0 B (upvalue B of the enclosing function)      */
    /*
    ** The long forms, for functions whose constants or list items go beyond
    ** what Bx can name; the compiler emits them only there. Each is followed
    ** by an EXTRAARG that holds its wide operand X.
    */
    OP_LOADKX,     /* A      R(A) := K(X)                                            */
    OP_GETGLOBALX, /* A      R(A) := G[K(X)]                                         */
    OP_SETGLOBALX, /* A      G[K(X)] := R(A)                                         */
    OP_SETLISTX,   /* A B    R(A)[X + i] := R(A+i), 1 <= i <= B; B == 0: up to the top */
    OP_EXTRAARG,   /* Ax     X of the instruction before; does nothing if reached    */
    /*
    ** Specialized forms, which exist only in memory: once a function's
    ** code is final (compiled, or read and verified), LuaSpecialize.cpp
    ** replaces a generic instruction by one of these where its operands
    ** are of the kind named, keeping every field as it was, and turns them
    ** back into the generic ones wherever code is written or analysed. K(x)
    ** is a constant of an RK operand x (its ConstantFlag set), R(x) a
    ** register; the "number" constants are numbers.
    */
    OP_ADDRK,      /* A B C   R(A) := R(B) + K(C), K(C) a number                    */
    OP_SUBRK,      /* A B C   R(A) := R(B) - K(C), K(C) a number                    */
    OP_MULRK,      /* A B C   R(A) := R(B) * K(C), K(C) a number                    */
    OP_DIVRK,      /* A B C   R(A) := R(B) / K(C), K(C) a number                    */
    OP_ADDKR,      /* A B C   R(A) := K(B) + R(C), K(B) a number                    */
    OP_SUBKR,      /* A B C   R(A) := K(B) - R(C), K(B) a number                    */
    OP_MULKR,      /* A B C   R(A) := K(B) * R(C), K(B) a number                    */
    OP_DIVKR,      /* A B C   R(A) := K(B) / R(C), K(B) a number                    */
    OP_EQRK,       /* A B C   if ((R(B) == K(C)) != A) then skip (no metamethod can apply) */
    OP_LTRK,       /* A B C   if ((R(B) < K(C)) != A) then skip, K(C) a number      */
    OP_LTKR,       /* A B C   if ((K(B) < R(C)) != A) then skip, K(B) a number      */
    OP_LERK,       /* A B C   if ((R(B) <= K(C)) != A) then skip, K(C) a number     */
    OP_LEKR,       /* A B C   if ((K(B) <= R(C)) != A) then skip, K(B) a number     */
    OP_GETFIELD,   /* A B C   R(A) := R(B)[K(C)], K(C) a string                     */
    OP_SETFIELD,   /* A B C   R(A)[K(B)] := RK(C), K(B) a string                    */
    OP_SELFK,      /* A B C   R(A+1) := R(B); R(A) := R(B)[K(C)], K(C) a string     */
    OP_ADDRR,      /* A B C   R(A) := R(B) + R(C)                                   */
    OP_SUBRR,      /* A B C   R(A) := R(B) - R(C)                                   */
    OP_MULRR,      /* A B C   R(A) := R(B) * R(C)                                   */
    OP_DIVRR,      /* A B C   R(A) := R(B) / R(C)                                   */
    OP_COUNT
};
constexpr int OP_FIRST_SPECIALIZED = OP_ADDRK;
static_assert(OP_COUNT <= 64, "the opcode field has six bits");

/*
** Notes binding both sides:
** - B == 0 in CALL/TAILCALL: arguments run up to the top. C == 0 in CALL:
**   all results are kept and the top is set after the last one. B == 0 in
**   RETURN: values run up to the top.
** - FORLOOP: the comparison is <= for a positive step and >= otherwise. The
**   loop counter R(A) is itself the visible loop variable; R(A+1) is
**   "(for limit)" and R(A+2) "(for step)". FORPREP jumps to the FORLOOP.
**   All three must be numbers ("`for' initial value must be a number",
**   "`for' limit must be a number", "`for' step must be a number").
** - Generic for: R(A) "(for generator)", R(A+1) "(for state)", R(A+2)...
**   the declared variables. The loop is TFORPREP (jumps to the TFORLOOP),
**   body, TFORLOOP, JMP back to the body.
** - EQ/LT/LE/TEST/TESTSET are always followed by a JMP.
** - NEWTABLE hints are encoded as "floating bytes": value (x & 7 | 8) << ((x >> 3) - 1)
**   for x >= 8, x itself below 8 (see encodeFloatingByte/decodeFloatingByte).
*/

namespace OpLayout {
constexpr int SizeOp = 6, SizeA = 8, SizeB = 9, SizeC = 9, SizeBx = 18, SizeAx = 26;
constexpr int PosOp = 0, PosA = 6, PosC = 14, PosB = 23, PosBx = 14, PosAx = 6;
constexpr int MaxA = (1 << SizeA) - 1;
constexpr int MaxB = (1 << SizeB) - 1;
constexpr int MaxC = (1 << SizeC) - 1;
constexpr int MaxBx = (1 << SizeBx) - 1;
constexpr int MaxAx = (1 << SizeAx) - 1;
constexpr int SignedBxBias = MaxBx >> 1;
/* RK operands: bit 8 set means constant; constants above MaxRKConstant need a register */
constexpr int ConstantFlag = 1 << 8;
constexpr int MaxRKConstant = ConstantFlag - 1;
}  // namespace OpLayout

static_assert(LuaLimit::MaxConstants <= OpLayout::MaxAx, "every constant can be named by an EXTRAARG");
static_assert(LuaLimit::MaxListItems <= OpLayout::MaxAx, "every list index can be named by an EXTRAARG");

inline OpCode GetOpCode(Instruction i) { return static_cast<OpCode>(i & 0x3F); }
inline int GetArgA(Instruction i) { return static_cast<int>((i >> OpLayout::PosA) & 0xFF); }
inline int GetArgB(Instruction i) { return static_cast<int>((i >> OpLayout::PosB) & 0x1FF); }
inline int GetArgC(Instruction i) { return static_cast<int>((i >> OpLayout::PosC) & 0x1FF); }
inline int GetArgBx(Instruction i) { return static_cast<int>(i >> OpLayout::PosBx); }
inline int GetArgSBx(Instruction i) { return GetArgBx(i) - OpLayout::SignedBxBias; }
inline int GetArgAx(Instruction i) { return static_cast<int>(i >> OpLayout::PosAx); }
inline bool IsConstantOperand(int rk) { return (rk & OpLayout::ConstantFlag) != 0; }
inline int ConstantIndexOf(int rk) { return rk & ~OpLayout::ConstantFlag; }
inline int ConstantOperand(int index) { return index | OpLayout::ConstantFlag; }

inline Instruction MakeABC(OpCode op, int a, int b, int c) {
    return static_cast<Instruction>(op) | (static_cast<Instruction>(a) << OpLayout::PosA) |
           (static_cast<Instruction>(b) << OpLayout::PosB) | (static_cast<Instruction>(c) << OpLayout::PosC);
}
inline Instruction MakeABx(OpCode op, int a, int bx) {
    return static_cast<Instruction>(op) | (static_cast<Instruction>(a) << OpLayout::PosA) |
           (static_cast<Instruction>(bx) << OpLayout::PosBx);
}
inline Instruction MakeAsBx(OpCode op, int a, int sbx) { return MakeABx(op, a, sbx + OpLayout::SignedBxBias); }
inline Instruction MakeAx(OpCode op, int ax) {
    return static_cast<Instruction>(op) | (static_cast<Instruction>(ax) << OpLayout::PosAx);
}

inline void SetArgA(Instruction& i, int a) {
    i = (i & ~(0xFFu << OpLayout::PosA)) | (static_cast<Instruction>(a) << OpLayout::PosA);
}
inline void SetArgB(Instruction& i, int b) {
    i = (i & ~(0x1FFu << OpLayout::PosB)) | (static_cast<Instruction>(b) << OpLayout::PosB);
}
inline void SetArgC(Instruction& i, int c) {
    i = (i & ~(0x1FFu << OpLayout::PosC)) | (static_cast<Instruction>(c) << OpLayout::PosC);
}
inline void SetArgBx(Instruction& i, int bx) {
    i = (i & 0x3FFFu) | (static_cast<Instruction>(bx) << OpLayout::PosBx);
}
inline void SetArgSBx(Instruction& i, int sbx) { SetArgBx(i, sbx + OpLayout::SignedBxBias); }

/* "floating byte" used for table size hints: eeeeexxx */
int encodeFloatingByte(unsigned int x);
/* the compiler writes at most 8 bits; wider operands (forged precompiled code) saturate
   instead of shifting past the width of int */
inline int decodeFloatingByte(int x) {
    if (x < 8) return x;
    int exponent = (x >> 3) - 1;
    if (exponent > 27) exponent = 27;
    return ((x & 7) | 8) << exponent;
}

/* opcode names, for listings and tests */
extern const char* const kOpCodeNames[OP_COUNT];

#endif
