/*
** LuaDebug.cpp: run-time error messages and the debug interface.
**
** Messages name the variable involved when the bytecode shows where the
** faulting value came from: the last instruction before the current pc
** that wrote the register is found by reading the code forwards, and it is
** trusted only when no jump lands between it and the current pc (the value
** could otherwise come from another path, as in `(a and b or c)()').
**
** Also here: lua_getstack/lua_getinfo/lua_getlocal/lua_setlocal,
** lua_getupvalue/lua_setupvalue, the hook setters, and CheckCode, the
** verifier of precompiled prototypes. Hooks are dispatched by LuaCall.cpp
** and traced by the virtual machine.
*/
#include "Lua/LuaDebug.h"

#include <cstdint>
#include <cstring>

#include "Lua/LuaCall.h"
#include "Lua/LuaFunction.h"
#include "Lua/LuaOpcodes.h"
#include "Lua/LuaSpecialize.h"
#include "Lua/LuaString.h"
#include "Lua/LuaTable.h"
#include "Lua/LuaTagMethods.h"
#include "Lua/LuaVM.h"

namespace {

inline bool IsLuaFrame(lua_State* L, const CallFrame* ci) {
    return ci != L->baseCi && !(ci->flags & FrameNative);
}

inline const Proto* FrameProto(const CallFrame* ci) {
    return static_cast<const ScriptClosure*>(ClosureValue(FrameFunction(ci)))->p;
}

/* index of the instruction a Lua frame is running (or calling from); -1 before the first */
inline int CurrentPc(const CallFrame* ci) {
    return static_cast<int>(ci->savedPc - FrameProto(ci)->code) - 1;
}

/* the name of the RK operand used as a key: a string constant, otherwise "?" */
const char* KeyName(const Proto* p, int rk) {
    if (IsConstantOperand(rk)) {
        const TValue* key = &p->constants[ConstantIndexOf(rk)];
        if (IsString(key)) return StringText(key);
    }
    return "?";
}

/*
** The last instruction before lastPc that wrote `reg', or -1 when there is
** none or when it sits before the target of a forward jump that does not
** pass lastPc (the value may then come from either path).
*/
int FindSetRegister(const Proto* p, int lastPc, int reg) {
    int setter = -1;
    int jumpTarget = 0; /* code before this index runs only conditionally */
    for (int pc = 0; pc < lastPc; ++pc) {
        Instruction i = GenericForm(p->code[pc]);
        int a = GetArgA(i);
        bool changes = false;
        int operandWords = 0; /* words after this one that belong to it */
        auto noteJump = [&](int destination) {
            if (pc < destination && destination <= lastPc && destination > jumpTarget) jumpTarget = destination;
        };
        switch (GetOpCode(i)) {
        case OP_LOADNIL:
            changes = a <= reg && reg <= GetArgB(i);
            break;
        case OP_LOADBOOL:
            changes = reg == a;
            if (GetArgC(i) != 0) noteJump(pc + 2);
            break;
        case OP_TFORLOOP:
            changes = reg >= a + 2;
            break;
        case OP_CALL:
        case OP_TAILCALL:
            changes = reg >= a;
            break;
        case OP_SELF:
            changes = reg == a || reg == a + 1;
            break;
        case OP_JMP:
            noteJump(pc + 1 + GetArgSBx(i));
            break;
        case OP_FORPREP:
            changes = reg == a;
            noteJump(pc + 1 + GetArgSBx(i));
            break;
        case OP_TFORPREP:
            changes = reg == a || reg == a + 1;
            noteJump(pc + 1 + GetArgSBx(i));
            break;
        case OP_FORLOOP:
            changes = reg == a;
            break;
        case OP_CLOSURE: {
            changes = reg == a;
            /* skip the capture pseudo-instructions: they write no register */
            int bx = GetArgBx(i);
            if (bx < p->sizeProtos) pc += p->protos[bx]->nups;
            break;
        }
        case OP_LOADKX:
        case OP_GETGLOBALX:
            changes = reg == a;
            operandWords = 1; /* its EXTRAARG */
            break;
        case OP_SETGLOBALX:
        case OP_SETLISTX:
            operandWords = 1;
            break;
        case OP_EXTRAARG:
        case OP_SETGLOBAL:
        case OP_SETUPVAL:
        case OP_SETTABLE:
        case OP_EQ:
        case OP_LT:
        case OP_LE:
        case OP_TEST:
        case OP_RETURN:
        case OP_SETLIST:
        case OP_SETLISTO:
        case OP_CLOSE:
            break;
        default: /* every other instruction writes R(A) */
            changes = reg == a;
            break;
        }
        if (changes) setter = pc < jumpTarget ? -1 : pc;
        pc += operandWords;
    }
    return setter;
}

/* kind ("global", "local", "field", "method") and name of register reg at lastPc, or nullptr */
const char* ObjectName(const Proto* p, int lastPc, int reg, const char** name) {
    *name = LocalName(p, reg + 1, lastPc);
    if (*name != nullptr) return "local";
    int pc = FindSetRegister(p, lastPc, reg);
    if (pc < 0) return nullptr;
    Instruction i = GenericForm(p->code[pc]);
    switch (GetOpCode(i)) {
    case OP_GETGLOBAL:
    case OP_GETGLOBALX: {
        int index = GetOpCode(i) == OP_GETGLOBAL ? GetArgBx(i) : GetArgAx(p->code[pc + 1]);
        const TValue* key = &p->constants[index];
        if (!IsString(key)) return nullptr;
        *name = StringText(key);
        return "global";
    }
    case OP_MOVE: {
        int from = GetArgB(i);
        if (from < GetArgA(i)) return ObjectName(p, pc, from, name); /* the name of the copied register */
        return nullptr;
    }
    case OP_GETTABLE:
        *name = KeyName(p, GetArgC(i));
        return "field";
    case OP_SELF:
        *name = KeyName(p, GetArgC(i));
        return "method";
    default:
        return nullptr;
    }
}

/* how the function of frame ci was named by the instruction that called it */
const char* FunctionName(lua_State* L, CallFrame* ci, const char** name) {
    if (ci == L->baseCi) return nullptr;
    if (IsLuaFrame(L, ci) && ci->tailcalls > 0) return nullptr; /* the caller is lost */
    CallFrame* caller = ci - 1;
    if (!IsLuaFrame(L, caller)) return nullptr;
    const Proto* p = FrameProto(caller);
    int pc = CurrentPc(caller);
    if (pc < 0 || pc >= p->sizeCode) return nullptr;
    Instruction i = p->code[pc];
    if (GetOpCode(i) != OP_CALL && GetOpCode(i) != OP_TAILCALL) return nullptr;
    return ObjectName(p, pc, GetArgA(i), name);
}

/* a global name under which the function f is stored, searching the hash part from its end */
const char* GlobalNameOf(lua_State* L, const TValue* f) {
    Table* globals = TableValue(Globals(L));
    for (int n = NodeCount(globals) - 1; n >= 0; --n) {
        const TableNode* node = &globals->node[n];
        if (IsString(&node->key) && RawEqualValues(&node->value, f)) return StringText(&node->key);
    }
    return nullptr;
}

bool InFrame(const CallFrame* ci, const TValue* o) {
    auto address = reinterpret_cast<std::uintptr_t>(o);
    return address >= reinterpret_cast<std::uintptr_t>(ci->base) &&
           address < reinterpret_cast<std::uintptr_t>(ci->top);
}

void AddPosition(lua_State* L, const char* message) {
    CallFrame* ci = L->ci;
    if (!IsLuaFrame(L, ci)) return;
    char chunk[LUA_IDSIZE];
    const StringObject* source = FrameProto(ci)->source;
    ChunkId(chunk, source != nullptr ? StringData(source) : "?", LUA_IDSIZE);
    PushFString(L, "%s:%d: %s", chunk, CurrentLine(L, ci), message);
}

void FunctionInfo(lua_Debug* ar, const TValue* f) {
    const Closure* cl = ClosureValue(f);
    if (cl->isNative) {
        ar->source = "=[C]";
        ar->linedefined = -1;
        ar->what = "C";
    } else {
        const Proto* p = static_cast<const ScriptClosure*>(cl)->p;
        ar->source = p->source != nullptr ? StringData(p->source) : "=?";
        ar->linedefined = p->lineDefined;
        ar->what = p->lineDefined == 0 ? "main" : "Lua";
    }
    ChunkId(ar->short_src, ar->source, LUA_IDSIZE);
}

void TailCallInfo(lua_Debug* ar) {
    ar->name = "";
    ar->namewhat = "";
    ar->what = "tail";
    ar->linedefined = -1;
    ar->currentline = -1;
    ar->source = "=(tail call)";
    ChunkId(ar->short_src, ar->source, LUA_IDSIZE);
    ar->nups = 0;
}

/* fill ar for function f (running in frame ci, or not running when ci is null); 0 for a bad option */
int CollectInfo(lua_State* L, const char* what, lua_Debug* ar, const TValue* f, CallFrame* ci) {
    int status = 1;
    for (; *what != '\0'; ++what) {
        switch (*what) {
        case 'S':
            FunctionInfo(ar, f);
            break;
        case 'l':
            ar->currentline = ci != nullptr ? CurrentLine(L, ci) : -1;
            break;
        case 'u':
            ar->nups = ClosureValue(f)->nupvalues;
            break;
        case 'n':
            ar->namewhat = ci != nullptr ? FunctionName(L, ci, &ar->name) : nullptr;
            if (ar->namewhat == nullptr) {
                ar->name = GlobalNameOf(L, f);
                ar->namewhat = ar->name != nullptr ? "global" : "";
            }
            break;
        case 'f':
            break; /* pushed by the caller */
        default:
            status = 0;
            break;
        }
    }
    return status;
}

void PushValue(lua_State* L, const TValue* v) {
    EnsureStack(L, 1);
    CopyValue(L->top, v);
    ++L->top;
}

/* the value at a stack index or pseudo-index of the C API (nil when there is none) */
const TValue* ValueAt(lua_State* L, int index) {
    if (index > 0) {
        StkId o = L->base + (index - 1);
        if (o < L->top) return o;
    } else if (index > LUA_REGISTRYINDEX) {
        if (-index <= L->top - L->base) return L->top + index;
    } else if (index == LUA_REGISTRYINDEX) {
        return Registry(L);
    } else if (index == LUA_GLOBALSINDEX) {
        return Globals(L);
    } else if (L->ci != L->baseCi && (L->ci->flags & FrameNative)) {
        NativeClosure* running = static_cast<NativeClosure*>(ClosureValue(FrameFunction(L->ci)));
        int up = LUA_GLOBALSINDEX - index;
        if (up >= 1 && up <= running->nupvalues) return &running->upvalue[up - 1];
    }
    return &kNilObject;
}

/* upvalue n of the function at fi: its slot and name ("" for C functions), or nullptr */
const char* UpvalueSlot(const TValue* fi, int n, TValue** slot) {
    if (!IsFunction(fi)) return nullptr;
    Closure* f = ClosureValue(fi);
    if (n < 1 || n > f->nupvalues) return nullptr;
    if (f->isNative) {
        *slot = &static_cast<NativeClosure*>(f)->upvalue[n - 1];
        return "";
    }
    ScriptClosure* script = static_cast<ScriptClosure*>(f);
    *slot = script->upvals[n - 1]->v;
    const Proto* p = script->p;
    if (n > p->sizeUpvalueNames || p->upvalueNames[n - 1] == nullptr) return "";
    return StringData(p->upvalueNames[n - 1]);
}

}  // namespace

