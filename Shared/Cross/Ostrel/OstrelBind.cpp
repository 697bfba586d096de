// OstrelBind.cpp: native functions, bound variables and constants of the current table.
//
// A native function is a closure stored in the table. A bound variable lives in the
// metatable of the table that holds it, never in the table: under its key the metatable
// holds an entry table with the getter ("__index") and, when writable, the setter
// ("__newindex"); the metatable's own "__index" and "__newindex" are the two handlers
// below, which route reads and writes of bound keys to those closures and let every
// other key behave as in a plain table. The binding of native callables with argument
// checking (LuaBinding.cpp) is built on RegisterCFunc and ClearFunction.
#include "Ostrel/Ostrel.h"

#include "Ostrel/LuaExtension.h"
#include "Ostrel/OstrelInternal.h"

using namespace OstrelDetail;

namespace {

const char* const kGetterField = "__index";
const char* const kSetterField = "__newindex";

// The text of the key at index for messages. Number keys stay numbers for every
// lookup: a name of digits only is bound under a number key, so a handler that looked
// keys up by their text could never reach it.
const char* KeyText(lua_State* L, int index) {
    if (lua_type(L, index) == LUA_TSTRING) {
        return lua_tostring(L, index);
    }
    if (lua_type(L, index) == LUA_TNUMBER) {
        lua_pushvalue(L, index);
        return lua_tostring(L, -1); // the copy stays on the stack for as long as the text is used
    }
    return lua_typename(L, lua_type(L, index));
}

// The metatable's "__index": arguments table and key.
int IndexHandler(lua_State* L) {
    lua_settop(L, 2);
    lua_pushvalue(L, 2);
    lua_rawget(L, 1);
    if (!lua_isnil(L, -1)) {
        return 1;
    }
    lua_pop(L, 1);
    if (!lua_getmetatable(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    if (!lua_istable(L, -1)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushstring(L, kGetterField);
    lua_rawget(L, -2);
    if (!lua_isfunction(L, -1)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    lua_call(L, 2, 1);
    return 1;
}

// The metatable's "__newindex": arguments table, key and value.
int WriteHandler(lua_State* L) {
    lua_settop(L, 3);
    if (!lua_getmetatable(L, 1)) {
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_rawset(L, 1);
        return 0;
    }
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    if (lua_isnil(L, -1)) {
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_rawset(L, 1);
        return 0;
    }
    if (!lua_istable(L, -1)) {
        return 0;
    }
    lua_pushstring(L, kSetterField);
    lua_rawget(L, -2);
    if (lua_isnil(L, -1)) {
        luax_error(L, true, "attempt to write to `%s' (a read-only value)", KeyText(L, 2));
    }
    if (!lua_isfunction(L, -1)) {
        return 0;
    }
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 3);
    lua_call(L, 3, 0);
    return 0;
}

} // namespace

bool OstrelDetail::PrepareNativeName(Ostrel& ostrel, const char* name) {
    const Ostrel::LuaType present = ostrel.GetType(name);
    if (present == Ostrel::LUATYPE_FUNCTION || present == Ostrel::LUATYPE_USERDATA) {
        return false;
    }
    if (present != Ostrel::LUATYPE_NIL) {
        ostrel.ClearVariable(name);
    }
    return true;
}

void Ostrel::RegisterCFunc(const char* name, LuaFunc function) {
    bool stored = false;
    HostCall(m_internal->state, m_internal.get(), [&](lua_State* L) {
        CheckCurrentTable(L, name);
        if (name == nullptr || function.func == nullptr || !PrepareNativeName(*this, name)) {
            return;
        }
        StackTopGuard guard(L);
        luax_pushvarname(L, name);
        PushLuaFunc(L, function);
        lua_settable(L, -3);
        stored = true;
    });
    if (stored) {
        Notify(m_internal->registerCallback, name);
    }
}

void Ostrel::BindVar(const char* name, LuaFunc getter, LuaFunc setter) {
    if (name == nullptr || name[0] == '\0' || getter.func == nullptr) {
        return;
    }
    bool bound = false;
    HostCall(m_internal->state, m_internal.get(), [&](lua_State* L) {
        CheckCurrentTable(L, name);
        if (!PrepareNativeName(*this, name)) {
            return;
        }
        StackTopGuard guard(L);
        const int table = lua_gettop(L);
        if (!lua_getmetatable(L, table)) {
            lua_newtable(L);
            lua_pushstring(L, kGetterField);
            lua_pushcfunction(L, IndexHandler);
            lua_rawset(L, -3);
            lua_pushstring(L, kSetterField);
            lua_pushcfunction(L, WriteHandler);
            lua_rawset(L, -3);
            lua_pushvalue(L, -1);
            lua_setmetatable(L, table);
        }
        const int metatable = lua_gettop(L);
        // The entry is filled before it is stored, so that a failure halfway leaves no
        // half-made binding behind.
        lua_newtable(L);
        const int entry = lua_gettop(L);
        lua_pushstring(L, kGetterField);
        PushLuaFunc(L, getter);
        lua_rawset(L, entry);
        if (setter.func != nullptr) {
            lua_pushstring(L, kSetterField);
            PushLuaFunc(L, setter);
            lua_rawset(L, entry);
        }
        luax_pushvarname(L, name);
        lua_pushvalue(L, entry);
        lua_rawset(L, metatable);
        bound = true;
    });
    if (bound) {
        Notify(m_internal->registerCallback, name);
    }
}

void Ostrel::BindConstant(const char* name, LuaFunc getter) {
    const LuaFunc noSetter = {nullptr, 0, nullptr};
    BindVar(name, getter, noSetter);
}

void Ostrel::ClearFunction(const char* name) {
    bool cleared = false;
    HostCall(m_internal->state, m_internal.get(), [&](lua_State* L) {
        if (GetType(name) != LUATYPE_FUNCTION) {
            return;
        }
        StackTopGuard guard(L);
        luax_pushvarname(L, name);
        lua_pushnil(L);
        lua_settable(L, -3);
        cleared = true;
    });
    if (cleared) {
        Notify(m_internal->clearCallback, name);
    }
}

void Ostrel::ClearVariable(const char* name) {
    bool unbound = false;
    HostCall(m_internal->state, m_internal.get(), [&](lua_State* L) {
        CheckCurrentTable(L, name);
        const LuaType present = GetType(name);
        if (present == LUATYPE_NIL || present == LUATYPE_FUNCTION) {
            return;
        }
        StackTopGuard guard(L);
        if (present == LUATYPE_BOUNDVAR) {
            if (lua_getmetatable(L, -1)) {
                luax_pushvarname(L, name);
                lua_pushnil(L);
                lua_rawset(L, -3);
                unbound = true;
            }
            return;
        }
        luax_pushvarname(L, name);
        lua_pushnil(L);
        lua_settable(L, -3);
    });
    if (unbound) {
        Notify(m_internal->clearCallback, name);
    }
}
