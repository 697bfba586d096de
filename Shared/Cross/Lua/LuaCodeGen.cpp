/*
** LuaCodeGen.cpp: instruction emission, registers, constants and jump lists.
**
** Jump lists are threaded through the sBx fields of the JMP instructions
** themselves (NoJump ends a list). A jump that follows a TESTSET may carry
** the tested value to its target; when a list is patched, each such jump
** is told the register that wants the value, or is turned into a plain
** TEST when nobody does. Jumps waiting for "the next instruction" are kept
** in FuncState::pendingJumps and are always value-free. Constant folding
** is limited to what cannot change a result: unary minus and `not' of
** literals, and + - * / of two numerals when the result is finite and not
** zero (so that no -0 is ever merged with 0 in the constant table; `^'
** calls the global __pow and is never folded).
*/
#include "Lua/LuaCodeGen.h"

#include <cmath>

#include "Lua/LuaMemory.h"
#include "Lua/LuaTable.h"

namespace {

constexpr int kMaxCodeSize = 0x7FFFFFFF;

/* ------------------------------------------------------------------ emission */

void PatchListTo(FuncState* fs, int list, int valueTarget, int reg, int defaultTarget);

void DischargePendingJumps(FuncState* fs) {
    int pending = fs->pendingJumps;
    fs->pendingJumps = NoJump;
    PatchListTo(fs, pending, fs->pc, NoRegister, fs->pc);
}

int Emit(FuncState* fs, Instruction instruction, int line) {
    DischargePendingJumps(fs);
    Proto* p = fs->proto;
    lua_State* L = fs->L;
    p->code = MemoryGrow(L, p->code, fs->pc, &p->sizeCode, kMaxCodeSize, "code size overflow");
    p->code[fs->pc] = instruction;
    p->lineInfo = MemoryGrow(L, p->lineInfo, fs->pc, &p->sizeLineInfo, kMaxCodeSize, "code size overflow");
    p->lineInfo[fs->pc] = line;
    return fs->pc++;
}

/* --------------------------------------------------------------------- jumps */

int JumpTarget(FuncState* fs, int pc) {
    int offset = GetArgSBx(CodeAt(fs, pc));
    return offset == NoJump ? NoJump : pc + 1 + offset;
}

void SetJumpTarget(FuncState* fs, int pc, int target) {
    int offset = target - (pc + 1);
    if (offset > OpLayout::SignedBxBias || offset < -OpLayout::SignedBxBias)
        LexerSyntaxError(fs->lexer, "control structure too long");
    SetArgSBx(CodeAt(fs, pc), offset);
}

/* the instruction that decides whether the jump at pc is taken: a test before it, or itself */
Instruction* JumpControl(FuncState* fs, int pc) {
    Instruction* at = &CodeAt(fs, pc);
    if (pc >= 1) {
        switch (GetOpCode(*(at - 1))) {
        case OP_EQ:
        case OP_LT:
        case OP_LE:
        case OP_TEST:
        case OP_TESTSET:
            return at - 1;
        default:
            break;
        }
    }
    return at;
}

/*
** Give a value-carrying test its destination register, or make it a plain
** TEST when reg is NoRegister or the value is already there. Returns false
** for jumps not controlled by a TESTSET (they carry no value).
*/
bool PatchTestRegister(FuncState* fs, int node, int reg) {
    Instruction* control = JumpControl(fs, node);
    if (GetOpCode(*control) != OP_TESTSET)
        return false;
    if (reg != NoRegister && reg != GetArgB(*control))
        SetArgA(*control, reg);
    else
        *control = MakeABC(OP_TEST, GetArgB(*control), 0, GetArgC(*control));
    return true;
}

void RemoveValues(FuncState* fs, int list) {
    for (; list != NoJump; list = JumpTarget(fs, list))
        PatchTestRegister(fs, list, NoRegister);
}

void PatchListTo(FuncState* fs, int list, int valueTarget, int reg, int defaultTarget) {
    while (list != NoJump) {
        int next = JumpTarget(fs, list);
        if (PatchTestRegister(fs, list, reg))
            SetJumpTarget(fs, list, valueTarget);
        else
            SetJumpTarget(fs, list, defaultTarget);
        list = next;
    }
}

/* does some jump of the list need a boolean made for it (one not produced by a TESTSET)? */
bool NeedsBooleanValue(FuncState* fs, int list) {
    for (; list != NoJump; list = JumpTarget(fs, list))
        if (GetOpCode(*JumpControl(fs, list)) != OP_TESTSET)
            return true;
    return false;
}

int ConditionalJump(FuncState* fs, OpCode op, int a, int b, int c) {
    CodeABC(fs, op, a, b, c);
    return CodeJump(fs);
}

/* ----------------------------------------------------------------- registers */

void FreeRegister(FuncState* fs, int reg) {
    if (!IsConstantOperand(reg) && reg >= fs->activeCount && reg != NoRegister)
        --fs->freeRegister;
}

void FreeExp(FuncState* fs, ExpDesc* e) {
    if (e->kind == ExpKind::NonRelocatable)
        FreeRegister(fs, e->info);
}

/* ----------------------------------------------------------------- constants */

int AddConstant(FuncState* fs, const TValue* key, const TValue* value) {
    lua_State* L = fs->L;
    const TValue* known = TableGet(fs->constantIndex, key);
    if (IsNumber(known))
        return static_cast<int>(NumberValue(known));
    /* a compile error with a position, rather than the allocator's bare run-time error */
    if (fs->constantCount >= LuaLimit::MaxConstants)
        LexerSyntaxError(fs->lexer, "constant table overflow");
    Proto* p = fs->proto;
    int oldSize = p->sizeConstants;
    p->constants = MemoryGrow(L, p->constants, fs->constantCount, &p->sizeConstants, LuaLimit::MaxConstants,
                              "constant table overflow");
    for (int i = oldSize; i < p->sizeConstants; ++i)
        SetNil(&p->constants[i]);
    int index = fs->constantCount++;
    p->constants[index] = *value;
    SetNumber(TableSet(L, fs->constantIndex, key), index);
    return index;
}

int BooleanConstant(FuncState* fs, bool b) {
    TValue v;
    SetBoolean(&v, b);
    return AddConstant(fs, &v, &v);
}

/* nil cannot be a table key: the scratch table itself stands for it */
int NilConstant(FuncState* fs) {
    TValue key, value;
    SetTable(&key, fs->constantIndex);
    SetNil(&value);
    return AddConstant(fs, &key, &value);
}

bool IsNumeral(const ExpDesc* e) {
    return e->kind == ExpKind::Number && e->trueList == NoJump && e->falseList == NoJump;
}

/* --------------------------------------------------------------- expressions */

void DischargeToRegister(FuncState* fs, ExpDesc* e, int reg) {
    CodeDischargeVars(fs, e);
    switch (e->kind) {
    case ExpKind::Nil:
        CodeLoadNil(fs, reg, 1);
        break;
    case ExpKind::False:
    case ExpKind::True:
        CodeABC(fs, OP_LOADBOOL, reg, e->kind == ExpKind::True, 0);
        break;
    case ExpKind::Number:
        CodeLoadConstant(fs, reg, CodeNumberConstant(fs, e->number));
        break;
    case ExpKind::Constant:
        CodeLoadConstant(fs, reg, e->info);
        break;
    case ExpKind::Relocatable:
        SetArgA(CodeAt(fs, e->info), reg);
        break;
    case ExpKind::NonRelocatable:
        if (reg != e->info)
            CodeABC(fs, OP_MOVE, reg, e->info, 0);
        break;
    default:
        return; /* Void or Jump: nothing to move */
    }
    e->info = reg;
    e->kind = ExpKind::NonRelocatable;
}

void DischargeToAnyRegister(FuncState* fs, ExpDesc* e) {
    if (e->kind != ExpKind::NonRelocatable) {
        CodeReserveRegisters(fs, 1);
        DischargeToRegister(fs, e, fs->freeRegister - 1);
    }
}

int LabelledLoadBool(FuncState* fs, int reg, int value, int skip) {
    CodeLabel(fs);
    return CodeABC(fs, OP_LOADBOOL, reg, value, skip);
}

/* the whole value, jumps included, into reg */
void ExpToRegister(FuncState* fs, ExpDesc* e, int reg) {
    DischargeToRegister(fs, e, reg);
    if (e->kind == ExpKind::Jump)
        CodeConcatJumps(fs, &e->trueList, e->info);
    if (ExpHasJumps(e)) {
        int loadFalse = NoJump;
        int loadTrue = NoJump;
        if (NeedsBooleanValue(fs, e->trueList) || NeedsBooleanValue(fs, e->falseList)) {
            int skipBooleans = (e->kind == ExpKind::Jump) ? NoJump : CodeJump(fs);
            loadFalse = LabelledLoadBool(fs, reg, 0, 1);
            loadTrue = LabelledLoadBool(fs, reg, 1, 0);
            CodePatchToHere(fs, skipBooleans);
        }
        int end = CodeLabel(fs);
        PatchListTo(fs, e->falseList, end, reg, loadFalse);
        PatchListTo(fs, e->trueList, end, reg, loadTrue);
    }
    e->trueList = e->falseList = NoJump;
    e->info = reg;
    e->kind = ExpKind::NonRelocatable;
}

void InvertJump(FuncState* fs, ExpDesc* e) {
    Instruction* control = JumpControl(fs, e->info);
    SetArgA(*control, !GetArgA(*control));
}

/* jump when the value's truth equals `cond' */
int JumpOnCondition(FuncState* fs, ExpDesc* e, int cond) {
    if (e->kind == ExpKind::Relocatable) {
        Instruction negation = CodeAt(fs, e->info);
        if (GetOpCode(negation) == OP_NOT) {
            --fs->pc; /* drop the NOT and test its operand the other way round */
            return ConditionalJump(fs, OP_TEST, GetArgB(negation), 0, !cond);
        }
    }
    DischargeToAnyRegister(fs, e);
    FreeExp(fs, e);
    return ConditionalJump(fs, OP_TESTSET, NoRegister, e->info, cond);
}

void CodeNot(FuncState* fs, ExpDesc* e) {
    CodeDischargeVars(fs, e);
    switch (e->kind) {
    case ExpKind::Nil:
    case ExpKind::False:
        e->kind = ExpKind::True;
        break;
    case ExpKind::Number:
    case ExpKind::Constant:
    case ExpKind::True:
        e->kind = ExpKind::False;
        break;
    case ExpKind::Jump:
        InvertJump(fs, e);
        break;
    case ExpKind::Relocatable:
    case ExpKind::NonRelocatable:
        DischargeToAnyRegister(fs, e);
        FreeExp(fs, e);
        e->info = CodeABC(fs, OP_NOT, 0, e->info, 0);
        e->kind = ExpKind::Relocatable;
        break;
    default:
        break; /* cannot happen: calls and variables were discharged */
    }
    int swap = e->falseList;
    e->falseList = e->trueList;
    e->trueList = swap;
    /* `not' always yields a boolean: no jump may carry an operand's value out */
    RemoveValues(fs, e->falseList);
    RemoveValues(fs, e->trueList);
}

bool FoldArithmetic(BinaryOp op, ExpDesc* left, const ExpDesc* right) {
    if (!IsNumeral(left) || !IsNumeral(right))
        return false;
    lua_Number a = left->number, b = right->number, r;
    switch (op) {
    case BinaryOp::Add:
        r = a + b;
        break;
    case BinaryOp::Sub:
        r = a - b;
        break;
    case BinaryOp::Mul:
        r = a * b;
        break;
    case BinaryOp::Div:
        if (b == 0)
            return false;
        r = a / b;
        break;
    default:
        return false;
    }
    if (!std::isfinite(r) || r == 0)
        return false;
    left->number = r;
    return true;
}

void CodeArithmetic(FuncState* fs, OpCode op, ExpDesc* left, ExpDesc* right) {
    int rightOperand = CodeExpToRK(fs, right);
    int leftOperand = CodeExpToRK(fs, left);
    /* registers are a stack: free the higher one first */
    if (leftOperand > rightOperand) {
        FreeExp(fs, left);
        FreeExp(fs, right);
    } else {
        FreeExp(fs, right);
        FreeExp(fs, left);
    }
    left->info = CodeABC(fs, op, 0, leftOperand, rightOperand);
    left->kind = ExpKind::Relocatable;
}

void CodeComparison(FuncState* fs, OpCode op, int cond, ExpDesc* left, ExpDesc* right) {
    int leftOperand = CodeExpToRK(fs, left);
    int rightOperand = CodeExpToRK(fs, right);
    FreeExp(fs, right);
    FreeExp(fs, left);
    if (cond == 0 && op != OP_EQ) { /* a > b is b < a, a >= b is b <= a */
        int swap = leftOperand;
        leftOperand = rightOperand;
        rightOperand = swap;
        cond = 1;
    }
    left->info = ConditionalJump(fs, op, cond, leftOperand, rightOperand);
    left->kind = ExpKind::Jump;
}

} // namespace

