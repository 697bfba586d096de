/*
** LuaGC.cpp: the garbage collector, stop-the-world mark and sweep.
**
** A collection marks everything reachable from the roots (the registry,
** the main thread, the running thread and userdata waiting for their
** finaliser), walking a gray list instead of recursing so that deep data
** cannot exhaust the C stack. Unreached userdata with a __gc metamethod
** are then set apart and marked again (resurrected) so that their
** finaliser sees them whole; weak tables drop the entries whose weak part
** died; the sweep frees the rest; finally the finalisers run, newest
** userdata first, each once.
**
** Errors raised by a finaliser are not caught here: as in Lua 5.0 they
** propagate to the operation that triggered the collection. Finalisers not
** yet run stay queued and run at the next collection (or at lua_close,
** where errors are caught and ignored so that every finaliser runs).
**
** Stacks: the slots from the bottom to the thread's top are marked, and so
** is the whole frame of a running Lua function (its registers may lie above
** the top); every slot above that is cleared to nil, so stale values left
** by returned calls neither keep garbage alive nor dangle later. The stack
** of a thread is never shrunk here, so space a C function reserved with
** lua_checkstack stays reserved.
**
** This file does not decide when a collection is due (GCCheck in LuaGC.h
** does, at the points the rest of the interpreter allows it).
*/
#include "Lua/LuaGC.h"

#include <cstring>

#include "Lua/LuaCall.h"
#include "Lua/LuaFunction.h"
#include "Lua/LuaMemory.h"
#include "Lua/LuaString.h"
#include "Lua/LuaTable.h"
#include "Lua/LuaTagMethods.h"