int CurrentLine(lua_State* L, CallFrame* ci) {
    if (!IsLuaFrame(L, ci)) return -1;
    const Proto* p = FrameProto(ci);
    int pc = CurrentPc(ci);
    if (pc < 0 || pc >= p->sizeCode) return -1;
    /* a function without line information (a stripped chunk) is on line 0, as in Lua 5.0 */
    if (p->lineInfo == nullptr || pc >= p->sizeLineInfo) return 0;
    return p->lineInfo[pc];
}

[[noreturn]] void TypeError(lua_State* L, const TValue* o, const char* operation) {
    const char* name = nullptr;
    const char* kind = nullptr;
    CallFrame* ci = L->ci;
    if (IsLuaFrame(L, ci) && InFrame(ci, o)) {
        int pc = CurrentPc(ci);
        if (pc >= 0) kind = ObjectName(FrameProto(ci), pc, static_cast<int>(o - ci->base), &name);
    }
    const char* type = TypeName(o->tt);
    if (kind != nullptr) RunError(L, "attempt to %s %s `%s' (a %s value)", operation, kind, name, type);
    RunError(L, "attempt to %s a %s value", operation, type);
}

[[noreturn]] void ConcatError(lua_State* L, StkId p1, StkId p2) {
    if (IsString(p1) || IsNumber(p1)) p1 = p2; /* the first operand was fine */
    TypeError(L, p1, "concatenate");
}

