// LuaBinding.cpp: binding handles, the dispatcher and its context stack, the
// binding exception and its raisers.
//
// Every registered callable has a record in its state (a registry table under a
// light-userdata key, indexed by the callable's address): its closure, its name and
// the table it was stored in. The record is made before the closure can reach any
// script, so that a release always finds every copy: it turns the closure's upvalue
// into the name, which the dispatcher then reports, and only then destroys the
// callable. Should memory be too short even for that, the callable stays, released,
// until its state closes.
//
// The context stack itself is one of the module's static objects and is created
// in OstrelModule.cpp, in the module's start-up order; this file only uses it.
#include "Ostrel/LuaBinding.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <string>

#include "Ostrel/LuaExtension.h"
#include "Ostrel/Ostrel.h"
#include "Ostrel/OstrelInternal.h"
#include "Ostrel/OstrelModule.h"
#include "Platform/Diag.h"

namespace LuaBinding {

// ---------------------------------------------------------------- Exception

Exception::Exception(const std::string& message) : std::runtime_error(message) {}
Exception::Exception(const Exception& other) = default;
Exception& Exception::operator=(const Exception& other) = default;
Exception::~Exception() = default;

void Exception::ThrowMessage(const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments); // cuts after 1023 characters
    va_end(arguments);
    throw Exception(text);
}

void Exception::ThrowInvalidStackOnReturn(int stackBefore, int returnCount, int stackAfter) {
    ThrowMessage("Invalid stack after function call (stack index before %d, return count %d, stack index after %d)",
                 stackBefore, returnCount, stackAfter);
}

void Exception::ThrowInvalidParameters(int argumentIndex, const char* typeName, const char* functionName) {
    ThrowMessage("Invalid parameter %d (type=%s) in function %s", argumentIndex, typeName, functionName);
}

// ---------------------------------------------------------------- callables

ObjInternalBase::ObjInternalBase(Ostrel* configuration, const char* name)
    : m_name(name), m_configuration(configuration), m_referenceCount(1) {}

ObjInternalBase::~ObjInternalBase() = default;

void ObjInternalBase::CheckArgs(lua_State* L, unsigned count) {
    if (lua_gettop(L) != static_cast<int>(count)) Exception::ThrowMessage("invalid number of arguments");
}

// ---------------------------------------------------------------- records

namespace {

const char kBindingsKey = 0; // registry: callable address -> { closure, name, table }

} // namespace

struct BindingAccess {
    // Detaches the closure of callable from its record: its upvalue becomes the name.
    // Leaves the table it was stored in and the closure on the stack, or nothing when
    // there is no record (no closure was ever made, or it never left the stack).
    static void DetachClosure(lua_State* L, ObjInternalBase* callable) {
        OstrelDetail::EnsureStackRoom(L, 6);
        OstrelDetail::PushRegistryTable(L, &kBindingsKey, false);
        const int bindings = lua_gettop(L);
        if (!lua_istable(L, bindings)) {
            lua_settop(L, bindings - 1);
            return;
        }
        lua_pushlightuserdata(L, callable);
        lua_rawget(L, bindings);
        const int record = lua_gettop(L);
        if (!lua_istable(L, record)) {
            lua_settop(L, bindings - 1);
            return;
        }
        lua_rawgeti(L, record, 3); // the table
        lua_rawgeti(L, record, 1); // the closure
        lua_rawgeti(L, record, 2); // the name
        lua_setupvalue(L, -2, 1);
        lua_pushlightuserdata(L, callable);
        lua_pushnil(L);
        lua_rawset(L, bindings);
        lua_remove(L, record);
        lua_remove(L, bindings);
    }

    // Removes name from the table at index table when it still holds the closure at
    // index closure (a script may have replaced it meanwhile).
    static void RemoveName(Ostrel& configuration, lua_State* L, const char* name, int table, int closure) {
        OstrelDetail::EnsureStackRoom(L, 4);
        if (!lua_istable(L, table)) {
            return;
        }
        lua_pushvalue(L, table); // the current table for ClearFunction
        luax_pushvarname(L, name);
        lua_rawget(L, -2);
        const bool stillThere = lua_rawequal(L, -1, closure) != 0;
        lua_pop(L, 1);
        if (stillThere) {
            configuration.ClearFunction(name);
        }
        lua_pop(L, 1);
    }

