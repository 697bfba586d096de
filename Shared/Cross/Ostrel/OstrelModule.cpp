// OstrelModule.cpp: the library's static objects and the built-in libraries.
//
// The objects created at load sit in this one file so that their order is
// the order written here: the module hooks, the binding context stack, then
// the debugger library. C++ destroys them in the reverse order at unload.
// The five standard-library objects are function-local statics created by the
// first configuration state; being completed later, they are destroyed earlier
// (debug first, io last), before the pool "Lua" and the objects of this file.
// The binding context stack is one per thread: states that run on different threads
// each see their own innermost dispatched call.
#include "Ostrel/OstrelModule.h"

#include <exception>

#include "Lua/lualib.h"
#include "Ostrel/LuaLibMan.h"
#include "Ostrel/Ostrel.h"
#include "Platform/Memory.h"

namespace {

// Restores the stack top on every way out, exceptions included. While an
// interpreter error unwinds, its error object is the top value and the protected
// call that catches it reads it from there: that one value is kept, just above
// the restored top.
class StackTopGuard {
public:
    explicit StackTopGuard(lua_State* L)
        : m_state(L), m_top(lua_gettop(L)), m_exceptions(std::uncaught_exceptions()) {}
    ~StackTopGuard() {
        const bool unwinding = std::uncaught_exceptions() > m_exceptions;
        if (unwinding && lua_gettop(m_state) > m_top) {
            if (lua_gettop(m_state) > m_top + 1) {
                lua_replace(m_state, m_top + 1);
                lua_settop(m_state, m_top + 1);
            }
        } else {
            lua_settop(m_state, m_top);
        }
    }
    StackTopGuard(const StackTopGuard&) = delete;
    StackTopGuard& operator=(const StackTopGuard&) = delete;

private:
    lua_State* m_state;
    int m_top;
    int m_exceptions;
};

// One of the standard Lua libraries, installed by its opener.
class LuaDefaultLib : public LuaLibrary {
public:
    LuaDefaultLib(const char* name, lua_CFunction opener) : m_name(name), m_opener(opener) {
        LuaLibMan::AddLibrary(m_name, this);
    }
    ~LuaDefaultLib() override { LuaLibMan::RemLibrary(m_name, this); }

    bool Register(Ostrel& configuration) override {
        lua_State* L = configuration.GetState();
        StackTopGuard guard(L); // drops what the opener leaves
        m_opener(L);
        return true;
    }
    // the library's tables stay in the configuration's globals
    bool DeRegister(Ostrel&) override { return true; }

private:
    const char* m_name;
    lua_CFunction m_opener;
};

// The debugger library: a name that configurations can register, with no
// behaviour of its own beyond releasing the handles stored with it.
class LuaDebugger : public LuaLibrary {
public:
    LuaDebugger() { LuaLibMan::AddLibrary(LUALIB_DEBUGGER, this); }
    ~LuaDebugger() override { LuaLibMan::RemLibrary(LUALIB_DEBUGGER, this); }

    bool Register(Ostrel&) override { return true; }
    bool DeRegister(Ostrel& configuration) override {
        ClearLuaBindingObj(configuration);
        return true;
    }
};

int s_moduleAnchor; // an address inside this module

ModuleAllocHooks s_moduleHooks(ModuleOfAddress(&s_moduleAnchor));
thread_local std::vector<lua_State*> s_contextStack;
LuaDebugger s_debugger;

}  // namespace

namespace OstrelModule {

std::vector<lua_State*>& ContextStack() { return s_contextStack; }

void CreateBuiltInLibraries() {
    static LuaDefaultLib io(Ostrel::STDLIB_IO, luaopen_io);
    static LuaDefaultLib string(Ostrel::STDLIB_STRING, luaopen_string);
    static LuaDefaultLib table(Ostrel::STDLIB_TABLE, luaopen_table);
    static LuaDefaultLib math(Ostrel::STDLIB_MATH, luaopen_math);
    static LuaDefaultLib debug(Ostrel::STDLIB_DEBUG, luaopen_debug);
}

}  // namespace OstrelModule
