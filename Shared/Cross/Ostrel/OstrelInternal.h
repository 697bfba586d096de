// OstrelInternal.h: what the sources of the configuration state share and hosts never see.
//
// The private record behind an Ostrel, the guards that keep the interpreter stack and
// the floating-point environment as they were, the check of the current table with its
// fatal diagnostic, the type mapping and the way back from a lua_State to its Ostrel.
// Nothing here is exported from the library.
#ifndef OSTREL_OSTRELINTERNAL_H
#define OSTREL_OSTRELINTERNAL_H

#include <cfenv>
#include <exception>

#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"

class MemoryPool;

// Fields in the order of their construction; destruction runs in reverse, so the
// callbacks go import first, print last.
struct OstrelInternal {
    lua_State* state = nullptr;
    Ostrel::Trust trust = Ostrel::TRUSTED;
    Ostrel::TextCallback printCallback;
    Ostrel::TextCallback alertCallback;
    Ostrel::TextCallback registerCallback;
    Ostrel::TextCallback clearCallback;
    Ostrel::ImportCallback importCallback;
};

namespace OstrelDetail {

// Registry keys and globals that the library owns.
extern const char* const kConfigPointerKey;
extern const char* const kConfigNameKey;
extern const char* const kTagsKey;
extern const char* const kImportTableKey;

// Restores the stack top when the scope it guards is left normally. An interpreter
// error unwinds as an exception with its error object on top of the stack, and the
// protected call that catches it takes the object from there and resets frames and
// stack to its own level, which lies below every guard in between; restoring the top
// on the way would lose the error object, so a guard leaves the stack alone while an
// exception passes. Host exceptions are kept out of guarded scopes (callbacks run
// after them) or handled where they can arise.
class StackTopGuard {
public:
    explicit StackTopGuard(lua_State* L) : StackTopGuard(L, lua_gettop(L)) {}
    // Restores to top rather than to the present top.
    StackTopGuard(lua_State* L, int top)
        : m_state(L), m_top(top), m_exceptionsOnEntry(std::uncaught_exceptions()) {}
    ~StackTopGuard() {
        if (std::uncaught_exceptions() == m_exceptionsOnEntry) {
            lua_settop(m_state, m_top);
        }
    }
    StackTopGuard(const StackTopGuard&) = delete;
    StackTopGuard& operator=(const StackTopGuard&) = delete;

    int Top() const { return m_top; }

private:
    lua_State* m_state;
    int m_top;
    int m_exceptionsOnEntry;
};

// Masks every floating-point exception for as long as it lives; afterwards the saved
// environment comes back and every pending flag is cleared.
class FloatingPointExceptionMask {
public:
    FloatingPointExceptionMask() { std::feholdexcept(&m_saved); }
    ~FloatingPointExceptionMask() {
        // Restoring the environment also brings back the flags pending on entry; the
        // clearing afterwards leaves none, whatever the script or the host had raised.
        std::fesetenv(&m_saved);
        std::feclearexcept(FE_ALL_EXCEPT);
    }
    FloatingPointExceptionMask(const FloatingPointExceptionMask&) = delete;
    FloatingPointExceptionMask& operator=(const FloatingPointExceptionMask&) = delete;

private:
    std::fenv_t m_saved;
};

// Stack slots that one operation on the current table may push.
constexpr int kOperationStackRoom = 8;

// The fatal diagnostic of a misused current table: "LUA -- ostrel '%s'" with the name,
// or "LUA -- ostrel" when name is null. Reported at the caller's source location.
[[noreturn]] void FatalCurrentTable(const char* name, const char* file, int line);

// The top of the stack must be a table (the current table), with room above it for
// the few values that one operation pushes.
inline void CheckCurrentTable(lua_State* L, const char* name, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE()) {
    if (lua_gettop(L) < 1 || !lua_istable(L, -1) || !lua_checkstack(L, kOperationStackRoom)) {
        FatalCurrentTable(name, file, line);
    }
}

// Room for count more values on the stack, or a fatal diagnostic (the interpreter
// refuses to grow the stack of a frame beyond its limit).
void EnsureStackRoom(lua_State* L, int count, const char* file = __builtin_FILE(),
                     int line = __builtin_LINE());

// The library's type of the value at index (never LUATYPE_BOUNDVAR).
Ostrel::LuaType TypeOfValue(lua_State* L, int index);

// The pool "Lua" from which the interpreter takes all of its memory once the first
// state has been constructed.
MemoryPool& InterpreterPool();

// The Ostrel of the registry entry _ConfigPointer, or null.
Ostrel* FindOstrel(lua_State* L);

// Pushes the closure made from function: its upvalues as light userdata, in order.
void PushLuaFunc(lua_State* L, const Ostrel::LuaFunc& function);

// Installs script import into a new state: the import records (registry _ImportTable)
// and the globals import and _ImportCallback (the latter is importCallback).
void InstallImport(lua_State* L, lua_CFunction importCallback);

// Confines a new untrusted state (OstrelTrust.cpp): its dofile, loadfile and require
// open files under mounted aliases only, and it loads source text only.
void InstallUntrustedLoaders(lua_State* L);

// Whether an untrusted state may register the library of that name (io may not).
bool UntrustedMayRegister(const char* name);

// The import callback of VirtualFilesOnImport for untrusted states: paths under
// mounted aliases only, as dofile in such a state.
Ostrel::Importer* ImportFromMountedFile(const char* name);

// Calls a host callback when it is set; the caller has restored the stack first.
inline void Notify(const Ostrel::TextCallback& callback, const char* text) {
    if (callback) {
        callback(text);
    }
}

} // namespace OstrelDetail

#endif
