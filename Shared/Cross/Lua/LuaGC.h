/*
** LuaGC.h: the garbage collector.
**
** Stop-the-world mark and sweep. A collection runs when the bytes in use
** reach the threshold; afterwards the threshold becomes twice what
** survived (memory about to be freed by finalizers not counted). Weak
** tables (__mode "k", "v", "kv") and __gc of full userdata are honoured.
*/
#ifndef OSTREL_LUAGC_H
#define OSTREL_LUAGC_H

#include "Lua/LuaState.h"

/*
** Bits of GCObject::marked. Marked is meaningful only during a collection:
** the sweep clears it (and the weakness bits) on every survivor, so between
** collections every object reads unmarked.
*/
namespace GCBits {
constexpr lu_byte Marked = 1;     /* reached in the current collection */
constexpr lu_byte Fixed = 2;      /* never collected (reserved words, event names) */
constexpr lu_byte Finalized = 4;  /* userdata: __gc already called or pending, or none needed */
constexpr lu_byte WeakKeys = 8;   /* table: keys found weak by the current traversal */
constexpr lu_byte WeakValues = 16; /* table: values found weak by the current traversal */
}  // namespace GCBits

/* link a new object (not userdata) into the collector's list */
void GCLink(lua_State* L, GCObject* o, lu_byte type);
/* link a new full userdata */
void GCLinkUserdata(lua_State* L, Userdata* u);
/* full collection now, then call pending finalizers and set the threshold */
void GCCollect(lua_State* L);
/* free every object (state closing); calls all pending __gc first */
void GCFreeAll(lua_State* L);
/* call __gc of every userdata (lua_close) */
void GCCallAllFinalizers(lua_State* L);

/* collect if the threshold is reached; call at points where allocating is allowed */
inline void GCCheck(lua_State* L) {
    GlobalState* g = G(L);
#ifdef OSTREL_GC_STRESS
    /* debugging aid: collect at every check, to expose objects left unanchored */
    if (g->gcBlocked == 0) GCCollect(L);
#else
    if (g->totalBytes >= g->gcThreshold && g->gcBlocked == 0) GCCollect(L);
#endif
}

/* RAII: no collection while the compiler holds objects only in C++ locals */
struct GCBlockGuard {
    explicit GCBlockGuard(lua_State* L) : g(G(L)) { ++g->gcBlocked; }
    ~GCBlockGuard() { --g->gcBlocked; }
    GCBlockGuard(const GCBlockGuard&) = delete;
    GCBlockGuard& operator=(const GCBlockGuard&) = delete;
    GlobalState* g;
};

#endif