/* ---------------------------------------------------------------- public API */

int CodeInstruction(FuncState* fs, Instruction i, int line) {
    return Emit(fs, i, line);
}

int CodeTakePendingJumps(FuncState* fs) {
    int pending = fs->pendingJumps;
    fs->pendingJumps = NoJump;
    return pending;
}

int CodeABC(FuncState* fs, OpCode op, int a, int b, int c) {
    return Emit(fs, MakeABC(op, a, b, c), fs->lexer->lastLine);
}

int CodeABx(FuncState* fs, OpCode op, int a, int bx) {
    return Emit(fs, MakeABx(op, a, bx), fs->lexer->lastLine);
}

void CodeFixLine(FuncState* fs, int line) {
    fs->proto->lineInfo[fs->pc - 1] = line;
    if (fs->pc >= 2 && GetOpCode(CodeAt(fs, fs->pc - 1)) == OP_EXTRAARG)
        fs->proto->lineInfo[fs->pc - 2] = line; /* a long form is one instruction */
}

namespace {

int CodeLongForm(FuncState* fs, OpCode op, int a, int b, int extra) {
    int pc = CodeABC(fs, op, a, b, 0);
    Emit(fs, MakeAx(OP_EXTRAARG, extra), fs->lexer->lastLine);
    return pc;
}

} // namespace