namespace {

/* bits a sweep clears on survivors */
constexpr lu_byte kCycleBits = GCBits::Marked | GCBits::WeakKeys | GCBits::WeakValues;

inline bool IsMarked(const GCObject* o) {
    return (o->marked & GCBits::Marked) != 0;
}
inline void ClearMark(GCObject* o) {
    o->marked = static_cast<lu_byte>(o->marked & ~GCBits::Marked);
}

/* the state of one collection's mark phase */
struct Marker {
    lua_State* L;
    GCObject* gray; /* marked, not yet traversed; linked through their gclist */
    GCObject* weak; /* weak tables met, linked through their gclist */
};

GCObject** GrayLink(GCObject* o) {
    switch (o->tt) {
    case LUA_TTABLE:
        return &static_cast<Table*>(o)->gclist;
    case LUA_TFUNCTION:
        return &static_cast<Closure*>(o)->gclist;
    case LUA_TPROTO:
        return &static_cast<Proto*>(o)->gclist;
    default: /* LUA_TTHREAD */
        return &static_cast<lua_State*>(o)->gclist;
    }
}

void MarkValue(Marker& m, const TValue* v);

void MarkObject(Marker& m, GCObject* o) {
    if (IsMarked(o))
        return;
    o->marked |= GCBits::Marked;
    switch (o->tt) {
    case LUA_TSTRING:
        return;
    case LUA_TUSERDATA: {
        Table* mt = static_cast<Userdata*>(o)->metatable;
        if (mt != nullptr)
            MarkObject(m, mt);
        return;
    }
    case LUA_TUPVAL: /* only closed upvalues come here */
        MarkValue(m, &static_cast<UpValue*>(o)->value);
        return;
    default:
        *GrayLink(o) = m.gray;
        m.gray = o;
        return;
    }
}

/* the common cases inline: not collectable, marked already, or a string (marked, nothing to traverse) */
inline void MarkValue(Marker& m, const TValue* v) {
    if (!IsCollectable(v))
        return;
    GCObject* o = v->value.gc;
    if (IsMarked(o))
        return;
    if (v->tt == LUA_TSTRING) {
        o->marked |= GCBits::Marked;
        return;
    }
    MarkObject(m, o);
}

void TraverseTable(Marker& m, Table* t) {
    bool weakKeys = false;
    bool weakValues = false;
    if (t->metatable != nullptr) {
        MarkObject(m, t->metatable);
        const TValue* mode = TagMethodFast(m.L, t->metatable, TM_MODE);
        if (mode != nullptr && IsString(mode)) {
            weakKeys = std::strchr(StringText(mode), 'k') != nullptr;
            weakValues = std::strchr(StringText(mode), 'v') != nullptr;
        }
    }
    if (weakKeys || weakValues) {
        t->marked |= (weakKeys ? GCBits::WeakKeys : 0) | (weakValues ? GCBits::WeakValues : 0);
        t->gclist = m.weak;
        m.weak = t;
    }
    if (!weakValues) {
        for (int i = 0; i < t->arraySize; ++i)
            MarkValue(m, &t->array[i]);
    }
    int nodes = NodeCount(t); /* the shared empty node of tables without hash part holds nil */
    for (int i = 0; i < nodes; ++i) {
        const TableNode* node = &t->node[i];
        if (IsNil(&node->value))
            continue; /* dead keys are not kept alive */
        if (!weakKeys)
            MarkValue(m, &node->key);
        if (!weakValues)
            MarkValue(m, &node->value);
    }
}

void TraverseClosure(Marker& m, Closure* c) {
    if (c->isNative) {
        NativeClosure* native = static_cast<NativeClosure*>(c);
        for (int i = 0; i < native->nupvalues; ++i)
            MarkValue(m, &native->upvalue[i]);
        return;
    }
    ScriptClosure* script = static_cast<ScriptClosure*>(c);
    if (script->env != nullptr)
        MarkObject(m, script->env);
    if (script->p != nullptr)
        MarkObject(m, script->p);
    for (int i = 0; i < script->nupvalues; ++i) {
        UpValue* upvalue = script->upvals[i];
        if (upvalue == nullptr)
            continue;
        if (upvalue->v != &upvalue->value) {
            /* open: the value lives in a thread's stack, which may itself be
               unreachable (a suspended coroutine nobody holds); keep it */
            MarkValue(m, upvalue->v);
        } else {
            MarkObject(m, upvalue);
        }
    }
}

void TraverseProto(Marker& m, Proto* p) {
    if (p->source != nullptr)
        MarkObject(m, p->source);
    for (int i = 0; i < p->sizeConstants; ++i)
        MarkValue(m, &p->constants[i]);
    for (int i = 0; i < p->sizeProtos; ++i) {
        if (p->protos[i] != nullptr)
            MarkObject(m, p->protos[i]);
    }
    for (int i = 0; i < p->sizeLocalVars; ++i) {
        if (p->localVars[i].name != nullptr)
            MarkObject(m, p->localVars[i].name);
    }
    for (int i = 0; i < p->sizeUpvalueNames; ++i) {
        if (p->upvalueNames[i] != nullptr)
            MarkObject(m, p->upvalueNames[i]);
    }
}

void TraverseThread(Marker& m, lua_State* thread) {
    MarkValue(m, &thread->globals);
    if (thread->stack == nullptr)
        return; /* creation failed half-way */
    StkId end = thread->stack + thread->stackSize;
    StkId limit = thread->top;
    CallFrame* ci = thread->ci;
    if (ci != nullptr && (ci->flags & FrameNative) == 0 && ci->top > limit)
        limit = ci->top;
    if (thread->openUpvalues != nullptr) {
        /* the list is sorted from the highest slot down */
        StkId highest = static_cast<UpValue*>(thread->openUpvalues)->v + 1;
        if (highest > limit)
            limit = highest;
    }
    if (limit > end)
        limit = end;
    StkId slot = thread->stack;
    for (; slot < limit; ++slot)
        MarkValue(m, slot);
    for (; slot < end; ++slot)
        SetNil(slot);
}

void Propagate(Marker& m) {
    while (m.gray != nullptr) {
        GCObject* o = m.gray;
        m.gray = *GrayLink(o);
        switch (o->tt) {
        case LUA_TTABLE:
            TraverseTable(m, static_cast<Table*>(o));
            break;
        case LUA_TFUNCTION:
            TraverseClosure(m, static_cast<Closure*>(o));
            break;
        case LUA_TPROTO:
            TraverseProto(m, static_cast<Proto*>(o));
            break;
        default:
            TraverseThread(m, static_cast<lua_State*>(o));
            break;
        }
    }
}

/*
** Whether a weak entry's part is gone. Strings are values, never weak, and
** are kept (marked here). Userdata whose finaliser is pending or done leave
** weak values at once, though their resurrection keeps them as keys.
*/
bool IsCleared(const TValue* v, bool isKey) {
    if (!IsCollectable(v))
        return false;
    GCObject* o = v->value.gc;
    if (v->tt == LUA_TSTRING) {
        o->marked |= GCBits::Marked;
        return false;
    }
    if (!IsMarked(o))
        return true;
    return !isKey && v->tt == LUA_TUSERDATA && (o->marked & GCBits::Finalized) != 0;
}

void ClearWeakTables(GCObject* weak) {
    for (GCObject* o = weak; o != nullptr; o = static_cast<Table*>(o)->gclist) {
        Table* t = static_cast<Table*>(o);
        bool weakKeys = (t->marked & GCBits::WeakKeys) != 0;
        bool weakValues = (t->marked & GCBits::WeakValues) != 0;
        if (weakValues) {
            for (int i = 0; i < t->arraySize; ++i) {
                if (IsCleared(&t->array[i], false))
                    SetNil(&t->array[i]);
            }
        }
        int nodes = NodeCount(t);
        for (int i = 0; i < nodes; ++i) {
            TableNode* node = &t->node[i];
            if (IsNil(&node->value))
                continue;
            if ((weakKeys && IsCleared(&node->key, true)) || (weakValues && IsCleared(&node->value, false)))
                SetNil(&node->value); /* the key stays as a dead key */
        }
    }
}

/*
** Move unreached userdata that have a __gc into the queue of finalisers
** (all of them when closing), newest first, and return their size.
** Userdata without __gc are flagged so that they are never looked at again.
*/
std::size_t SeparateUserdata(lua_State* L, bool all) {
    GlobalState* g = G(L);
    std::size_t separatedBytes = 0;
    GCObject* separated = nullptr;
    GCObject** separatedTail = &separated;
    GCObject** link = &g->rootUserdata;
    while (GCObject* o = *link) {
        Userdata* u = static_cast<Userdata*>(o);
        if ((!all && IsMarked(o)) || (o->marked & GCBits::Finalized) != 0) {
            link = &o->next;
            continue;
        }
        o->marked |= GCBits::Finalized;
        if (TagMethodFast(L, u->metatable, TM_GC) == nullptr) {
            link = &o->next;
            continue;
        }
        separatedBytes += UserdataObjectSize(u->length);
        *link = o->next;
        o->next = nullptr;
        *separatedTail = o;
        separatedTail = &o->next;
    }
    *separatedTail = g->finalizeList;
    g->finalizeList = separated;
    return separatedBytes;
}

void FreeObject(lua_State* L, GCObject* o) {
    switch (o->tt) {
    case LUA_TSTRING:
        MemoryFree(L, o, StringObjectSize(static_cast<StringObject*>(o)->length));
        break;
    case LUA_TUSERDATA:
        MemoryFree(L, o, UserdataObjectSize(static_cast<Userdata*>(o)->length));
        break;
    case LUA_TTABLE:
        TableFree(L, static_cast<Table*>(o));
        break;
    case LUA_TFUNCTION:
        ClosureFree(L, static_cast<Closure*>(o));
        break;
    case LUA_TPROTO:
        ProtoFree(L, static_cast<Proto*>(o));
        break;
    case LUA_TUPVAL:
        MemoryFree(L, o, sizeof(UpValue));
        break;
    case LUA_TTHREAD:
        ThreadFree(L, static_cast<lua_State*>(o));
        break;
    default:
        break;
    }
}

void SweepStrings(lua_State* L) {
    StringTable* table = &G(L)->strings;
    for (int i = 0; i < table->size; ++i) {
        GCObject* o = table->hash[i];
        GCObject* survivors = nullptr;
        while (o != nullptr) {
            GCObject* next = o->next;
            if ((o->marked & (GCBits::Marked | GCBits::Fixed)) != 0) {
                ClearMark(o);
                o->next = survivors;
                survivors = o;
            } else {
                --table->count;
                FreeObject(L, o);
            }
            o = next;
        }
        table->hash[i] = static_cast<StringObject*>(survivors);
    }
}

/*
** Sweep a list of objects. Dead threads are not freed here but handed back:
** freeing one closes its open upvalues, which then join the object list,
** and that must not happen under the sweep's feet.
*/
GCObject* SweepList(lua_State* L, GCObject** list) {
    GCObject* deadThreads = nullptr;
    GCObject** link = list;
    while (GCObject* o = *link) {
        if (IsMarked(o)) {
            o->marked = static_cast<lu_byte>(o->marked & ~kCycleBits);
            link = &o->next;
            continue;
        }
        *link = o->next;
        if (o->tt == LUA_TTHREAD) {
            o->next = deadThreads;
            deadThreads = o;
        } else {
            FreeObject(L, o);
        }
    }
    return deadThreads;
}

void FreeThreads(lua_State* L, GCObject* threads) {
    while (threads != nullptr) {
        GCObject* next = threads->next;
        ThreadFree(L, static_cast<lua_State*>(threads));
        threads = next;
    }
}

/* debug hooks stay off while finalisers run, whatever way they end */
class HookPause {
public:
    explicit HookPause(lua_State* L) : L_(L), saved_(L->allowHook) { L->allowHook = 0; }
    ~HookPause() { L_->allowHook = saved_; }
    HookPause(const HookPause&) = delete;
    HookPause& operator=(const HookPause&) = delete;

private:
    lua_State* L_;
    lu_byte saved_;
};

/* run the queued finalisers, each once; the userdata go back to the normal list */
void CallFinalizers(lua_State* L) {
    GlobalState* g = G(L);
    if (g->finalizeList == nullptr)
        return;
    HookPause pause(L);
    while (GCObject* o = g->finalizeList) {
        g->finalizeList = o->next;
        o->next = g->rootUserdata;
        g->rootUserdata = o;
        Userdata* u = static_cast<Userdata*>(o);
        const TValue* finalizer = TagMethodFast(L, u->metatable, TM_GC);
        if (finalizer == nullptr)
            continue;
        EnsureStack(L, 2);
        L->top[0] = *finalizer;
        SetUserdata(L->top + 1, u);
        L->top += 2;
        Call(L, L->top - 2, 0);
    }
}

void CallFinalizersProtected(lua_State* L, void*) {
    CallFinalizers(L);
}

} // namespace