[[noreturn]] void ArithError(lua_State* L, const TValue* p1, const TValue* p2) {
    TValue scratch;
    if (ToNumber(p1, &scratch) == nullptr) p2 = p1; /* the first operand is the wrong one */
    TypeError(L, p2, "perform arithmetic on");
}

[[noreturn]] void OrderError(lua_State* L, const TValue* p1, const TValue* p2) {
    const char* t1 = TypeName(p1->tt);
    const char* t2 = TypeName(p2->tt);
    if (std::strcmp(t1, t2) == 0) RunError(L, "attempt to compare two %s values", t1);
    RunError(L, "attempt to compare %s with %s", t1, t2);
}

[[noreturn]] void RunError(lua_State* L, const char* fmt, ...) {
    va_list argp;
    va_start(argp, fmt);
    const char* message = PushVFString(L, fmt, argp);
    va_end(argp);
    AddPosition(L, message);
    ErrorWithMessage(L);
}

[[noreturn]] void ErrorWithMessage(lua_State* L) {
    if (L->errorFunc != 0) {
        StkId handler = RestoreStack(L, L->errorFunc);
        if (!IsFunction(handler)) ThrowError(L, LUA_ERRERR);
        TValue function = *handler;
        EnsureStack(L, 1);
        /* handler(message), its result becoming the error value */
        CopyValue(L->top, L->top - 1);
        CopyValue(L->top - 1, &function);
        ++L->top;
        Call(L, L->top - 2, 1);
    }
    ThrowError(L, LUA_ERRRUN);
}