int CodeLoadConstant(FuncState* fs, int reg, int index) {
    if (index <= OpLayout::MaxBx)
        return CodeABx(fs, OP_LOADK, reg, index);
    return CodeLongForm(fs, OP_LOADKX, reg, 0, index);
}

int CodeGlobal(FuncState* fs, OpCode op, int reg, int index) {
    if (index <= OpLayout::MaxBx)
        return CodeABx(fs, op, reg, index);
    return CodeLongForm(fs, op == OP_GETGLOBAL ? OP_GETGLOBALX : OP_SETGLOBALX, reg, 0, index);
}

void CodeSetList(FuncState* fs, int table, int base, int count, bool open) {
    /* SETLIST's Bx is the index of the last item less one, its block given by FieldsPerFlush */
    int last = base + count - 1;
    if (last <= OpLayout::MaxBx) {
        CodeABx(fs, open ? OP_SETLISTO : OP_SETLIST, table, last);
        return;
    }
    CodeLongForm(fs, OP_SETLISTX, table, open ? 0 : count, base);
}

void CodeLoadNil(FuncState* fs, int from, int count) {
    /* extend the previous LOADNIL when no jump lands between them */
    if (fs->pc > fs->lastTarget && fs->pc > 0) {
        Instruction& previous = CodeAt(fs, fs->pc - 1);
        if (GetOpCode(previous) == OP_LOADNIL && fs->pendingJumps == NoJump) {
            int previousFrom = GetArgA(previous);
            int previousTo = GetArgB(previous);
            if (previousFrom <= from && from <= previousTo + 1) {
                if (from + count - 1 > previousTo)
                    SetArgB(previous, from + count - 1);
                return;
            }
        }
    }
    CodeABC(fs, OP_LOADNIL, from, from + count - 1, 0);
}