void GCLink(lua_State* L, GCObject* o, lu_byte type) {
    GlobalState* g = G(L);
    o->tt = type;
    o->marked = 0;
    o->next = g->rootObjects;
    g->rootObjects = o;
}

void GCLinkUserdata(lua_State* L, Userdata* u) {
    GlobalState* g = G(L);
    u->tt = LUA_TUSERDATA;
    u->marked = 0;
    u->next = g->rootUserdata;
    g->rootUserdata = u;
}

void GCCollect(lua_State* L) {
    GlobalState* g = G(L);
    Marker m{L, nullptr, nullptr};
    MarkValue(m, &g->registry);
    MarkObject(m, g->mainThread);
    MarkObject(m, L);
    for (GCObject* o = g->finalizeList; o != nullptr; o = o->next)
        MarkObject(m, o);
    Propagate(m);

    std::size_t separatedBytes = SeparateUserdata(L, false);
    /* resurrect what the finalisers will see */
    for (GCObject* o = g->finalizeList; o != nullptr; o = o->next)
        MarkObject(m, o);
    Propagate(m);
    ClearWeakTables(m.weak);

    SweepStrings(L);
    SweepList(L, &g->rootUserdata); /* holds no threads */
    GCObject* deadThreads = SweepList(L, &g->rootObjects);
    FreeThreads(L, deadThreads);
    /* objects outside the swept lists keep no mark into the next cycle */
    ClearMark(g->mainThread);
    for (GCObject* o = g->finalizeList; o != nullptr; o = o->next)
        ClearMark(o);

    /* a mostly empty string table gives back half its buckets per cycle:
       gently, because programs that churn strings would regrow it at once */
    StringTable* strings = &g->strings;
    if (strings->count < static_cast<unsigned int>(strings->size / 4) &&
        strings->size > LuaLimit::MinStringTableSize * 2)
        StringTableTryResize(L, strings->size / 2);

    /* twice what survives, not counting what the finalisers are about to release */
    std::size_t inUse = g->totalBytes > separatedBytes ? g->totalBytes - separatedBytes : 0;
    g->gcThreshold = 2 * inUse;
    CallFinalizers(L);
}

