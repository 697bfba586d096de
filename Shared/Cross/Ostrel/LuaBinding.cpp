// LuaBinding.cpp: binding handles, the dispatcher and its context stack, the
// binding exception and its raisers.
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

// ---------------------------------------------------------------- handles

Obj::Obj() : m_callable(nullptr) {}

Obj::Obj(ObjInternalBase* callable) : m_callable(callable) {
    if (m_callable) Register();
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
    if (--callable->m_referenceCount == 0) {
        callable->m_configuration->ClearFunction(callable->m_name);
        delete callable; // the last handle owns the callable
    }
}

void Obj::Register() {
    void* upvalue = m_callable;
    Ostrel::LuaFunc function;
    function.func = &Obj::Dispatcher;
    function.count = 1;
    function.upvalues = &upvalue;
    m_callable->m_configuration->RegisterCFunc(m_callable->m_name, function);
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
    if (lua_type(L, lua_upvalueindex(1)) != LUA_TLIGHTUSERDATA) {
        DiagSetLocation(__FILE__, __LINE__);
        DiagFatal("LUA -- Invalid LuaBinding stack ");
    }
    auto* callable = static_cast<ObjInternalBase*>(lua_touserdata(L, lua_upvalueindex(1)));
    std::string failure;
    {
        ContextEntry entry(L);
        try {
            return callable->Invoke(L);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    // raised outside the handler, after the context entry is gone
    luax_error(L, true, "%s", failure.c_str());
    return 0;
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
