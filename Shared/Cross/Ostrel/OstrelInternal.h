// OstrelInternal.h: what the sources of the configuration state share and hosts never see.
//
// The private record behind an Ostrel, the host-call boundary through which every
// operation runs script code, the guards that keep the interpreter stack and the
// floating-point environment as they were, the check of the current table with its
// fatal diagnostic, the type mapping and the way back from a lua_State to its Ostrel.
// Nothing here is exported from the library.
#ifndef OSTREL_OSTRELINTERNAL_H
#define OSTREL_OSTRELINTERNAL_H

#include <cfenv>
#include <exception>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Lua/LuaEmbed.h"
#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"

class MemoryPool;
namespace LuaBinding {
class ObjInternalBase;
}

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
    // Instructions per host call; 0 for no budget.
    unsigned long instructionBudget = 0;
    // Times the alert callback was entered, so that an error report that failed on its
    // way through _ALERT knows whether the host saw the message.
    unsigned long alertDeliveries = 0;
    // Bound callables registered in this state, so that the destructor can tell the
    // handles that outlive it; and callables released while memory was too short to
    // detach their script functions, kept (with their names) until the state closes.
    std::unordered_set<LuaBinding::ObjInternalBase*> bindings;
    std::unordered_map<LuaBinding::ObjInternalBase*, std::string> releasedBindings;
    // The spare table (see PushSpareTable), for telling it on top of the stack without
    // pushing anything; and the levels of the table stack where it was entered again
    // from itself, counted instead of pushed: (stack index, times), deepest last.
    const void* spareTable = nullptr;
    std::vector<std::pair<int, unsigned long>> spareRepeats;
};