LUA_API int lua_getstack(lua_State* L, int level, lua_Debug* ar) {
    if (level < 0) return 0;
    CallFrame* ci = L->ci;
    for (; level > 0 && ci > L->baseCi; --ci) {
        --level;
        if (!(ci->flags & FrameNative)) level -= ci->tailcalls; /* calls lost by tail calls count as levels */
    }
    if (level > 0 || ci == L->baseCi) return 0;
    ar->i_ci = level < 0 ? 0 : static_cast<int>(ci - L->baseCi);
    return 1;
}

LUA_API int lua_getinfo(lua_State* L, const char* what, lua_Debug* ar) {
    int status;
    bool pushFunction = std::strchr(what, 'f') != nullptr;
    if (*what == '>') {
        TValue f = *(L->top - 1);
        if (!IsFunction(&f)) RunError(L, "value for `lua_getinfo' is not a function");
        --L->top;
        status = CollectInfo(L, what + 1, ar, &f, nullptr);
        if (pushFunction) PushValue(L, &f);
    } else if (ar->i_ci != 0) {
        CallFrame* ci = L->baseCi + ar->i_ci;
        TValue f = *FrameFunction(ci);
        status = CollectInfo(L, what, ar, &f, ci);
        if (pushFunction) PushValue(L, &f);
    } else {
        TailCallInfo(ar);
        status = 1;
        for (const char* option = what; *option != '\0'; ++option)
            if (std::strchr("Slunf", *option) == nullptr) status = 0;
        if (pushFunction) PushValue(L, &kNilObject);
    }
    return status;
}