void GCCallAllFinalizers(lua_State* L) {
    SeparateUserdata(L, true);
    while (G(L)->finalizeList != nullptr) {
        /* a failed finaliser left frames behind: start again from the base frame */
        L->ci = L->baseCi;
        L->base = L->top = L->ci->base;
        L->nativeCalls = 0;
        RunProtected(L, CallFinalizersProtected, nullptr);
    }
}

void GCFreeAll(lua_State* L) {
    GlobalState* g = G(L);
    if (L->baseCi != nullptr)
        GCCallAllFinalizers(L);
    /* freeing a thread closes its upvalues onto the list: keep popping */
    while (GCObject* o = g->rootObjects) {
        g->rootObjects = o->next;
        FreeObject(L, o);
    }
    while (GCObject* o = g->rootUserdata) {
        g->rootUserdata = o->next;
        FreeObject(L, o);
    }
    while (GCObject* o = g->finalizeList) {
        g->finalizeList = o->next;
        FreeObject(L, o);
    }
    StringTable* strings = &g->strings;
    for (int i = 0; i < strings->size; ++i) {
        GCObject* o = strings->hash[i];
        while (o != nullptr) {
            GCObject* next = o->next;
            FreeObject(L, o);
            o = next;
        }
        strings->hash[i] = nullptr;
    }
    strings->count = 0;
}
