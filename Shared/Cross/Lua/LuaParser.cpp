/*
** LuaParser.cpp: the recursive-descent parser of Lua 5.0, in one pass.
**
** Each grammar rule reads tokens from the lexer and drives the code
** generator directly; there is no syntax tree. Scoping (locals, blocks,
** upvalues) and the per-function limits live here, instruction selection
** and register bookkeeping in LuaCodeGen. Every recursive rule passes
** through a level guard counted in L->nativeCalls, so deeply nested input
** ends in "too many syntax levels" instead of exhausting the C stack.
** The collector is blocked for the whole compilation: prototypes, the
** constant tables and interned names are reachable only from here.
*/
#include "Lua/LuaParser.h"

#include <cstdio>

#include "Lua/LuaCall.h"
#include "Lua/LuaCodeGen.h"
#include "Lua/LuaFunction.h"
#include "Lua/LuaGC.h"
#include "Lua/LuaLexer.h"
#include "Lua/LuaMemory.h"
#include "Lua/LuaSpecialize.h"
#include "Lua/LuaState.h"
#include "Lua/LuaString.h"
#include "Lua/LuaTable.h"

namespace {

/* debug entries of local variables per function (the active ones are limited far lower) */
constexpr int kMaxLocalVarEntries = 0x7FFF;

struct Priority {
    lu_byte left;
    lu_byte right;
};
/* indexed by BinaryOp; a right priority below the left one makes the operator right associative */
constexpr Priority kPriority[] = {
    {6, 6},  {6, 6}, {7, 7}, {7, 7},                 /* + - * / */
    {10, 9}, {5, 4},                                 /* ^ .. */
    {3, 3},  {3, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}, /* ~= == < <= > >= */
    {2, 2},  {1, 1},                                 /* and or */
};
constexpr int kUnaryPriority = 8;

/* one more syntactic level for the lifetime of the guard */
class LevelGuard {
public:
    explicit LevelGuard(Lexer* lexer) : L(lexer->L) {
        if (++L->nativeCalls > LuaLimit::MaxParserLevel) {
            --L->nativeCalls;
            LexerSyntaxError(lexer, "too many syntax levels");
        }
    }
    ~LevelGuard() { --L->nativeCalls; }
    LevelGuard(const LevelGuard&) = delete;
    LevelGuard& operator=(const LevelGuard&) = delete;

private:
    lua_State* L;
};

/* ------------------------------------------------------------ token helpers */

void Next(Lexer* lexer) {
    LexerNext(lexer);
}
int Current(const Lexer* lexer) {
    return lexer->token.token;
}

bool TestNext(Lexer* lexer, int token) {
    if (Current(lexer) != token)
        return false;
    Next(lexer);
    return true;
}

[[noreturn]] void ErrorExpected(Lexer* lexer, int token) {
    char scratch[2];
    char message[64];
    std::snprintf(message, sizeof message, "`%s' expected", TokenToString(token, scratch));
    LexerSyntaxError(lexer, message);
}

void Check(Lexer* lexer, int token) {
    if (Current(lexer) != token)
        ErrorExpected(lexer, token);
}

void CheckNext(Lexer* lexer, int token) {
    Check(lexer, token);
    Next(lexer);
}

void CheckCondition(Lexer* lexer, bool condition, const char* message) {
    if (!condition)
        LexerSyntaxError(lexer, message);
}

/* the closing token of a construct opened by `opener' at `line' */
void CheckMatch(Lexer* lexer, int closer, int opener, int line) {
    if (TestNext(lexer, closer))
        return;
    if (line == lexer->lineNumber)
        ErrorExpected(lexer, closer);
    char scratchCloser[2], scratchOpener[2];
    char message[128];
    std::snprintf(message, sizeof message, "`%s' expected (to close `%s' at line %d)",
                  TokenToString(closer, scratchCloser), TokenToString(opener, scratchOpener), line);
    LexerSyntaxError(lexer, message);
}

StringObject* CheckName(Lexer* lexer) {
    CheckCondition(lexer, Current(lexer) == TokenName, "<name> expected");
    StringObject* name = lexer->token.string;
    Next(lexer);
    return name;
}

bool BlockFollows(int token) {
    switch (token) {
    case TokenElse:
    case TokenElseif:
    case TokenEnd:
    case TokenUntil:
    case TokenEndOfStream:
        return true;
    default:
        return false;
    }
}

void StringExpression(FuncState* fs, ExpDesc* e, StringObject* s) {
    ExpInit(e, ExpKind::Constant, CodeStringConstant(fs, s));
}

/* --------------------------------------------------------------- variables */

LocalVarInfo& ActiveLocal(FuncState* fs, int i) {
    return fs->proto->localVars[fs->activeVars[i]];
}

/* declare the n-th new local of a statement; it becomes visible with ActivateLocals */
void DeclareLocal(Lexer* lexer, StringObject* name, int n) {
    FuncState* fs = lexer->fs;
    LexerCheckLimit(lexer, fs->activeCount + n + 1, LuaLimit::MaxLocals, "local variables");
    Proto* p = fs->proto;
    int oldSize = p->sizeLocalVars;
    p->localVars = MemoryGrow(lexer->L, p->localVars, fs->localVarCount, &p->sizeLocalVars,
                              kMaxLocalVarEntries, "too many local variables");
    for (int i = oldSize; i < p->sizeLocalVars; ++i)
        p->localVars[i] = LocalVarInfo{nullptr, 0, 0};
    p->localVars[fs->localVarCount].name = name;
    fs->activeVars[fs->activeCount + n] = static_cast<unsigned short>(fs->localVarCount++);
}

void DeclareLocalNamed(Lexer* lexer, const char* name, int n) {
    DeclareLocal(lexer, StringNewCString(lexer->L, name), n);
}

void ActivateLocals(Lexer* lexer, int count) {
    FuncState* fs = lexer->fs;
    fs->activeCount += count;
    for (int i = fs->activeCount - count; i < fs->activeCount; ++i)
        ActiveLocal(fs, i).startPc = fs->pc;
}

void RemoveLocals(FuncState* fs, int toLevel) {
    while (fs->activeCount > toLevel)
        ActiveLocal(fs, --fs->activeCount).endPc = fs->pc;
}

int FindActiveLocal(FuncState* fs, StringObject* name) {
    for (int i = fs->activeCount - 1; i >= 0; --i)
        if (ActiveLocal(fs, i).name == name)
            return i;
    return -1;
}

/* a closure captured local `level': the block declaring it must close its upvalues */
void MarkCaptured(FuncState* fs, int level) {
    BlockScope* block = fs->block;
    while (block && block->activeAtEntry > level)
        block = block->previous;
    if (block)
        block->hasCapturedLocal = true;
}

int UpvalueIndex(FuncState* fs, StringObject* name, const ExpDesc* v) {
    for (int i = 0; i < fs->upvalueCount; ++i)
        if (fs->upvalues[i].kind == v->kind && fs->upvalues[i].index == v->info)
            return i;
    LexerCheckLimit(fs->lexer, fs->upvalueCount + 1, LuaLimit::MaxUpvalues, "upvalues");
    Proto* p = fs->proto;
    int oldSize = p->sizeUpvalueNames;
    p->upvalueNames = MemoryGrow(fs->L, p->upvalueNames, fs->upvalueCount, &p->sizeUpvalueNames,
                                 LuaLimit::MaxUpvalues, "too many upvalues");
    for (int i = oldSize; i < p->sizeUpvalueNames; ++i)
        p->upvalueNames[i] = nullptr;
    p->upvalueNames[fs->upvalueCount] = name;
    fs->upvalues[fs->upvalueCount] = UpvalueDesc{v->kind, v->info};
    return fs->upvalueCount++;
}

/* local of fs, upvalue through the enclosing functions, or global */
void ResolveName(FuncState* fs, StringObject* name, ExpDesc* var, bool innermost) {
    if (fs == nullptr) {
        ExpInit(var, ExpKind::Global, 0);
        return;
    }
    int local = FindActiveLocal(fs, name);
    if (local >= 0) {
        ExpInit(var, ExpKind::Local, local);
        if (!innermost)
            MarkCaptured(fs, local);
        return;
    }
    ResolveName(fs->parent, name, var, false);
    if (var->kind == ExpKind::Global) {
        if (innermost)
            var->info = CodeStringConstant(fs, name);
        return;
    }
    var->info = UpvalueIndex(fs, name, var);
    var->kind = ExpKind::Upvalue;
}

void SingleVariable(Lexer* lexer, ExpDesc* var) {
    ResolveName(lexer->fs, CheckName(lexer), var, true);
}

/* make nvars values from an expression list of nexps (last one in e) */
void AdjustAssign(Lexer* lexer, int nvars, int nexps, ExpDesc* e) {
    FuncState* fs = lexer->fs;
    int extra = nvars - nexps;
    if (e->kind == ExpKind::Call) {
        ++extra; /* the call itself provides the missing values */
        if (extra < 0)
            extra = 0;
        if (extra > 1)
            CodeReserveRegisters(fs, extra - 1);
        CodeSetReturns(fs, e, extra);
    } else {
        if (e->kind != ExpKind::Void)
            CodeExpToNextRegister(fs, e);
        if (extra > 0) {
            int first = fs->freeRegister;
            CodeReserveRegisters(fs, extra);
            CodeLoadNil(fs, first, extra);
        }
    }
}

/* ------------------------------------------------------------------ blocks */

void EnterBlock(FuncState* fs, BlockScope* block, bool isLoop) {
    block->previous = fs->block;
    block->breakList = NoJump;
    block->activeAtEntry = fs->activeCount;
    block->hasCapturedLocal = false;
    block->isLoop = isLoop;
    block->loopNeedsClose = false;
    fs->block = block;
}

void LeaveBlock(FuncState* fs) {
    BlockScope* block = fs->block;
    fs->block = block->previous;
    RemoveLocals(fs, block->activeAtEntry);
    if (block->hasCapturedLocal) {
        /* a break out of the enclosing loop skips this block's end: the loop's exit closes too */
        for (BlockScope* b = block; b; b = b->previous)
            if (b->isLoop) {
                b->loopNeedsClose = true;
                break;
            }
        if (!block->isLoop)
            CodeABC(fs, OP_CLOSE, block->activeAtEntry, 0, 0);
    }
    fs->freeRegister = fs->activeCount;
    if (block->isLoop) {
        CodePatchToHere(fs, block->breakList);
        if (block->loopNeedsClose)
            CodeABC(fs, OP_CLOSE, block->activeAtEntry, 0, 0);
    }
}

/* --------------------------------------------------------------- functions */

void OpenFunction(Lexer* lexer, FuncState* fs) {
    lua_State* L = lexer->L;
    Proto* p = ProtoNew(L);
    fs->proto = p;
    fs->parent = lexer->fs;
    fs->lexer = lexer;
    fs->L = L;
    fs->block = nullptr;
    fs->pc = 0;
    fs->lastTarget = 0;
    fs->pendingJumps = NoJump;
    fs->freeRegister = 0;
    fs->constantCount = 0;
    fs->protoCount = 0;
    fs->localVarCount = 0;
    fs->activeCount = 0;
    fs->upvalueCount = 0;
    fs->constantIndex = TableNew(L, 0, 0);
    p->source = lexer->source;
    p->maxStackSize = 2; /* registers 0 and 1 always exist */
    lexer->fs = fs;
}

template <typename T> T* ShrinkArray(lua_State* L, T* block, int* size, int used) {
    T* result = MemoryResizeArray(L, block, static_cast<std::size_t>(*size), static_cast<std::size_t>(used));
    *size = used;
    return result;
}

void CloseFunction(Lexer* lexer) {
    lua_State* L = lexer->L;
    FuncState* fs = lexer->fs;
    Proto* p = fs->proto;
    RemoveLocals(fs, 0);
    CodeReturn(fs, 0, 0); /* the final return */
    p->code = ShrinkArray(L, p->code, &p->sizeCode, fs->pc);
    p->lineInfo = ShrinkArray(L, p->lineInfo, &p->sizeLineInfo, fs->pc);
    p->constants = ShrinkArray(L, p->constants, &p->sizeConstants, fs->constantCount);
    p->protos = ShrinkArray(L, p->protos, &p->sizeProtos, fs->protoCount);
    p->localVars = ShrinkArray(L, p->localVars, &p->sizeLocalVars, fs->localVarCount);
    p->upvalueNames = ShrinkArray(L, p->upvalueNames, &p->sizeUpvalueNames, fs->upvalueCount);
    p->nups = static_cast<lu_byte>(fs->upvalueCount);
    SpecializeCode(p); /* the code is final */
    lexer->fs = fs->parent;
}

/* the closure of a just-compiled function, and how it finds its upvalues */
void PushClosure(Lexer* lexer, FuncState* child, ExpDesc* e) {
    FuncState* fs = lexer->fs;
    Proto* p = fs->proto;
    if (fs->protoCount >= OpLayout::MaxBx)
        LexerSyntaxError(lexer, "constant table overflow");
    int oldSize = p->sizeProtos;
    p->protos = MemoryGrow(lexer->L, p->protos, fs->protoCount, &p->sizeProtos, OpLayout::MaxBx,
                           "constant table overflow");
    for (int i = oldSize; i < p->sizeProtos; ++i)
        p->protos[i] = nullptr;
    p->protos[fs->protoCount++] = child->proto;
    ExpInit(e, ExpKind::Relocatable, CodeABx(fs, OP_CLOSURE, 0, fs->protoCount - 1));
    for (int i = 0; i < child->upvalueCount; ++i) {
        const UpvalueDesc& up = child->upvalues[i];
        CodeABC(fs, up.kind == ExpKind::Local ? OP_MOVE : OP_GETUPVAL, 0, up.index, 0);
    }
}

void StatementList(Lexer* lexer);
void Expression(Lexer* lexer, ExpDesc* e);

void ParameterList(Lexer* lexer) {
    FuncState* fs = lexer->fs;
    int count = 0;
    bool vararg = false;
    if (Current(lexer) != ')') {
        do {
            switch (Current(lexer)) {
            case TokenDots:
                vararg = true;
                Next(lexer);
                break;
            case TokenName:
                DeclareLocal(lexer, CheckName(lexer), count++);
                break;
            default:
                LexerSyntaxError(lexer, "<name> or `...' expected");
            }
        } while (!vararg && TestNext(lexer, ','));
    }
    ActivateLocals(lexer, count);
    LexerCheckLimit(lexer, fs->activeCount, LuaLimit::MaxParams, "parameters");
    fs->proto->numParams = static_cast<lu_byte>(fs->activeCount);
    fs->proto->isVararg = vararg;
    if (vararg) { /* the call machinery stores the extra arguments in this local table */
        DeclareLocalNamed(lexer, "arg", 0);
        ActivateLocals(lexer, 1);
    }
    CodeReserveRegisters(fs, fs->activeCount);
}

/* the level of a nested function is counted by the statement or expression around it */
void FunctionBody(Lexer* lexer, ExpDesc* e, bool needSelf, int line) {
    FuncState child;
    OpenFunction(lexer, &child);
    child.proto->lineDefined = line;
    CheckNext(lexer, '(');
    if (needSelf) {
        DeclareLocalNamed(lexer, "self", 0);
        ActivateLocals(lexer, 1);
    }
    ParameterList(lexer);
    CheckNext(lexer, ')');
    StatementList(lexer);
    CheckMatch(lexer, TokenEnd, TokenFunction, line);
    CloseFunction(lexer);
    PushClosure(lexer, &child, e);
}

/* ------------------------------------------------------------- expressions */

int ExpressionList(Lexer* lexer, ExpDesc* e) {
    int count = 1;
    Expression(lexer, e);
    while (TestNext(lexer, ',')) {
        CodeExpToNextRegister(lexer->fs, e);
        Expression(lexer, e);
        ++count;
    }
    return count;
}

void Constructor(Lexer* lexer, ExpDesc* table);

void FunctionArguments(Lexer* lexer, ExpDesc* f) {
    FuncState* fs = lexer->fs;
    ExpDesc args;
    int line = lexer->lineNumber;
    switch (Current(lexer)) {
    case '(':
        if (line != lexer->lastLine)
            LexerSyntaxError(lexer, "ambiguous syntax (function call x new statement)");
        Next(lexer);
        if (Current(lexer) == ')') {
            ExpInit(&args, ExpKind::Void, 0);
        } else {
            ExpressionList(lexer, &args);
            CodeSetReturns(fs, &args, LUA_MULTRET);
        }
        CheckMatch(lexer, ')', '(', line);
        break;
    case '{':
        Constructor(lexer, &args);
        break;
    case TokenString:
        StringExpression(fs, &args, lexer->token.string);
        Next(lexer);
        break;
    default:
        LexerSyntaxError(lexer, "function arguments expected");
    }
    int base = f->info; /* the function's register; the arguments follow it */
    int argumentCount;
    if (args.kind == ExpKind::Call) {
        argumentCount = LUA_MULTRET;
    } else {
        if (args.kind != ExpKind::Void)
            CodeExpToNextRegister(fs, &args);
        argumentCount = fs->freeRegister - (base + 1);
    }
    ExpInit(f, ExpKind::Call, CodeABC(fs, OP_CALL, base, argumentCount + 1, 2));
    CodeFixLine(fs, line);
    fs->freeRegister = base + 1; /* the call leaves one result unless told otherwise */
}

void FieldSelector(Lexer* lexer, ExpDesc* v) {
    FuncState* fs = lexer->fs;
    CodeExpToAnyRegister(fs, v);
    Next(lexer); /* '.' or ':' */
    ExpDesc key;
    StringExpression(fs, &key, CheckName(lexer));
    CodeIndexed(fs, v, &key);
}

void IndexKey(Lexer* lexer, ExpDesc* key) {
    Next(lexer); /* '[' */
    Expression(lexer, key);
    CodeExpToValue(lexer->fs, key);
    CheckNext(lexer, ']');
}

void PrefixExpression(Lexer* lexer, ExpDesc* v) {
    switch (Current(lexer)) {
    case '(': {
        int line = lexer->lineNumber;
        Next(lexer);
        Expression(lexer, v);
        CheckMatch(lexer, ')', '(', line);
        CodeDischargeVars(lexer->fs, v); /* a parenthesised call gives one value, and is no variable */
        return;
    }
    case TokenName:
        SingleVariable(lexer, v);
        return;
    default:
        LexerSyntaxError(lexer, "unexpected symbol");
    }
}

/* prefix { `.' NAME | `[' exp `]' | `:' NAME args | args } */
void PrimaryExpression(Lexer* lexer, ExpDesc* v) {
    FuncState* fs = lexer->fs;
    PrefixExpression(lexer, v);
    for (;;) {
        switch (Current(lexer)) {
        case '.':
            FieldSelector(lexer, v);
            break;
        case '[': {
            ExpDesc key;
            CodeExpToAnyRegister(fs, v);
            IndexKey(lexer, &key);
            CodeIndexed(fs, v, &key);
            break;
        }
        case ':': {
            ExpDesc key;
            Next(lexer);
            StringExpression(fs, &key, CheckName(lexer));
            CodeSelf(fs, v, &key);
            FunctionArguments(lexer, v);
            break;
        }
        case '(':
        case TokenString:
        case '{':
            CodeExpToNextRegister(fs, v);
            FunctionArguments(lexer, v);
            break;
        default:
            return;
        }
    }
}

void SimpleExpression(Lexer* lexer, ExpDesc* v) {
    switch (Current(lexer)) {
    case TokenNumber:
        ExpInit(v, ExpKind::Number, 0);
        v->number = lexer->token.number;
        break;
    case TokenString:
        StringExpression(lexer->fs, v, lexer->token.string);
        break;
    case TokenNil:
        ExpInit(v, ExpKind::Nil, 0);
        break;
    case TokenTrue:
        ExpInit(v, ExpKind::True, 0);
        break;
    case TokenFalse:
        ExpInit(v, ExpKind::False, 0);
        break;
    case '{':
        Constructor(lexer, v);
        return;
    case TokenFunction:
        Next(lexer);
        FunctionBody(lexer, v, false, lexer->lineNumber);
        return;
    default:
        PrimaryExpression(lexer, v);
        return;
    }
    Next(lexer);
}

UnaryOp UnaryOperator(int token) {
    switch (token) {
    case TokenNot:
        return UnaryOp::Not;
    case '-':
        return UnaryOp::Minus;
    default:
        return UnaryOp::None;
    }
}

BinaryOp BinaryOperator(int token) {
    switch (token) {
    case '+':
        return BinaryOp::Add;
    case '-':
        return BinaryOp::Sub;
    case '*':
        return BinaryOp::Mul;
    case '/':
        return BinaryOp::Div;
    case '^':
        return BinaryOp::Pow;
    case TokenConcat:
        return BinaryOp::Concat;
    case TokenNotEqual:
        return BinaryOp::NotEqual;
    case TokenEqual:
        return BinaryOp::Equal;
    case '<':
        return BinaryOp::Less;
    case TokenLessEqual:
        return BinaryOp::LessEqual;
    case '>':
        return BinaryOp::Greater;
    case TokenGreaterEqual:
        return BinaryOp::GreaterEqual;
    case TokenAnd:
        return BinaryOp::And;
    case TokenOr:
        return BinaryOp::Or;
    default:
        return BinaryOp::None;
    }
}

/* operators binding tighter than `limit'; returns the first operator left unread */
BinaryOp SubExpression(Lexer* lexer, ExpDesc* v, int limit) {
    LevelGuard level(lexer);
    FuncState* fs = lexer->fs;
    UnaryOp unary = UnaryOperator(Current(lexer));
    if (unary != UnaryOp::None) {
        Next(lexer);
        SubExpression(lexer, v, kUnaryPriority);
        CodePrefix(fs, unary, v);
    } else {
        SimpleExpression(lexer, v);
    }
    BinaryOp op = BinaryOperator(Current(lexer));
    while (op != BinaryOp::None && kPriority[static_cast<int>(op)].left > limit) {
        ExpDesc right;
        Next(lexer);
        CodeInfix(fs, op, v);
        BinaryOp nextOp = SubExpression(lexer, &right, kPriority[static_cast<int>(op)].right);
        CodePosfix(fs, op, v, &right);
        op = nextOp;
    }
    return op;
}

void Expression(Lexer* lexer, ExpDesc* e) {
    SubExpression(lexer, e, 0);
}

/* ------------------------------------------------------- table constructor */

struct ConstructorState {
    ExpDesc* table;  /* the table's register */
    ExpDesc pending; /* last list item read, not yet in its register */
    int listItems;   /* positional items so far */
    int hashItems;   /* keyed items */
    int toStore;     /* positional items waiting for a SETLIST */
};

void FlushListItems(FuncState* fs, ConstructorState* cc, OpCode op) {
    CodeSetList(fs, cc->table->info, cc->listItems - cc->toStore, cc->toStore, op == OP_SETLISTO);
    cc->toStore = 0;
    fs->freeRegister = cc->table->info + 1;
}

void CloseListItem(FuncState* fs, ConstructorState* cc) {
    if (cc->pending.kind == ExpKind::Void)
        return;
    CodeExpToNextRegister(fs, &cc->pending);
    ExpInit(&cc->pending, ExpKind::Void, 0);
    if (cc->toStore == LuaLimit::FieldsPerFlush)
        FlushListItems(fs, cc, OP_SETLIST);
}

void LastListItem(FuncState* fs, ConstructorState* cc) {
    if (cc->toStore == 0)
        return;
    if (cc->pending.kind == ExpKind::Call) {
        CodeSetReturns(fs, &cc->pending, LUA_MULTRET);
        FlushListItems(fs, cc, OP_SETLISTO);
    } else {
        if (cc->pending.kind != ExpKind::Void)
            CodeExpToNextRegister(fs, &cc->pending);
        FlushListItems(fs, cc, OP_SETLIST);
    }
}

void ListItem(Lexer* lexer, ConstructorState* cc) {
    Expression(lexer, &cc->pending);
    LexerCheckLimit(lexer, cc->listItems + 1, LuaLimit::MaxListItems, "items in a constructor");
    ++cc->listItems;
    ++cc->toStore;
}

void RecordItem(Lexer* lexer, ConstructorState* cc) {
    FuncState* fs = lexer->fs;
    int firstFree = fs->freeRegister;
    ExpDesc key, value;
    if (Current(lexer) == TokenName) {
        StringExpression(fs, &key, CheckName(lexer));
    } else {
        IndexKey(lexer, &key);
    }
    if (cc->hashItems < 0x7FFFFFFF)
        ++cc->hashItems;
    CheckNext(lexer, '=');
    int keyOperand = CodeExpToRK(fs, &key);
    Expression(lexer, &value);
    CodeABC(fs, OP_SETTABLE, cc->table->info, keyOperand, CodeExpToRK(fs, &value));
    fs->freeRegister = firstFree;
}

/* counted as a level by the expression it belongs to */
void Constructor(Lexer* lexer, ExpDesc* table) {
    FuncState* fs = lexer->fs;
    int line = lexer->lineNumber;
    int pc = CodeABC(fs, OP_NEWTABLE, 0, 0, 0);
    ConstructorState cc;
    cc.table = table;
    cc.listItems = cc.hashItems = cc.toStore = 0;
    ExpInit(&cc.pending, ExpKind::Void, 0);
    ExpInit(table, ExpKind::Relocatable, pc);
    CodeExpToNextRegister(fs, table);
    CheckNext(lexer, '{');
    do {
        TestNext(lexer, ';'); /* an extra `;' is accepted, as older versions allowed */
        if (Current(lexer) == '}')
            break;
        CloseListItem(fs, &cc);
        switch (Current(lexer)) {
        case TokenName:
            LexerLookahead(lexer);
            if (lexer->ahead.token != '=')
                ListItem(lexer, &cc);
            else
                RecordItem(lexer, &cc);
            break;
        case '[':
            RecordItem(lexer, &cc);
            break;
        default:
            ListItem(lexer, &cc);
            break;
        }
    } while (TestNext(lexer, ',') || TestNext(lexer, ';'));
    CheckMatch(lexer, '}', '{', line);
    LastListItem(fs, &cc);
    SetArgB(CodeAt(fs, pc), encodeFloatingByte(static_cast<unsigned>(cc.listItems)));
    SetArgC(CodeAt(fs, pc), encodeFloatingByte(static_cast<unsigned>(cc.hashItems)));
}

/* -------------------------------------------------------------- statements */

bool IsAssignable(const ExpDesc* e) {
    return e->kind == ExpKind::Local || e->kind == ExpKind::Upvalue || e->kind == ExpKind::Global ||
           e->kind == ExpKind::Indexed;
}

/*
** The targets of one assignment, held in memory of the interpreter's
** allocator (not on the C stack, so that a long list cannot exhaust it).
*/
class AssignmentTargets {
public:
    explicit AssignmentTargets(lua_State* L) : L(L) {}
    ~AssignmentTargets() {
        if (items != inlineItems)
            MemoryFreeArray(L, items, static_cast<std::size_t>(capacity));
    }
    AssignmentTargets(const AssignmentTargets&) = delete;
    AssignmentTargets& operator=(const AssignmentTargets&) = delete;