void CodeReturn(FuncState* fs, int first, int count) {
    CodeABC(fs, OP_RETURN, first, count + 1, 0);
}

int CodeJump(FuncState* fs) {
    /* jumps waiting for this pc now wait for wherever this jump goes; they carry no value */
    int pending = fs->pendingJumps;
    fs->pendingJumps = NoJump;
    RemoveValues(fs, pending);
    int jump = CodeAsBx(fs, OP_JMP, 0, NoJump);
    CodeConcatJumps(fs, &jump, pending);
    return jump;
}

int CodeLabel(FuncState* fs) {
    fs->lastTarget = fs->pc;
    return fs->pc;
}

void CodePatchList(FuncState* fs, int list, int target) {
    if (target == fs->pc)
        CodePatchToHere(fs, list);
    else
        PatchListTo(fs, list, target, NoRegister, target);
}

void CodePatchToHere(FuncState* fs, int list) {
    CodeLabel(fs);
    CodeConcatJumps(fs, &fs->pendingJumps, list);
}

/*
** The two lists are walked side by side and the shorter one is linked in
** front of the longer, so that joining costs the length of the shorter: a
** list that grows by one jump at a time (a chain of `or' or `and', of
** `elseif', of `break') is built in linear time, not quadratic. The order
** of the jumps in a list does not matter, since all of them are patched to
** one target; but a list of one jump stays in front, because CodeJump's
** result must be its new jump, whose test comes right before it.
*/
void CodeConcatJumps(FuncState* fs, int* list, int other) {
    if (other == NoJump)
        return;
    if (*list == NoJump) {
        *list = other;
        return;
    }
    for (int first = *list, second = other;;) {
        int afterFirst = JumpTarget(fs, first);
        if (afterFirst == NoJump) {
            SetJumpTarget(fs, first, other);
            return;
        }
        int afterSecond = JumpTarget(fs, second);
        if (afterSecond == NoJump) {
            SetJumpTarget(fs, second, *list);
            *list = other;
            return;
        }
        first = afterFirst;
        second = afterSecond;
    }
}