    static void Release(ObjInternalBase* callable) {
        Ostrel* configuration = callable->m_configuration;
        if (configuration == nullptr) {
            delete callable; // its state is gone, and all copies of its function with it
            return;
        }
        OstrelInternal& internal = OstrelDetail::InternalAccess::Of(*configuration);
        internal.bindings.erase(callable);
        lua_State* L = internal.state;
        const int top = lua_gettop(L);
        bool detached = false;
        try {
            detached = OstrelDetail::HostCall(L, &internal, [callable](lua_State* L) { DetachClosure(L, callable); });
            if (detached && lua_gettop(L) == top + 2) {
                OstrelDetail::HostCall(L, &internal, [&](lua_State* L) {
                    RemoveName(*configuration, L, callable->m_name, top + 1, top + 2);
                });
                lua_settop(L, top);
            }
        } catch (...) {
            // Travelling on to a script's protected call, or a host exception of the
            // clear callback: the callable goes only if no copy can reach it any more.
            if (detached) {
                delete callable;
            } else {
                KeepReleased(internal, callable);
            }
            throw;
        }
        if (detached) {
            delete callable;
        } else {
            KeepReleased(internal, callable);
        }
    }

    // A released callable whose closure may still be called: the dispatcher finds its
    // count at 0 and reports the name kept here.
    static void KeepReleased(OstrelInternal& internal, ObjInternalBase* callable) {
        try {
            internal.releasedBindings.emplace(callable, callable->m_name != nullptr ? callable->m_name : "?");
        } catch (...) {
            // Without the record the callable is not freed before the process ends;
            // freeing it could let a kept copy of its function read freed memory.
        }
    }

    static void Hold(ObjInternalBase* callable) { ++callable->m_referenceCount; }
    static void Drop(ObjInternalBase* callable) {
        if (--callable->m_referenceCount == 0) Release(callable);
    }
    static void DropWithoutState(ObjInternalBase* callable) {
        if (--callable->m_referenceCount == 0) {
            if (callable->m_configuration == nullptr) {
                delete callable;
            } else {
                OstrelInternal& internal = OstrelDetail::InternalAccess::Of(*callable->m_configuration);
                internal.bindings.erase(callable);
                KeepReleased(internal, callable);
            }
        }
    }

    static void Orphan(ObjInternalBase* callable) { callable->m_configuration = nullptr; }
    static void Free(ObjInternalBase* callable) { delete callable; }
    static int Count(const ObjInternalBase* callable) { return callable->m_referenceCount; }
};

} // namespace LuaBinding

void OstrelDetail::OrphanBindings(OstrelInternal& internal) {
    for (LuaBinding::ObjInternalBase* callable : internal.bindings) {
        LuaBinding::BindingAccess::Orphan(callable);
    }
    internal.bindings.clear();
}

void OstrelDetail::FreeReleasedBindings(OstrelInternal& internal) {
    for (const auto& released : internal.releasedBindings) {
        LuaBinding::BindingAccess::Free(released.first);
    }
    internal.releasedBindings.clear();
}

