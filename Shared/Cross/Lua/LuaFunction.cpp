/*
** LuaFunction.cpp: prototypes, closures and upvalues.
**
** An upvalue is "open" while the variable it captures still lives in a
** thread's stack: it then points at the stack slot and sits in that
** thread's list of open upvalues, sorted by slot from the highest down, so
** that closures capturing the same variable share one upvalue. Closing
** copies the value into the upvalue itself and hands the upvalue to the
** collector's object list. Open upvalues are owned by their thread, not
** by the collector's list.
**
** The compiler fills prototypes; this file only creates and frees them.
*/
#include "Lua/LuaFunction.h"

#include <cstring>

#include "Lua/LuaGC.h"
#include "Lua/LuaMemory.h"
#include "Lua/LuaState.h"

Proto* ProtoNew(lua_State* L) {
    Proto* p = static_cast<Proto*>(MemoryAlloc(L, sizeof(Proto)));
    std::memset(static_cast<void*>(p), 0, sizeof(Proto));
    GCLink(L, p, LUA_TPROTO);
    return p;
}

void ProtoFree(lua_State* L, Proto* p) {
    MemoryFreeArray(L, p->code, static_cast<std::size_t>(p->sizeCode));
    MemoryFreeArray(L, p->protos, static_cast<std::size_t>(p->sizeProtos));
    MemoryFreeArray(L, p->constants, static_cast<std::size_t>(p->sizeConstants));
    MemoryFreeArray(L, p->lineInfo, static_cast<std::size_t>(p->sizeLineInfo));
    MemoryFreeArray(L, p->localVars, static_cast<std::size_t>(p->sizeLocalVars));
    MemoryFreeArray(L, p->upvalueNames, static_cast<std::size_t>(p->sizeUpvalueNames));
    MemoryFree(L, p, sizeof(Proto));
}

NativeClosure* NativeClosureNew(lua_State* L, int nupvalues) {
    NativeClosure* c = static_cast<NativeClosure*>(MemoryAlloc(L, SizeNativeClosure(nupvalues)));
    c->isNative = 1;
    c->nupvalues = static_cast<lu_byte>(nupvalues);
    c->builtin = 0;
    c->ownErrorsOnly = 0;
    c->gclist = nullptr;
    c->f = nullptr;
    for (int i = 0; i < nupvalues; ++i)
        SetNil(&c->upvalue[i]);
    GCLink(L, c, LUA_TFUNCTION);
    return c;
}

ScriptClosure* ScriptClosureNew(lua_State* L, int nupvalues, Table* env) {
    ScriptClosure* c = static_cast<ScriptClosure*>(MemoryAlloc(L, SizeScriptClosure(nupvalues)));
    c->isNative = 0;
    c->nupvalues = static_cast<lu_byte>(nupvalues);
    c->builtin = 0;
    c->ownErrorsOnly = 0;
    c->gclist = nullptr;
    c->env = env;
    c->p = nullptr;
    for (int i = 0; i < nupvalues; ++i)
        c->upvals[i] = nullptr;
    GCLink(L, c, LUA_TFUNCTION);
    return c;
}

void ClosureFree(lua_State* L, Closure* c) {
    std::size_t size = c->isNative ? SizeNativeClosure(c->nupvalues) : SizeScriptClosure(c->nupvalues);
    MemoryFree(L, c, size);
}

UpValue* UpvalueFind(lua_State* L, StkId level) {
    GCObject** link = &L->openUpvalues;
    while (*link != nullptr) {
        UpValue* candidate = static_cast<UpValue*>(*link);
        if (candidate->v < level)
            break; /* sorted: the slot is not captured yet */
        if (candidate->v == level)
            return candidate;
        link = &candidate->next;
    }
    UpValue* created = static_cast<UpValue*>(MemoryAlloc(L, sizeof(UpValue)));
    created->tt = LUA_TUPVAL;
    created->marked = 0;
    created->v = level;
    SetNil(&created->value);
    created->next = *link;
    *link = created;
    return created;
}

void UpvaluesClose(lua_State* L, StkId level) {
    while (L->openUpvalues != nullptr) {
        UpValue* open = static_cast<UpValue*>(L->openUpvalues);
        if (open->v < level)
            break;
        SetObject(&open->value, open->v);
        open->v = &open->value;
        L->openUpvalues = open->next;
        GCLink(L, open, LUA_TUPVAL);
    }
}

const char* LocalName(const Proto* p, int localNumber, int pc) {
    for (int i = 0; i < p->sizeLocalVars && p->localVars[i].startPc <= pc; ++i) {
        if (pc >= p->localVars[i].endPc)
            continue; /* not active at pc */
        if (--localNumber == 0)
            return StringData(p->localVars[i].name);
    }
    return nullptr;
}