void CodeCheckStack(FuncState* fs, int n) {
    int needed = fs->freeRegister + n;
    if (needed > fs->proto->maxStackSize) {
        if (needed >= LuaLimit::MaxRegisters)
            LexerSyntaxError(fs->lexer, "function or expression too complex");
        fs->proto->maxStackSize = static_cast<lu_byte>(needed);
    }
}

void CodeReserveRegisters(FuncState* fs, int n) {
    CodeCheckStack(fs, n);
    fs->freeRegister += n;
}

int CodeStringConstant(FuncState* fs, StringObject* s) {
    TValue v;
    SetString(&v, s);
    return AddConstant(fs, &v, &v);
}

int CodeNumberConstant(FuncState* fs, lua_Number n) {
    TValue v;
    SetNumber(&v, n);
    return AddConstant(fs, &v, &v);
}

void CodeSetReturns(FuncState* fs, ExpDesc* e, int resultCount) {
    if (e->kind != ExpKind::Call)
        return;
    Instruction& call = CodeAt(fs, e->info);
    SetArgC(call, resultCount + 1);
    if (resultCount == 1) {
        e->kind = ExpKind::NonRelocatable;
        e->info = GetArgA(call);
    }
}

void CodeDischargeVars(FuncState* fs, ExpDesc* e) {
    switch (e->kind) {
    case ExpKind::Local:
        e->kind = ExpKind::NonRelocatable;
        break;
    case ExpKind::Upvalue:
        e->info = CodeABC(fs, OP_GETUPVAL, 0, e->info, 0);
        e->kind = ExpKind::Relocatable;
        break;
    case ExpKind::Global:
        e->info = CodeGlobal(fs, OP_GETGLOBAL, 0, e->info);
        e->kind = ExpKind::Relocatable;
        break;
    case ExpKind::Indexed:
        FreeRegister(fs, e->aux);
        FreeRegister(fs, e->info);
        e->info = CodeABC(fs, OP_GETTABLE, 0, e->info, e->aux);
        e->kind = ExpKind::Relocatable;
        break;
    case ExpKind::Call:
        CodeSetReturns(fs, e, 1);
        break;
    default:
        break;
    }
}

void CodeExpToNextRegister(FuncState* fs, ExpDesc* e) {
    CodeDischargeVars(fs, e);
    FreeExp(fs, e);
    CodeReserveRegisters(fs, 1);
    ExpToRegister(fs, e, fs->freeRegister - 1);
}