namespace OstrelDetail {

// The private record of an Ostrel, for the library's own sources.
struct InternalAccess {
    static OstrelInternal& Of(Ostrel& ostrel) { return *ostrel.m_internal; }
};

// ---- the host-call boundary ----------------------------------------------------------
//
// Host code and script code meet in every operation that can run script code: a
// metamethod of the current table, _ALERT, _PRINT, a bound variable's handler, a
// finaliser that a collection runs. Called from the host's own code, such an operation
// runs its body protected and under the state's instruction budget: an error (a script
// error, a C++ exception that a native function let out, memory exhaustion) reaches the
// alert callback, the interpreter stack and the table stack are as they were on entry,
// and the operation gives its failure result. Called from inside running script code
// (a native function, a callback), the body runs directly and an error travels on to
// the protected call of that code, as every other error there does. C++ exceptions of
// the body's own host code (a register callback, std::bad_alloc of a host container)
// leave the state restored and pass on to the caller.

// Runs body(L, data) as one host call; true when it finished. internal may be null:
// it is then looked up from L (a bare interpreter state has none, and its errors are
// dropped).
bool RunHostCall(lua_State* L, OstrelInternal* internal, lua_ProtectedBody body, void* data);

template <typename Body> bool HostCall(lua_State* L, OstrelInternal* internal, Body&& body) {
    using BodyType = std::remove_reference_t<Body>;
    return RunHostCall(
        L, internal, [](lua_State* state, void* data) { (*static_cast<BodyType*>(data))(state); }, &body);
}

// Sends the error object on top of the stack, which it removes, to the global _ALERT,
// protected; when that fails before the host saw the message, the message goes
// straight to the alert callback. internal may be null, as for RunHostCall.
void ReportError(lua_State* L, OstrelInternal* internal);

// Calls the alert callback with text, if one is set; an exception it throws is noted
// through the diagnostics service and goes no further, there being nobody left to tell.
void DeliverAlert(OstrelInternal& internal, const char* text);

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

// Stack slots that entering the spare table takes above the current table (PushSpareTable).
// Every table that becomes current keeps at least kOperationStackRoom slots reserved above
// it, made while the operation that entered it could still fail in the ordinary way: the
// constructor for the globals, each PushTable for the table it enters. A PushTable that
// fails later, even with no memory left, then enters the spare table without growing
// the stack; one that fails inside the spare table enters it again by counting
// (spareRepeats), so the host's PopTable always has a table to leave.
constexpr int kSpareTableRoom = 4;
static_assert(kSpareTableRoom <= kOperationStackRoom, "the spare table fits the reserved room");

// The fatal diagnostic of a misused current table: "LUA -- ostrel '%s'" with the name,
// or "LUA -- ostrel" when name is null. Reported at the caller's source location.
[[noreturn]] void FatalCurrentTable(const char* name, const char* file, int line);

// The top of the stack must be a table (the current table).
inline void CheckTableOnTop(lua_State* L, const char* name, const char* file = __builtin_FILE(),
                            int line = __builtin_LINE()) {
    if (lua_gettop(L) < 1 || !lua_istable(L, -1)) {
        FatalCurrentTable(name, file, line);
    }
}

// The top of the stack must be a table (the current table), with room above it for
// the few values that one operation pushes. Making room may run out of memory: call
// it inside a host call.
inline void CheckCurrentTable(lua_State* L, const char* name, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE()) {
    CheckTableOnTop(L, name, file, line);
    if (!lua_checkstack(L, kOperationStackRoom)) {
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

// Pushes the weak-keyed table of the registry that pushKey names (pushKey pushes the
// key), creating it when it is missing or was replaced by something else. Such tables
// map values to what the library keeps about them without keeping the values alive.
template <typename PushKey> void PushWeakKeyedRegistryTable(lua_State* L, PushKey pushKey) {
    pushKey(L);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) {
        return;
    }
    lua_pop(L, 1);
    lua_newtable(L);
    lua_newtable(L);
    lua_pushstring(L, "__mode");
    lua_pushstring(L, "k");
    lua_rawset(L, -3);
    lua_setmetatable(L, -2);
    pushKey(L);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

// The Ostrel of the registry entry _ConfigPointer, or null. Runs no script code and
// allocates nothing (it reads a copy of the entry kept under a light-userdata key).
Ostrel* FindOstrel(lua_State* L);

// Pushes the registry table kept under the light-userdata key, creating it when
// create is set (otherwise nil when there is none).
void PushRegistryTable(lua_State* L, const void* key, bool create);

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

// The first steps of storing a native function under name in the current table
// (RegisterCFunc, bindings): false when a function or userdata holds the name, which
// then stays; a value of another type is removed first.
bool PrepareNativeName(Ostrel& ostrel, const char* name);

// Pushes the state's spare table, empty and without a metatable: what a PushTable that
// failed enters, so that the host's PushTable and PopTable stay paired. Allocates
// nothing and runs no script code; needs kSpareTableRoom slots.
void PushSpareTable(lua_State* L);

// Copies the message of every failure that OstrelSave::LoadLua reports on `state' (a
// compile error before it goes to print, a call that fails in luax_callalert before its
// message goes to _ALERT) into a text, for as long as it lives. The attribute loader
// uses it to name the error of a nested file in the failure chain of the file that
// inherits it, whatever print and _ALERT do. Captures nest per thread: the
// innermost one for the state receives the message, and a destroyed capture brings the
// previous one back.
class ErrorCapture {
public:
    ErrorCapture(lua_State* state, std::string& text);
    ~ErrorCapture();
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    // Whether a message arrived since construction.
    bool Captured() const { return m_captured; }
    // Called where the failures are reported, with the state and the message (null
    // for an error object that is not text).
    static void Offer(lua_State* state, const char* message);

private:
    lua_State* m_state;
    std::string& m_text;
    bool m_captured;
    ErrorCapture* m_previous;
};

// Calls a host callback when it is set; the caller has restored the stack first.
inline void Notify(const Ostrel::TextCallback& callback, const char* text) {
    if (callback) {
        callback(text);
    }
}

// Calls a callback from inside a native function that a script called (L is in the
// middle of script code): the globals table is pushed for the callback's time, so
// that host code in it finds a current table for the name-based operations. What the
// callback throws becomes a script error where the interpreter called the native
// function.
void CallFromScript(lua_State* L, const Ostrel::TextCallback& callback, const char* text);

// The binding records of a closing state (LuaBinding.cpp): handles that outlive the
// state stop referring to it, before the interpreter state closes; callables whose
// script functions could not be detached are freed once it has closed.
void OrphanBindings(OstrelInternal& internal);
void FreeReleasedBindings(OstrelInternal& internal);

} // namespace OstrelDetail

#endif