LUA_API const char* lua_getlocal(lua_State* L, const lua_Debug* ar, int n) {
    if (ar->i_ci == 0) return nullptr;
    CallFrame* ci = L->baseCi + ar->i_ci;
    if (!IsLuaFrame(L, ci)) return nullptr;
    const char* name = LocalName(FrameProto(ci), n, CurrentPc(ci));
    if (name != nullptr) PushValue(L, ci->base + (n - 1));
    return name;
}

LUA_API const char* lua_setlocal(lua_State* L, const lua_Debug* ar, int n) {
    --L->top; /* the new value is popped in every case */
    if (ar->i_ci == 0) return nullptr;
    CallFrame* ci = L->baseCi + ar->i_ci;
    if (!IsLuaFrame(L, ci)) return nullptr;
    const char* name = LocalName(FrameProto(ci), n, CurrentPc(ci));
    if (name == nullptr || name[0] == '(') return nullptr; /* "(for ...)" locals belong to the loop */
    CopyValue(ci->base + (n - 1), L->top);
    return name;
}

LUA_API const char* lua_getupvalue(lua_State* L, int funcindex, int n) {
    TValue* slot = nullptr;
    const char* name = UpvalueSlot(ValueAt(L, funcindex), n, &slot);
    if (name != nullptr) PushValue(L, slot);
    return name;
}

LUA_API const char* lua_setupvalue(lua_State* L, int funcindex, int n) {
    TValue* slot = nullptr;
    const char* name = UpvalueSlot(ValueAt(L, funcindex), n, &slot);
    if (name != nullptr) {
        --L->top;
        CopyValue(slot, L->top);
    }
    return name;
}

LUA_API int lua_sethook(lua_State* L, lua_Hook func, int mask, int count) {
    if (func == nullptr || mask == 0) { /* turn hooks off */
        mask = 0;
        func = nullptr;
    }
    L->hook = func;
    L->baseHookCount = count;
    L->hookCount = count;
    /* the budget is not a debug hook: setting hooks does not switch it off */
    L->hookMask = static_cast<lu_byte>((mask & ~HookMaskBudget) | (L->hookMask & HookMaskBudget));
    L->hookInitialised = 0;
    return 1;
}

LUA_API lua_Hook lua_gethook(lua_State* L) { return L->hook; }

LUA_API int lua_gethookmask(lua_State* L) { return L->hookMask & ~HookMaskBudget; }

LUA_API int lua_gethookcount(lua_State* L) { return L->baseHookCount; }

