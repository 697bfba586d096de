/*
** LuaSpecialize.cpp: turning generic instructions into the specialized
** forms of LuaOpcodes.h and back (see LuaSpecialize.h).
**
** A specialized form is chosen only when its operands are what its fast
** path assumes (a register where it reads a register, a number or string
** constant where it reads one); the virtual machine then skips those
** checks, and falls back to the generic work for every other value of the
** registers. This file decides nothing at run time.
*/
#include "Lua/LuaSpecialize.h"

namespace {

/* the generic opcode of each specialized one, in the order of LuaOpcodes.h */
constexpr OpCode kGenericOf[OP_COUNT - OP_FIRST_SPECIALIZED] = {
    OP_ADD, OP_SUB, OP_MUL, OP_DIV,                 /* ..RK */
    OP_ADD, OP_SUB, OP_MUL, OP_DIV,                 /* ..KR */
    OP_EQ,  OP_LT,  OP_LT,  OP_LE,  OP_LE,          /* EQRK, LTRK, LTKR, LERK, LEKR */
    OP_GETTABLE, OP_SETTABLE, OP_SELF,
    OP_ADD, OP_SUB, OP_MUL, OP_DIV,                 /* ..RR */
};

inline Instruction WithOpCode(Instruction i, OpCode op) {
    return (i & ~static_cast<Instruction>(0x3F)) | static_cast<Instruction>(op);
}

class Specializer {
public:
    explicit Specializer(const Proto* p) : p_(p) {}

    Instruction Specialize(Instruction i) const {
        int b = GetArgB(i), c = GetArgC(i);
        switch (GetOpCode(i)) {
        case OP_ADD:
            return Arithmetic(i, b, c, OP_ADDRK, OP_ADDKR, OP_ADDRR);
        case OP_SUB:
            return Arithmetic(i, b, c, OP_SUBRK, OP_SUBKR, OP_SUBRR);
        case OP_MUL:
            return Arithmetic(i, b, c, OP_MULRK, OP_MULKR, OP_MULRR);
        case OP_DIV:
            return Arithmetic(i, b, c, OP_DIVRK, OP_DIVKR, OP_DIVRR);
        case OP_EQ:
            return !IsConstantOperand(b) && IsConstantOperand(c) ? WithOpCode(i, OP_EQRK) : i;
        case OP_LT:
            return Arithmetic(i, b, c, OP_LTRK, OP_LTKR, OP_LT);
        case OP_LE:
            return Arithmetic(i, b, c, OP_LERK, OP_LEKR, OP_LE);
        case OP_GETTABLE:
            return IsStringConstant(c) ? WithOpCode(i, OP_GETFIELD) : i;
        case OP_SETTABLE:
            return IsStringConstant(b) ? WithOpCode(i, OP_SETFIELD) : i;
        case OP_SELF:
            return IsStringConstant(c) ? WithOpCode(i, OP_SELFK) : i;
        default:
            return i;
        }
    }

private:
    bool IsNumberConstant(int rk) const {
        return IsConstantOperand(rk) && IsNumber(&p_->constants[ConstantIndexOf(rk)]);
    }
    bool IsStringConstant(int rk) const {
        return IsConstantOperand(rk) && IsString(&p_->constants[ConstantIndexOf(rk)]);
    }
    /* a register and a number constant, in either order, or two registers */
    Instruction Arithmetic(Instruction i, int b, int c, OpCode registerFirst, OpCode constantFirst,
                           OpCode twoRegisters) const {
        if (!IsConstantOperand(b) && IsNumberConstant(c)) return WithOpCode(i, registerFirst);
        if (IsNumberConstant(b) && !IsConstantOperand(c)) return WithOpCode(i, constantFirst);
        if (!IsConstantOperand(b) && !IsConstantOperand(c)) return WithOpCode(i, twoRegisters);
        return i;
    }

    const Proto* p_;
};

} // namespace

void SpecializeCode(Proto* p) {
    Specializer specializer(p);
    for (int pc = 0; pc < p->sizeCode; ++pc) {
        Instruction i = p->code[pc];
        p->code[pc] = specializer.Specialize(i);
        /* the capture pseudo-instructions of a CLOSURE are not instructions: leave them */
        if (GetOpCode(i) == OP_CLOSURE)
            pc += p->protos[GetArgBx(i)]->nups;
    }
}

void SpecializeCodeTree(Proto* p) {
    for (int n = 0; n < p->sizeProtos; ++n)
        SpecializeCodeTree(p->protos[n]);
    SpecializeCode(p);
}

Instruction GenericForm(Instruction i) {
    int op = GetOpCode(i);
    if (op < OP_FIRST_SPECIALIZED || op >= OP_COUNT)
        return i;
    return WithOpCode(i, kGenericOf[op - OP_FIRST_SPECIALIZED]);
}