int CodeExpToAnyRegister(FuncState* fs, ExpDesc* e) {
    CodeDischargeVars(fs, e);
    if (e->kind == ExpKind::NonRelocatable) {
        if (!ExpHasJumps(e))
            return e->info;
        if (e->info >= fs->activeCount) { /* a temporary: the jumps may target it */
            ExpToRegister(fs, e, e->info);
            return e->info;
        }
    }
    CodeExpToNextRegister(fs, e);
    return e->info;
}

void CodeExpToValue(FuncState* fs, ExpDesc* e) {
    if (ExpHasJumps(e))
        CodeExpToAnyRegister(fs, e);
    else
        CodeDischargeVars(fs, e);
}

int CodeExpToRK(FuncState* fs, ExpDesc* e) {
    CodeExpToValue(fs, e);
    switch (e->kind) {
    case ExpKind::Nil:
    case ExpKind::True:
    case ExpKind::False:
    case ExpKind::Number:
        if (fs->constantCount <= OpLayout::MaxRKConstant) {
            int index;
            if (e->kind == ExpKind::Nil)
                index = NilConstant(fs);
            else if (e->kind == ExpKind::Number)
                index = CodeNumberConstant(fs, e->number);
            else
                index = BooleanConstant(fs, e->kind == ExpKind::True);
            if (index <= OpLayout::MaxRKConstant) {
                e->kind = ExpKind::Constant;
                e->info = index;
                return ConstantOperand(index);
            }
            /* an existing constant beyond the RK range: load it */
            e->kind = ExpKind::Constant;
            e->info = index;
        }
        break;
    case ExpKind::Constant:
        if (e->info <= OpLayout::MaxRKConstant)
            return ConstantOperand(e->info);
        break;
    default:
        break;
    }
    return CodeExpToAnyRegister(fs, e);
}

void CodeStoreVar(FuncState* fs, ExpDesc* var, ExpDesc* value) {
    switch (var->kind) {
    case ExpKind::Local:
        FreeExp(fs, value);
        ExpToRegister(fs, value, var->info);
        return;
    case ExpKind::Upvalue: {
        int reg = CodeExpToAnyRegister(fs, value);
        CodeABC(fs, OP_SETUPVAL, reg, var->info, 0);
        break;
    }
    case ExpKind::Global: {
        int reg = CodeExpToAnyRegister(fs, value);
        CodeGlobal(fs, OP_SETGLOBAL, reg, var->info);
        break;
    }
    case ExpKind::Indexed: {
        int operand = CodeExpToRK(fs, value);
        CodeABC(fs, OP_SETTABLE, var->info, var->aux, operand);
        break;
    }
    default:
        break; /* the parser only stores to variables */
    }
    FreeExp(fs, value);
}

void CodeSelf(FuncState* fs, ExpDesc* e, ExpDesc* key) {
    CodeExpToAnyRegister(fs, e);
    FreeExp(fs, e);
    int function = fs->freeRegister;
    CodeReserveRegisters(fs, 2);
    CodeABC(fs, OP_SELF, function, e->info, CodeExpToRK(fs, key));
    FreeExp(fs, key);
    e->info = function;
    e->kind = ExpKind::NonRelocatable;
}

void CodeIndexed(FuncState* fs, ExpDesc* table, ExpDesc* key) {
    table->aux = CodeExpToRK(fs, key);
    table->kind = ExpKind::Indexed;
}

void CodeGoIfTrue(FuncState* fs, ExpDesc* e) {
    CodeDischargeVars(fs, e);
    int jump;
    switch (e->kind) {
    case ExpKind::Number:
    case ExpKind::Constant:
    case ExpKind::True:
        jump = NoJump; /* always true: fall through */
        break;
    case ExpKind::False:
        jump = CodeJump(fs); /* always false: the value is made by a LOADBOOL if needed */
        break;
    case ExpKind::Jump:
        InvertJump(fs, e);
        jump = e->info;
        break;
    default:
        jump = JumpOnCondition(fs, e, 0);
        break;
    }
    CodeConcatJumps(fs, &e->falseList, jump);
    CodePatchToHere(fs, e->trueList);
    e->trueList = NoJump;
}

