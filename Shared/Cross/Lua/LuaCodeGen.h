/*
** LuaCodeGen.h: the code generator driven by the parser.
**
** The parser describes each expression with an ExpDesc that delays code
** generation until the value's destination is known (a register, an RK
** operand, a jump); this module turns those descriptions into instructions,
** allocates registers as a stack, keeps the constant table free of
** duplicates and manages the lists of pending jumps of conditions. It holds
** no grammar: the parser decides what to emit and when.
*/
#ifndef OSTREL_LUACODEGEN_H
#define OSTREL_LUACODEGEN_H

#include "Lua/LuaLexer.h"
#include "Lua/LuaOpcodes.h"

/* no jump in a jump list; also "no register" for a test that only jumps */
constexpr int NoJump = -1;
constexpr int NoRegister = OpLayout::MaxA;

enum class ExpKind : unsigned char {
    Void, /* no value (empty expression list) */
    Nil,
    True,
    False,
    Number,         /* numeral not yet in the constant table: number */
    Constant,       /* info = constant index */
    Local,          /* info = register of the local */
    Upvalue,        /* info = upvalue index */
    Global,         /* info = constant index of the name */
    Indexed,        /* info = table register, aux = key as RK operand */
    Jump,           /* a comparison: info = pc of its JMP */
    Relocatable,    /* info = pc of an instruction whose A is still to be chosen */
    NonRelocatable, /* info = register holding the value */
    Call,           /* info = pc of the CALL */
};

/*
** trueList/falseList: jumps taken when the expression is true/false. They
** let "and", "or" and conditions skip code without materialising booleans.
*/
struct ExpDesc {
    ExpKind kind;
    int info;
    int aux;
    lua_Number number;
    int trueList;
    int falseList;
};

inline void ExpInit(ExpDesc* e, ExpKind kind, int info) {
    e->kind = kind;
    e->info = info;
    e->aux = 0;
    e->number = 0;
    e->trueList = NoJump;
    e->falseList = NoJump;
}
inline bool ExpHasJumps(const ExpDesc* e) {
    return e->trueList != e->falseList;
}

/* a lexical block: its locals, whether a closure captured one, and its breaks */
struct BlockScope {
    BlockScope* previous;
    int breakList;         /* jumps out of this loop */
    int activeAtEntry;     /* active locals when the block opened (= its first register) */
    bool hasCapturedLocal; /* a local of this block is an upvalue of some closure */
    bool isLoop;           /* `break' leaves this block */
    bool loopNeedsClose;   /* loop: some local inside it was captured, its exits close upvalues */
};

struct UpvalueDesc {
    ExpKind kind; /* Local (of the enclosing function) or Upvalue (of the enclosing function) */
    int index;
};

/* the state of one function being compiled */
struct FuncState {
    Proto* proto;
    Table* constantIndex; /* constant value -> index in proto->constants */
    FuncState* parent;
    Lexer* lexer;
    lua_State* L;
    BlockScope* block;
    int pc;           /* next instruction */
    int lastTarget;   /* pc of the last jump target */
    int pendingJumps; /* jumps to pc, patched when the next instruction is emitted */
    int freeRegister; /* first free register */
    int constantCount;
    int protoCount;
    int localVarCount; /* entries used in proto->localVars */
    int activeCount;   /* active local variables */
    int upvalueCount;
    unsigned short activeVars[LuaLimit::MaxLocals]; /* index into proto->localVars */
    UpvalueDesc upvalues[LuaLimit::MaxUpvalues];
};

enum class BinaryOp : unsigned char {
    Add,
    Sub,
    Mul,
    Div,
    Pow,
    Concat,
    NotEqual,
    Equal,
    Less,
    LessEqual,
    Greater,
    GreaterEqual,
    And,
    Or,
    None
};
enum class UnaryOp : unsigned char { Minus, Not, None };

/* instructions */
int CodeInstruction(FuncState* fs, Instruction i, int line); /* an instruction made elsewhere, as is */
int CodeABC(FuncState* fs, OpCode op, int a, int b, int c);
int CodeABx(FuncState* fs, OpCode op, int a, int bx);
inline int CodeAsBx(FuncState* fs, OpCode op, int a, int sbx) {
    return CodeABx(fs, op, a, sbx + OpLayout::SignedBxBias);
}
/* give instruction pc-1 the line `line' (a statement's own line rather than its last token's) */
void CodeFixLine(FuncState* fs, int line);
inline Instruction& CodeAt(FuncState* fs, int pc) {
    return fs->proto->code[pc];
}
void CodeLoadNil(FuncState* fs, int from, int count);
/*
** The instructions that name a constant or a list index by Bx, in their long
** form (followed by an EXTRAARG) when Bx cannot hold it; the normal form
** otherwise, so that ordinary functions compile exactly as before.
*/
int CodeLoadConstant(FuncState* fs, int reg, int index);  /* R(reg) := K(index) */
int CodeGlobal(FuncState* fs, OpCode op, int reg, int index); /* GETGLOBAL or SETGLOBAL; pc of the first word */
/* store list items base+1 .. base+count from the registers above table; open: up to the top */
void CodeSetList(FuncState* fs, int table, int base, int count, bool open);
void CodeReturn(FuncState* fs, int first, int count);

/* jumps */
int CodeJump(FuncState* fs);
int CodeLabel(FuncState* fs); /* marks pc as a jump target and returns it */
void CodePatchList(FuncState* fs, int list, int target);
void CodePatchToHere(FuncState* fs, int list);
void CodeConcatJumps(FuncState* fs, int* list, int other);
/* the jumps waiting for the next instruction, which no longer wait */
int CodeTakePendingJumps(FuncState* fs);

/* registers */
void CodeCheckStack(FuncState* fs, int n);
void CodeReserveRegisters(FuncState* fs, int n);

/* constants */
int CodeStringConstant(FuncState* fs, StringObject* s);
int CodeNumberConstant(FuncState* fs, lua_Number n);

/* expressions */
void CodeSetReturns(FuncState* fs, ExpDesc* e, int resultCount); /* a call's result count */
void CodeDischargeVars(FuncState* fs, ExpDesc* e);
void CodeExpToNextRegister(FuncState* fs, ExpDesc* e);
int CodeExpToAnyRegister(FuncState* fs, ExpDesc* e);
void CodeExpToValue(FuncState* fs, ExpDesc* e);
int CodeExpToRK(FuncState* fs, ExpDesc* e);
void CodeStoreVar(FuncState* fs, ExpDesc* var, ExpDesc* value);
void CodeSelf(FuncState* fs, ExpDesc* e, ExpDesc* key);
void CodeIndexed(FuncState* fs, ExpDesc* table, ExpDesc* key);
void CodeGoIfTrue(FuncState* fs, ExpDesc* e);
void CodeGoIfFalse(FuncState* fs, ExpDesc* e);
void CodePrefix(FuncState* fs, UnaryOp op, ExpDesc* e);
void CodeInfix(FuncState* fs, BinaryOp op, ExpDesc* left);
void CodePosfix(FuncState* fs, BinaryOp op, ExpDesc* left, ExpDesc* right);

#endif