/*
** The verifier. Every operand the virtual machine uses without a check
** must be in range: registers below maxStackSize, constants, upvalues and
** nested prototypes in their arrays, jumps inside the code, the JMP that
** tests and generic loops take, the captures that follow CLOSURE.
*/
namespace {

/* nesting of prototypes accepted (each level is one C call of the check) */
constexpr int MaxProtoDepth = LuaLimit::MaxParserLevel;

bool CheckProto(const Proto* p, int depth);

bool CheckConstants(const Proto* p) {
    if (p->sizeConstants < 0 || (p->sizeConstants > 0 && p->constants == nullptr)) return false;
    for (int n = 0; n < p->sizeConstants; ++n) {
        const TValue* k = &p->constants[n];
        switch (k->tt) {
        case LUA_TNIL:
        case LUA_TNUMBER:
            break;
        case LUA_TBOOLEAN:
            if (k->value.b != 0 && k->value.b != 1) return false;
            break;
        case LUA_TSTRING:
            if (k->value.gc == nullptr) return false;
            break;
        default:
            return false;
        }
    }
    return true;
}

bool CheckDebugInfo(const Proto* p) {
    if (p->sizeLineInfo != 0 && (p->sizeLineInfo != p->sizeCode || p->lineInfo == nullptr)) return false;
    if (p->sizeLocalVars < 0 || (p->sizeLocalVars > 0 && p->localVars == nullptr)) return false;
    for (int n = 0; n < p->sizeLocalVars; ++n) {
        const LocalVarInfo& var = p->localVars[n];
        if (var.name == nullptr || var.startPc < 0 || var.startPc > var.endPc || var.endPc > p->sizeCode)
            return false;
    }
    if (p->sizeUpvalueNames != 0 && p->sizeUpvalueNames != p->nups) return false;
    for (int n = 0; n < p->sizeUpvalueNames; ++n)
        if (p->upvalueNames == nullptr || p->upvalueNames[n] == nullptr) return false;
    return true;
}

bool CheckInstructions(const Proto* p) {
    const int registers = p->maxStackSize;
    const int size = p->sizeCode;
    auto isRegister = [registers](int r) { return r >= 0 && r < registers; };
    auto isRK = [&](int rk) {
        return IsConstantOperand(rk) ? ConstantIndexOf(rk) < p->sizeConstants : isRegister(rk);
    };
    auto isTarget = [size](int pc) { return pc >= 0 && pc < size; };
    auto followedByJump = [&](int pc) { return pc + 1 < size && GetOpCode(p->code[pc + 1]) == OP_JMP; };
    /* the wide operand of a long form, or -1 when no EXTRAARG follows */
    auto extraArgument = [&](int pc) {
        return pc + 1 < size && GetOpCode(p->code[pc + 1]) == OP_EXTRAARG ? GetArgAx(p->code[pc + 1]) : -1;
    };

    for (int pc = 0; pc < size; ++pc) {
        Instruction i = p->code[pc];
        /* the specialized forms are made in memory from verified code, never read */
        if (static_cast<int>(GetOpCode(i)) >= OP_FIRST_SPECIALIZED) return false;
        int a = GetArgA(i), b = GetArgB(i), c = GetArgC(i), bx = GetArgBx(i), sbx = GetArgSBx(i);
        OpCode op = GetOpCode(i);
        /* R(A) is a register for all but these */
        if (op != OP_JMP && op != OP_EQ && op != OP_LT && op != OP_LE && op != OP_EXTRAARG && !isRegister(a))
            return false;
        switch (op) {
        case OP_MOVE:
        case OP_UNM:
        case OP_NOT:
            if (!isRegister(b)) return false;
            break;
        case OP_LOADK:
            if (bx >= p->sizeConstants) return false;
            break;
        case OP_LOADBOOL:
            if (c != 0 && pc + 2 >= size) return false;
            break;
        case OP_LOADNIL:
            if (!isRegister(b)) return false;
            break;
        case OP_GETUPVAL:
        case OP_SETUPVAL:
            if (b >= p->nups) return false;
            break;
        case OP_GETGLOBAL:
        case OP_SETGLOBAL:
            if (bx >= p->sizeConstants || !IsString(&p->constants[bx])) return false;
            break;
        case OP_GETTABLE:
            if (!isRegister(b) || !isRK(c)) return false;
            break;
        case OP_SETTABLE:
        case OP_ADD:
        case OP_SUB:
        case OP_MUL:
        case OP_DIV:
        case OP_POW:
            if (!isRK(b) || !isRK(c)) return false;
            break;
        case OP_NEWTABLE:
            break;
        case OP_SELF:
            if (!isRegister(a + 1) || !isRegister(b) || !isRK(c)) return false;
            break;
        case OP_CONCAT:
            if (b >= c || !isRegister(c)) return false;
            break;
        case OP_JMP:
            if (!isTarget(pc + 1 + sbx)) return false;
            break;
        case OP_EQ:
        case OP_LT:
        case OP_LE:
            if (!isRK(b) || !isRK(c) || !followedByJump(pc) || pc + 2 >= size) return false;
            break;
        case OP_TEST:
            if (!followedByJump(pc) || pc + 2 >= size) return false;
            break;
        case OP_TESTSET:
            if (!isRegister(b) || !followedByJump(pc) || pc + 2 >= size) return false;
            break;
        case OP_CALL:
        case OP_TAILCALL:
            if (b > 0 && a + b > registers) return false;
            if (c > 0 && a + c - 1 > registers) return false;
            break;
        case OP_RETURN:
            if (b > 0 && a + b - 1 > registers) return false;
            break;
        case OP_FORPREP:
        case OP_FORLOOP:
            if (!isRegister(a + 2) || !isTarget(pc + 1 + sbx)) return false;
            break;
        case OP_TFORPREP:
            if (!isRegister(a + 1) || !isTarget(pc + 1 + sbx)) return false;
            break;
        case OP_TFORLOOP:
            if (c < 1 || !isRegister(a + 1 + c) || !followedByJump(pc) || pc + 2 >= size) return false;
            break;
        case OP_SETLIST:
            if (!isRegister(a + bx % LuaLimit::FieldsPerFlush + 1)) return false;
            break;
        case OP_SETLISTO:
        case OP_CLOSE:
            break;
        case OP_LOADKX: {
            int index = extraArgument(pc);
            if (index < 0 || index >= p->sizeConstants) return false;
            break;
        }
        case OP_GETGLOBALX:
        case OP_SETGLOBALX: {
            int index = extraArgument(pc);
            if (index < 0 || index >= p->sizeConstants || !IsString(&p->constants[index])) return false;
            break;
        }
        case OP_SETLISTX:
            if (extraArgument(pc) < 0 || (b > 0 && !isRegister(a + b))) return false;
            break;
        case OP_EXTRAARG:
            break;
        case OP_CLOSURE: {
            if (bx >= p->sizeProtos) return false;
            int nups = p->protos[bx]->nups;
            if (pc + nups >= size) return false;
            /* the captures are checked as the plain MOVE/GETUPVAL they are, so a jump onto one is harmless */
            for (int j = 1; j <= nups; ++j) {
                OpCode capture = GetOpCode(p->code[pc + j]);
                if (capture != OP_MOVE && capture != OP_GETUPVAL) return false;
            }
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

bool CheckProto(const Proto* p, int depth) {
    if (p == nullptr || depth > MaxProtoDepth) return false;
    if (p->sizeCode <= 0 || p->code == nullptr) return false;
    if (p->isVararg > 1) return false;
    if (p->numParams + p->isVararg > p->maxStackSize) return false;
    if (GetOpCode(p->code[p->sizeCode - 1]) != OP_RETURN) return false;
    if (!CheckConstants(p) || !CheckDebugInfo(p)) return false;
    if (p->sizeProtos < 0 || (p->sizeProtos > 0 && p->protos == nullptr)) return false;
    for (int n = 0; n < p->sizeProtos; ++n)
        if (p->protos[n] == nullptr) return false;
    if (!CheckInstructions(p)) return false;
    for (int n = 0; n < p->sizeProtos; ++n)
        if (!CheckProto(p->protos[n], depth + 1)) return false;
    return true;
}

}  // namespace

bool CheckCode(const Proto* p) { return CheckProto(p, 0); }