void CodeGoIfFalse(FuncState* fs, ExpDesc* e) {
    CodeDischargeVars(fs, e);
    int jump;
    switch (e->kind) {
    case ExpKind::Nil:
    case ExpKind::False:
        jump = NoJump; /* always false: fall through */
        break;
    case ExpKind::True:
        jump = CodeJump(fs);
        break;
    case ExpKind::Jump:
        jump = e->info;
        break;
    default:
        jump = JumpOnCondition(fs, e, 1);
        break;
    }
    CodeConcatJumps(fs, &e->trueList, jump);
    CodePatchToHere(fs, e->falseList);
    e->falseList = NoJump;
}

void CodePrefix(FuncState* fs, UnaryOp op, ExpDesc* e) {
    if (op == UnaryOp::Not) {
        CodeNot(fs, e);
        return;
    }
    if (IsNumeral(e)) {
        e->number = -e->number;
        if (e->number == 0)
            e->number = 0; /* -0 is the same constant as 0 */
        return;
    }
    int reg = CodeExpToAnyRegister(fs, e);
    FreeExp(fs, e);
    e->info = CodeABC(fs, OP_UNM, 0, reg, 0);
    e->kind = ExpKind::Relocatable;
}

void CodeInfix(FuncState* fs, BinaryOp op, ExpDesc* left) {
    switch (op) {
    case BinaryOp::And:
        CodeGoIfTrue(fs, left);
        break;
    case BinaryOp::Or:
        CodeGoIfFalse(fs, left);
        break;
    case BinaryOp::Concat:
        CodeExpToNextRegister(fs, left); /* the operands of CONCAT must be consecutive */
        break;
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul:
    case BinaryOp::Div:
    case BinaryOp::Pow:
        if (!IsNumeral(left))
            CodeExpToRK(fs, left); /* numerals wait: they may fold */
        break;
    default:
        CodeExpToRK(fs, left);
        break;
    }
}

void CodePosfix(FuncState* fs, BinaryOp op, ExpDesc* left, ExpDesc* right) {
    switch (op) {
    case BinaryOp::And:
        CodeDischargeVars(fs, right);
        CodeConcatJumps(fs, &right->falseList, left->falseList);
        *left = *right;
        break;
    case BinaryOp::Or:
        CodeDischargeVars(fs, right);
        CodeConcatJumps(fs, &right->trueList, left->trueList);
        *left = *right;
        break;
    case BinaryOp::Concat:
        CodeExpToValue(fs, right);
        if (right->kind == ExpKind::Relocatable && GetOpCode(CodeAt(fs, right->info)) == OP_CONCAT) {
            /* a .. (b .. c): extend the right CONCAT down to the left operand's register */
            FreeExp(fs, left);
            SetArgB(CodeAt(fs, right->info), left->info);
            left->kind = ExpKind::Relocatable;
            left->info = right->info;
        } else {
            CodeExpToNextRegister(fs, right);
            FreeExp(fs, right);
            FreeExp(fs, left);
            left->info = CodeABC(fs, OP_CONCAT, 0, left->info, right->info);
            left->kind = ExpKind::Relocatable;
        }
        break;
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul:
    case BinaryOp::Div:
        if (FoldArithmetic(op, left, right))
            break;
        CodeArithmetic(fs,
                       op == BinaryOp::Add   ? OP_ADD
                       : op == BinaryOp::Sub ? OP_SUB
                       : op == BinaryOp::Mul ? OP_MUL
                                             : OP_DIV,
                       left, right);
        break;
    case BinaryOp::Pow:
        CodeArithmetic(fs, OP_POW, left, right);
        break;
    case BinaryOp::Equal:
        CodeComparison(fs, OP_EQ, 1, left, right);
        break;
    case BinaryOp::NotEqual:
        CodeComparison(fs, OP_EQ, 0, left, right);
        break;
    case BinaryOp::Less:
        CodeComparison(fs, OP_LT, 1, left, right);
        break;
    case BinaryOp::LessEqual:
        CodeComparison(fs, OP_LE, 1, left, right);
        break;
    case BinaryOp::Greater:
        CodeComparison(fs, OP_LT, 0, left, right);
        break;
    case BinaryOp::GreaterEqual:
        CodeComparison(fs, OP_LE, 0, left, right);
        break;
    case BinaryOp::None:
        break;
    }
}