    void Push(const ExpDesc& e) {
        if (count == capacity) {
            int newCapacity = capacity * 2;
            ExpDesc* grown = MemoryNewArray<ExpDesc>(L, static_cast<std::size_t>(newCapacity));
            for (int i = 0; i < count; ++i)
                grown[i] = items[i];
            if (items != inlineItems)
                MemoryFreeArray(L, items, static_cast<std::size_t>(capacity));
            items = grown;
            capacity = newCapacity;
        }
        items[count++] = e;
    }
    int Count() const { return count; }
    ExpDesc& operator[](int i) { return items[i]; }

private:
    lua_State* L;
    ExpDesc inlineItems[8];
    ExpDesc* items = inlineItems;
    int count = 0;
    int capacity = 8;
};

/*
** A local about to be assigned is also the table or key of an earlier
** indexed target: that target must use a copy taken before any store.
*/
void ResolveConflicts(FuncState* fs, AssignmentTargets& targets, const ExpDesc* local) {
    int copy = fs->freeRegister;
    bool conflict = false;
    for (int i = 0; i < targets.Count(); ++i) {
        ExpDesc& t = targets[i];
        if (t.kind != ExpKind::Indexed)
            continue;
        if (t.info == local->info) {
            t.info = copy;
            conflict = true;
        }
        if (t.aux == local->info) {
            t.aux = copy;
            conflict = true;
        }
    }
    if (conflict) {
        CodeABC(fs, OP_MOVE, copy, local->info, 0);
        CodeReserveRegisters(fs, 1);
    }
}

void Assignment(Lexer* lexer, ExpDesc* first) {
    FuncState* fs = lexer->fs;
    CheckCondition(lexer, IsAssignable(first), "syntax error");
    AssignmentTargets targets(lexer->L);
    targets.Push(*first);
    while (TestNext(lexer, ',')) {
        ExpDesc target;
        PrimaryExpression(lexer, &target);
        CheckCondition(lexer, IsAssignable(&target), "syntax error");
        /* every target but the last needs a register for its value: more cannot compile */
        if (targets.Count() >= LuaLimit::MaxRegisters)
            LexerSyntaxError(lexer, "function or expression too complex");
        if (target.kind == ExpKind::Local)
            ResolveConflicts(fs, targets, &target);
        targets.Push(target);
    }
    CheckNext(lexer, '=');
    ExpDesc e;
    int nvars = targets.Count();
    int nexps = ExpressionList(lexer, &e);
    int last = nvars - 1;
    if (nexps == nvars) {
        CodeSetReturns(fs, &e, 1);
        CodeStoreVar(fs, &targets[last], &e);
        --last;
    } else {
        AdjustAssign(lexer, nvars, nexps, &e);
        if (nexps > nvars)
            fs->freeRegister -= nexps - nvars; /* drop the extra values */
    }
    /* the values sit in consecutive registers; store them from the last one down */
    for (int i = last; i >= 0; --i) {
        ExpDesc value;
        ExpInit(&value, ExpKind::NonRelocatable, fs->freeRegister - 1);
        CodeStoreVar(fs, &targets[i], &value);
    }
}

void ExpressionStatement(Lexer* lexer) {
    FuncState* fs = lexer->fs;
    ExpDesc v;
    PrimaryExpression(lexer, &v);
    if (v.kind == ExpKind::Call)
        SetArgC(CodeAt(fs, v.info), 1); /* a call statement keeps no results */
    else
        Assignment(lexer, &v);
}

void Block(Lexer* lexer) {
    FuncState* fs = lexer->fs;
    BlockScope block;
    EnterBlock(fs, &block, false);
    StatementList(lexer);
    LeaveBlock(fs);
}

/* the jumps taken when the condition is false */
int Condition(Lexer* lexer) {
    ExpDesc v;
    Expression(lexer, &v);
    if (v.kind == ExpKind::Nil)
        v.kind = ExpKind::False; /* both are just "false" here */
    CodeGoIfTrue(lexer->fs, &v);
    return v.falseList;
}

int TestThenBlock(Lexer* lexer) {
    Next(lexer); /* `if' or `elseif' */
    int falseJumps = Condition(lexer);
    CheckNext(lexer, TokenThen);
    Block(lexer);
    return falseJumps;
}

void IfStatement(Lexer* lexer, int line) {
    FuncState* fs = lexer->fs;
    int exits = NoJump;
    int falseJumps = TestThenBlock(lexer);
    while (Current(lexer) == TokenElseif) {
        CodeConcatJumps(fs, &exits, CodeJump(fs));
        CodePatchToHere(fs, falseJumps);
        falseJumps = TestThenBlock(lexer);
    }
    if (Current(lexer) == TokenElse) {
        CodeConcatJumps(fs, &exits, CodeJump(fs));
        CodePatchToHere(fs, falseJumps);
        Next(lexer);
        Block(lexer);
    } else {
        CodeConcatJumps(fs, &exits, falseJumps);
    }
    CodePatchToHere(fs, exits);
    CheckMatch(lexer, TokenEnd, TokenIf, line);
}

/* longest condition moved behind the body of a while loop; longer ones stay in front */
constexpr int kMaxMovedCondition = 64;

/*
** while cond do body end. A short condition is compiled once, taken out of
** the code and emitted again after the body, so that each pass costs one
** test instead of a test and a jump back:
**     JMP cond; body: ...; cond: <jumps to body when true>; exit:
** The condition's jumps are relative and its two lists are still
** unpatched (all their jumps lie inside it), so moving its instructions
** only shifts the heads of the lists.
*/
void WhileStatement(Lexer* lexer, int line) {
    FuncState* fs = lexer->fs;
    Next(lexer);
    int entry = CodeJump(fs);
    int conditionStart = CodeLabel(fs);
    ExpDesc v;
    Expression(lexer, &v);
    if (v.kind == ExpKind::Number || v.kind == ExpKind::Constant)
        v.kind = ExpKind::True;
    CodeGoIfFalse(fs, &v);                                       /* trueList now jumps back into the body */
    CodeConcatJumps(fs, &v.falseList, CodeTakePendingJumps(fs)); /* falling out of it leaves the loop */
    int conditionSize = fs->pc - conditionStart;
    bool moved = conditionSize <= kMaxMovedCondition;
    Instruction savedCode[kMaxMovedCondition];
    int savedLines[kMaxMovedCondition];
    if (moved) {
        for (int i = 0; i < conditionSize; ++i) {
            savedCode[i] = CodeAt(fs, conditionStart + i);
            savedLines[i] = fs->proto->lineInfo[conditionStart + i];
        }
        fs->pc = conditionStart;
    } else {
        CodeConcatJumps(fs, &v.falseList, CodeJump(fs)); /* stays in front: false skips the body */
    }
    int bodyStart = CodeLabel(fs);
    BlockScope loop;
    EnterBlock(fs, &loop, true);
    CheckNext(lexer, TokenDo);
    Block(lexer);
    if (moved) {
        CodePatchToHere(fs, entry);
        int shift = fs->pc - conditionStart;
        for (int i = 0; i < conditionSize; ++i)
            CodeInstruction(fs, savedCode[i], savedLines[i]);
        if (v.trueList != NoJump)
            v.trueList += shift;
        if (v.falseList != NoJump)
            v.falseList += shift;
    } else {
        CodePatchList(fs, CodeJump(fs), conditionStart);
        CodePatchList(fs, entry, conditionStart);
    }
    CodePatchList(fs, v.trueList, bodyStart);
    CheckMatch(lexer, TokenEnd, TokenWhile, line);
    LeaveBlock(fs);
    CodePatchToHere(fs, v.falseList);
}

/* the body's locals are out of scope in the condition */
void RepeatStatement(Lexer* lexer, int line) {
    FuncState* fs = lexer->fs;
    int start = CodeLabel(fs);
    BlockScope loop;
    EnterBlock(fs, &loop, true);
    Next(lexer);
    Block(lexer);
    CheckMatch(lexer, TokenUntil, TokenRepeat, line);
    CodePatchList(fs, Condition(lexer), start);
    LeaveBlock(fs);
}

/* one expression into the next register */
void ForExpression(Lexer* lexer) {
    ExpDesc e;
    Expression(lexer, &e);
    CodeExpToNextRegister(lexer->fs, &e);
}

/*
** The loop variables belong to the loop block, not to the body: closures
** made in the body share them, and they are closed when the loop ends.
*/
void ForBody(Lexer* lexer, int base, int line, int variableCount, bool numeric) {
    FuncState* fs = lexer->fs;
    int prepare = CodeAsBx(fs, numeric ? OP_FORPREP : OP_TFORPREP, base, NoJump);
    ActivateLocals(lexer, variableCount);
    CheckNext(lexer, TokenDo);
    int bodyStart = CodeLabel(fs);
    Block(lexer);
    CodePatchToHere(fs, prepare);
    int loopEnd = numeric ? CodeAsBx(fs, OP_FORLOOP, base, NoJump)
                          : CodeABC(fs, OP_TFORLOOP, base, 0, variableCount - 2);
    CodeFixLine(fs, line);
    CodePatchList(fs, numeric ? loopEnd : CodeJump(fs), bodyStart);
}

void NumericFor(Lexer* lexer, StringObject* name, int line) {
    FuncState* fs = lexer->fs;
    int base = fs->freeRegister;
    DeclareLocal(lexer, name, 0);
    DeclareLocalNamed(lexer, "(for limit)", 1);
    DeclareLocalNamed(lexer, "(for step)", 2);
    CheckNext(lexer, '=');
    ForExpression(lexer);
    CheckNext(lexer, ',');
    ForExpression(lexer);
    if (TestNext(lexer, ',')) {
        ForExpression(lexer);
    } else {
        CodeLoadConstant(fs, fs->freeRegister, CodeNumberConstant(fs, 1));
        CodeReserveRegisters(fs, 1);
    }
    ForBody(lexer, base, line, 3, true);
}

void GenericFor(Lexer* lexer, StringObject* firstName) {
    FuncState* fs = lexer->fs;
    int base = fs->freeRegister;
    int count = 0;
    DeclareLocalNamed(lexer, "(for generator)", count++);
    DeclareLocalNamed(lexer, "(for state)", count++);
    DeclareLocal(lexer, firstName, count++);
    while (TestNext(lexer, ','))
        DeclareLocal(lexer, CheckName(lexer), count++);
    CheckNext(lexer, TokenIn);
    int line = lexer->lineNumber;
    ExpDesc e;
    AdjustAssign(lexer, count, ExpressionList(lexer, &e), &e);
    CodeCheckStack(fs, 3); /* room to call the generator above the variables */
    ForBody(lexer, base, line, count, false);
}

void ForStatement(Lexer* lexer, int line) {
    FuncState* fs = lexer->fs;
    BlockScope loop;
    EnterBlock(fs, &loop, true);
    Next(lexer);
    StringObject* name = CheckName(lexer);
    switch (Current(lexer)) {
    case '=':
        NumericFor(lexer, name, line);
        break;
    case ',':
    case TokenIn:
        GenericFor(lexer, name);
        break;
    default:
        LexerSyntaxError(lexer, "`=' or `in' expected");
    }
    CheckMatch(lexer, TokenEnd, TokenFor, line);
    LeaveBlock(fs);
}

/* NAME {`.' NAME} [`:' NAME]; true for a method */
bool FunctionName(Lexer* lexer, ExpDesc* v) {
    SingleVariable(lexer, v);
    while (Current(lexer) == '.')
        FieldSelector(lexer, v);
    if (Current(lexer) != ':')
        return false;
    FieldSelector(lexer, v);
    return true;
}

void FunctionStatement(Lexer* lexer, int line) {
    ExpDesc v, body;
    Next(lexer);
    bool method = FunctionName(lexer, &v);
    FunctionBody(lexer, &body, method, line);
    CodeStoreVar(lexer->fs, &v, &body);
    CodeFixLine(lexer->fs, line); /* the definition happens on the `function' line */
}

/* the new local exists (and has its register) before its body is compiled, for recursion */
void LocalFunction(Lexer* lexer) {
    FuncState* fs = lexer->fs;
    ExpDesc v, body;
    DeclareLocal(lexer, CheckName(lexer), 0);
    ExpInit(&v, ExpKind::Local, fs->freeRegister);
    CodeReserveRegisters(fs, 1);
    ActivateLocals(lexer, 1);
    FunctionBody(lexer, &body, false, lexer->lineNumber);
    CodeStoreVar(fs, &v, &body);
    ActiveLocal(fs, fs->activeCount - 1).startPc = fs->pc; /* debug information sees it from here */
}

void LocalStatement(Lexer* lexer) {
    int nvars = 0;
    do {
        DeclareLocal(lexer, CheckName(lexer), nvars++);
    } while (TestNext(lexer, ','));
    ExpDesc e;
    int nexps;
    if (TestNext(lexer, '=')) {
        nexps = ExpressionList(lexer, &e);
    } else {
        ExpInit(&e, ExpKind::Void, 0);
        nexps = 0;
    }
    AdjustAssign(lexer, nvars, nexps, &e);
    ActivateLocals(lexer, nvars);
}

void ReturnStatement(Lexer* lexer) {
    FuncState* fs = lexer->fs;
    ExpDesc e;
    int first, count;
    Next(lexer);
    if (BlockFollows(Current(lexer)) || Current(lexer) == ';') {
        first = count = 0;
    } else {
        count = ExpressionList(lexer, &e);
        if (e.kind == ExpKind::Call) {
            CodeSetReturns(fs, &e, LUA_MULTRET);
            if (count == 1) { /* return f(...): the callee takes over this frame */
                Instruction& call = CodeAt(fs, e.info);
                call = (call & ~0x3Fu) | static_cast<Instruction>(OP_TAILCALL);
            }
            first = fs->activeCount;
            count = LUA_MULTRET;
        } else if (count == 1) {
            first = CodeExpToAnyRegister(fs, &e);
        } else {
            CodeExpToNextRegister(fs, &e);
            first = fs->activeCount;
        }
    }
    CodeReturn(fs, first, count);
}

void BreakStatement(Lexer* lexer) {
    FuncState* fs = lexer->fs;
    Next(lexer);
    BlockScope* loop = fs->block;
    while (loop && !loop->isLoop)
        loop = loop->previous;
    CheckCondition(lexer, loop != nullptr, "no loop to break");
    /* upvalues of the loop are closed where the breaks land (see LeaveBlock) */
    CodeConcatJumps(fs, &loop->breakList, CodeJump(fs));
}

/* returns true for the statements that must end a block */
bool Statement(Lexer* lexer) {
    LevelGuard level(lexer);
    int line = lexer->lineNumber;
    switch (Current(lexer)) {
    case TokenIf:
        IfStatement(lexer, line);
        return false;
    case TokenWhile:
        WhileStatement(lexer, line);
        return false;
    case TokenDo:
        Next(lexer);
        Block(lexer);
        CheckMatch(lexer, TokenEnd, TokenDo, line);
        return false;
    case TokenFor:
        ForStatement(lexer, line);
        return false;
    case TokenRepeat:
        RepeatStatement(lexer, line);
        return false;
    case TokenFunction:
        FunctionStatement(lexer, line);
        return false;
    case TokenLocal:
        Next(lexer);
        if (TestNext(lexer, TokenFunction))
            LocalFunction(lexer);
        else
            LocalStatement(lexer);
        return false;
    case TokenReturn:
        ReturnStatement(lexer);
        return true;
    case TokenBreak:
        BreakStatement(lexer);
        return true;
    default:
        ExpressionStatement(lexer);
        return false;
    }
}

void StatementList(Lexer* lexer) {
    bool last = false;
    while (!last && !BlockFollows(Current(lexer))) {
        last = Statement(lexer);
        TestNext(lexer, ';');
        FuncState* fs = lexer->fs;
        fs->freeRegister = fs->activeCount; /* a statement leaves no temporaries */
    }
}

} // namespace

Proto* ParseChunk(lua_State* L, Zio* z, LexerBuffer* buffer) {
    GCBlockGuard noCollection(L);
    Lexer lexer;
    FuncState main;
    StringObject* source = StringNewCString(L, z->name ? z->name : "?");
    LexerSetInput(L, &lexer, z, buffer, source);
    OpenFunction(&lexer, &main);
    main.proto->isVararg = 1; /* a chunk takes any arguments (but declares no `arg') */
    Next(&lexer);
    StatementList(&lexer);
    CheckCondition(&lexer, Current(&lexer) == TokenEndOfStream, "<eof> expected");
    CloseFunction(&lexer);
    return main.proto;
}