namespace LuaBinding {

// ---------------------------------------------------------------- handles

Obj::Obj() : m_callable(nullptr) {}

Obj::Obj(ObjInternalBase* callable) : m_callable(callable) {
    if (!m_callable) return;
    try {
        Register();
    } catch (...) {
        Reset(); // the handle never came to be: the callable goes with it
        throw;
    }
}

Obj::Obj(const Obj& other) : m_callable(other.m_callable) {
    if (m_callable) ++m_callable->m_referenceCount;
}

Obj& Obj::operator=(const Obj& other) {
    if (m_callable == other.m_callable) return *this;
    Reset();
    m_callable = other.m_callable;
    if (m_callable) ++m_callable->m_referenceCount;
    return *this;
}

Obj::~Obj() { Reset(); }

void Obj::Reset() {
    ObjInternalBase* callable = m_callable;
    if (!callable) return;
    m_callable = nullptr;
    if (--callable->m_referenceCount == 0) BindingAccess::Release(callable);
}

void Obj::Register() {
    ObjInternalBase* callable = m_callable;
    Ostrel* configuration = callable->m_configuration;
    const char* name = callable->m_name;
    if (configuration == nullptr || name == nullptr) return;
    OstrelInternal& internal = OstrelDetail::InternalAccess::Of(*configuration);
    internal.bindings.insert(callable);
    bool stored = false;
    OstrelDetail::HostCall(internal.state, &internal, [&](lua_State* L) {
        OstrelDetail::CheckCurrentTable(L, name);
        if (!OstrelDetail::PrepareNativeName(*configuration, name)) return;
        OstrelDetail::StackTopGuard guard(L);
        const int table = lua_gettop(L);
        lua_pushlightuserdata(L, callable);
        lua_pushcclosure(L, &Obj::Dispatcher, 1);
        const int closure = lua_gettop(L);
        // The record first: once the closure can reach a script, a release finds it.
        OstrelDetail::PushRegistryTable(L, &kBindingsKey, true);
        lua_pushlightuserdata(L, callable);
        lua_newtable(L);
        lua_pushvalue(L, closure);
        lua_rawseti(L, -2, 1);
        lua_pushstring(L, name);
        lua_rawseti(L, -2, 2);
        lua_pushvalue(L, table);
        lua_rawseti(L, -2, 3);
        lua_rawset(L, -3);
        luax_pushvarname(L, name);
        lua_pushvalue(L, closure);
        lua_settable(L, table);
        stored = true;
    });
    if (stored) OstrelDetail::Notify(internal.registerCallback, name);
}

namespace {

// Keeps the context stack balanced on every way out of a dispatched call: a
// return, an exception of the callable, or a script error raised inside it.
class ContextEntry {
public:
    explicit ContextEntry(lua_State* L) { OstrelModule::ContextStack().push_back(L); }
    ~ContextEntry() { OstrelModule::ContextStack().pop_back(); }
    ContextEntry(const ContextEntry&) = delete;
    ContextEntry& operator=(const ContextEntry&) = delete;
};

}  // namespace

int Obj::Dispatcher(lua_State* L) {
    const int bound = lua_type(L, lua_upvalueindex(1));
    if (bound == LUA_TSTRING) { // released: the release left the name in its place
        luax_error(L, true, "function '%s' is no longer bound", lua_tostring(L, lua_upvalueindex(1)));
    }
    if (bound != LUA_TLIGHTUSERDATA) {
        DiagSetLocation(__FILE__, __LINE__);
        DiagFatal("LUA -- Invalid LuaBinding stack ");
    }
    auto* callable = static_cast<ObjInternalBase*>(lua_touserdata(L, lua_upvalueindex(1)));
    if (BindingAccess::Count(callable) == 0) { // released without memory to detach it
        Ostrel* ostrel = OstrelDetail::FindOstrel(L);
        const char* name = "?";
        if (ostrel != nullptr) {
            const auto& released = OstrelDetail::InternalAccess::Of(*ostrel).releasedBindings;
            const auto found = released.find(callable);
            if (found != released.end()) name = found->second.c_str();
        }
        luax_error(L, true, "function '%s' is no longer bound", name);
    }
    // The call holds a reference of its own: a callable that releases its last handle
    // while it runs goes only when the call is over.
    BindingAccess::Hold(callable);
    int results = 0;
    bool failed = false;
    std::string failure;
    {
        ContextEntry entry(L);
        try {
            results = callable->Invoke(L);
        } catch (const std::exception& e) {
            failed = true;
            failure = e.what();
        } catch (...) {
            // A script error on its way to a protected call: no time to use the state.
            BindingAccess::DropWithoutState(callable);
            throw;
        }
    }
    BindingAccess::Drop(callable);
    if (failed) {
        // raised outside the handler, after the context entry is gone
        luax_error(L, true, "%s", failure.c_str());
    }
    return results;
}

// ---------------------------------------------------------------- free functions

lua_State* GetContext() {
    const auto& stack = OstrelModule::ContextStack();
    return stack.empty() ? nullptr : stack.back();
}

void StaticBind(Ostrel& configuration, const StaticBound* table, unsigned count) {
    for (unsigned row = 0; row < count; ++row) {
        Ostrel::LuaFunc function;
        function.func = table[row].function;
        function.count = 0;
        function.upvalues = nullptr;
        configuration.RegisterCFunc(table[row].name, function);
    }
}

void StaticClear(Ostrel& configuration, const StaticBound* table, unsigned count) {
    for (unsigned row = 0; row < count; ++row) configuration.ClearFunction(table[row].name);
}

}  // namespace LuaBinding
