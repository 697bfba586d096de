// LuaBinding.h: native callables exposed to scripts through one dispatcher.
//
// A callable derives from ObjInternalBase and knows its script name and its
// configuration. Obj is a reference-counted handle: the first handle registers
// the callable as a script function (Obj::Dispatcher with the callable's address
// as its one upvalue), the last one removes it and destroys the callable. The
// dispatcher keeps a stack of the states it serves (GetContext), one per thread,
// and turns every std::exception of a callable into a script error carrying the
// script call stack.
//
// Scripts may keep copies of a bound function. Releasing the callable detaches
// every copy (calling one is the script error "function 'NAME' is no longer
// bound") and removes the name from the table the function was stored in, if
// that still holds it. A handle that outlives its configuration no longer
// refers to it: its release only destroys the callable.
//
// StaticBind and StaticClear register and remove tables of plain native
// functions. A handle and its callable belong to their state and are used on the
// thread that drives it; states on other threads have callables of their own.
#ifndef OSTREL_LUABINDING_H
#define OSTREL_LUABINDING_H

#include <stdexcept>
#include <string>

#include <boost/function.hpp>

#include "Lua/lua.h"
#include "Ostrel/OstrelApi.h"

class Ostrel;

namespace LuaBinding {

// Thrown by callables when a script calls them wrongly or their work fails.
class OSTREL_API Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message);
    Exception(const Exception& other);
    Exception& operator=(const Exception& other);
    virtual ~Exception();

    // printf-style; the text is cut after 1023 characters
    [[noreturn]] static void ThrowMessage(const char* format, ...) OSTREL_PRINTF_FORMAT(1, 2);
    [[noreturn]] static void ThrowInvalidStackOnReturn(int stackBefore, int returnCount, int stackAfter);
    [[noreturn]] static void ThrowInvalidParameters(int argumentIndex, const char* typeName,
                                                    const char* functionName);
};

// The result type of a callable that pushed its one result onto the stack.
struct OSTREL_API StackVar {
    lua_State* state;
    int value;

    StackVar(lua_State* L = nullptr, int v = 0) : state(L), value(v) {}
};

// One row of a table of plain native functions.
struct OSTREL_API StaticBound {
    const char* name;
    lua_CFunction function;
};

struct BindingAccess; // the binding layer's own access to callables (LuaBinding.cpp)

class OSTREL_API ObjInternalBase {
public:
    const char* FunctionName() const { return m_name; }
    Ostrel* GetConfiguration() const { return m_configuration; }
    int GetReferenceCount() const { return m_referenceCount; }

    // one call with the arguments on the stack; returns the number of results left there
    virtual int Invoke(lua_State* L) = 0;

protected:
    ObjInternalBase(Ostrel* configuration, const char* name);
    virtual ~ObjInternalBase();

    // "invalid number of arguments" unless the stack holds exactly `count' values
    void CheckArgs(lua_State* L, unsigned count);

private:
    friend class Obj;
    friend struct BindingAccess;

    ObjInternalBase(const ObjInternalBase&) = delete;
    ObjInternalBase& operator=(const ObjInternalBase&) = delete;

    const char* m_name; // not copied: callers pass text that outlives the callable
    Ostrel* m_configuration;
    int m_referenceCount;
};

// A callable of one argument of type Arg returning Ret, held as a copy of a Func.
// The one instance the library uses: <const char*, StackVar, boost::function1<StackVar, const char*>>.
template <typename Arg, typename Ret, typename Func>
class ObjInternal1;

template <typename Func>
class ObjInternal1<const char*, StackVar, Func> : public ObjInternalBase {
public:
    ObjInternal1(Ostrel* configuration, const char* name, const Func& function)
        : ObjInternalBase(configuration, name), m_function(function) {}

    int Invoke(lua_State* L) override {
        CheckArgs(L, 1);
        if (!lua_isstring(L, 1)) Exception::ThrowInvalidParameters(1, "const char*", FunctionName());
        const char* text = lua_tostring(L, 1);
        const int before = lua_gettop(L);
        const int count = 1; // a StackVar result: one value pushed by the callable
        m_function(text);
        const int after = lua_gettop(L);
        if (before + count != after) Exception::ThrowInvalidStackOnReturn(before, count, after);
        return count;
    }

protected:
    ~ObjInternal1() override = default;

private:
    Func m_function;
};

// Reference-counted handle of a callable.
class OSTREL_API Obj {
public:
    Obj();
    // takes the first reference of a new callable and registers it at once
    explicit Obj(ObjInternalBase* callable);
    Obj(const Obj& other);
    Obj& operator=(const Obj& other);
    ~Obj();

    void Reset();
    bool IsRegistered() const { return m_callable != nullptr; }

private:
    friend struct BindingAccess;
    static int Dispatcher(lua_State* L);
    void Register();

    ObjInternalBase* m_callable;
};

// registers name in configuration as a script function calling `function'
template <typename Func>
Obj Bind(Ostrel* configuration, const char* name, const Func& function) {
    return Obj(new ObjInternal1<const char*, StackVar, Func>(configuration, name, function));
}

// the state served by the innermost dispatched call, or null outside every call
OSTREL_API lua_State* GetContext();

OSTREL_API void StaticBind(Ostrel& configuration, const StaticBound* table, unsigned count);
OSTREL_API void StaticClear(Ostrel& configuration, const StaticBound* table, unsigned count);

}  // namespace LuaBinding

#endif
