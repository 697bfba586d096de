// OstrelRefs.cpp: handles that keep script functions and tables alive for the host.
//
// A handle holds a number of the state's reference table (luax_ref), so equal values
// share one number and releasing it through any handle releases it for all. Finding
// the global name of a referenced function is here too. Entering a referenced table is
// in OstrelTables.cpp.
#include "Ostrel/Ostrel.h"

#include <algorithm>
#include <cstring>

#include "Ostrel/LuaExtension.h"
#include "Ostrel/OstrelInternal.h"

using namespace OstrelDetail;

namespace {

// A number for the value at index when it has the wanted type, else -1. Comparing
// with the referenced values may run __eq metamethods, so it is a host call (of the
// state that L belongs to); a failure is -1.
int ReferenceIfType(lua_State* L, int index, int wantedType) {
    int ref = -1;
    HostCall(L, nullptr, [&](lua_State* L) {
        StackTopGuard guard(L);
        if (lua_type(L, index) != wantedType || !lua_checkstack(L, 4)) {
            return;
        }
        lua_pushvalue(L, index);
        ref = luax_ref(L);
    });
    return ref;
}

// Copies text into buffer, cut to size - 1 characters.
void CopyCut(const char* text, char* buffer, unsigned size) {
    const std::size_t length = std::min<std::size_t>(std::strlen(text), size - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

// Looks for a string key of the globals whose value is the function on top of the
// stack, which stays there. Returns the key text (kept alive by the globals) or null.
const char* FindGlobalName(lua_State* L) {
    const int function = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, LUA_GLOBALSINDEX)) {
        if (lua_type(L, -2) == LUA_TSTRING && lua_rawequal(L, -1, function)) {
            const char* name = lua_tostring(L, -2);
            lua_pop(L, 2);
            return name;
        }
        lua_pop(L, 1);
    }
    return nullptr;
}

} // namespace

Ostrel::RefFunction Ostrel::CreateRefFunction(lua_State* L, int index) {
    return RefFunction(ReferenceIfType(L, index, LUA_TFUNCTION));
}

Ostrel::RefFunction Ostrel::CreateRefFunction(int index) {
    return CreateRefFunction(m_internal->state, index);
}

Ostrel::RefFunction Ostrel::CreateRefFunction(const char* name) {
    RefFunction ref;
    HostCall(m_internal->state, m_internal.get(), [&](lua_State* L) {
        StackTopGuard guard(L);
        EnsureStackRoom(L, 4);
        if (lua_gettop(L) > 0 && lua_istable(L, -1)) {
            luax_pushvarname(L, name);
            lua_gettable(L, -2);
        } else {
            luax_pushvarname(L, name);
            lua_gettable(L, LUA_GLOBALSINDEX);
        }
        ref = CreateRefFunction(L, -1);
    });
    return ref;
}

Ostrel::RefTable Ostrel::CreateRefTable(lua_State* L, int index) {
    return RefTable(ReferenceIfType(L, index, LUA_TTABLE));
}

Ostrel::RefTable Ostrel::CreateRefTable(int index) {
    return CreateRefTable(m_internal->state, index);
}

Ostrel::RefTable Ostrel::CreateRefTable(const char* name) {
    RefTable ref;
    HostCall(m_internal->state, m_internal.get(), [&](lua_State* L) {
        CheckCurrentTable(L, name);
        StackTopGuard guard(L);
        luax_pushvarname(L, name);
        lua_gettable(L, -2);
        ref = CreateRefTable(L, -1);
    });
    return ref;
}

namespace {

// Releases a number as one host call; the handle forgets it whatever happens (a number
// that could not be released stays taken until the state closes).
void Release(OstrelInternal& internal, int& ref) {
    if (ref == -1) {
        return;
    }
    const int number = ref;
    ref = -1;
    HostCall(internal.state, &internal, [number](lua_State* L) {
        lua_checkstack(L, 4);
        luax_unref(L, number);
    });
}

} // namespace

void Ostrel::RemoveRefFunction(RefFunction& ref) {
    Release(*m_internal, ref.m_ref);
}

void Ostrel::RemoveRefTable(RefTable& ref) {
    Release(*m_internal, ref.m_ref);
}

bool Ostrel::GetRefFunctionName(const RefFunction& ref, char* buffer, unsigned size) {
    if (buffer == nullptr || size == 0) {
        return false;
    }
    buffer[0] = '\0';
    if (ref.m_ref == -1) {
        return false;
    }
    bool result = false;
    HostCall(m_internal->state, m_internal.get(), [&](lua_State* L) {
        StackTopGuard guard(L);
        EnsureStackRoom(L, 4);
        luax_getref(L, ref.m_ref);
        // A handle whose number was released (and maybe reused) through another handle
        // no longer stands for a function; the debug interface must not be given one.
        if (!lua_isfunction(L, -1)) {
            return;
        }
        lua_pushvalue(L, -1);
        lua_Debug record;
        std::memset(&record, 0, sizeof record);
        result = true;
        if (lua_getinfo(L, ">n", &record) && record.name != nullptr) {
            CopyCut(record.name, buffer, size);
            return;
        }
        // The debug interface names only functions that it finds running or in the
        // globals; searching the globals here gives the same answer either way.
        const char* name = FindGlobalName(L);
        if (name != nullptr) {
            CopyCut(name, buffer, size);
        }
    });
    if (!result) {
        buffer[0] = '\0';
    }
    return result;
}
