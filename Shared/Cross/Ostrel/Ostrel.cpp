// Ostrel.cpp: the core of the configuration state.
//
// Construction and destruction, the one-time initialisation of the process (the
// interpreter's memory pool and hooks), the host-call boundary with the instruction
// budget and the reporting of errors, the state's name, the way back from a lua_State
// to its Ostrel, running script text, the host callbacks and the two script functions
// _PRINT and _ALERT through which output and errors reach the host. Values, tables,
// references, native functions and import live in the other Ostrel*.cpp files; the
// library registry and the built-in library objects in LuaLibMan.cpp and OstrelModule.cpp.
#include "Ostrel/Ostrel.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "Lua/LuaHooks.h"
#include "Lua/lauxlib.h"
#include "Lua/lualib.h"
#include "Ostrel/LuaExtension.h"
#include "Ostrel/LuaLibMan.h"
#include "Ostrel/OstrelInternal.h"
#include "Ostrel/OstrelModule.h"
#include "Platform/Diag.h"
#include "Platform/Memory.h"

const char* const Ostrel::STDLIB_IO = "io";
const char* const Ostrel::STDLIB_STRING = "string";
const char* const Ostrel::STDLIB_TABLE = "table";
const char* const Ostrel::STDLIB_MATH = "math";
const char* const Ostrel::STDLIB_DEBUG = "debug";

namespace OstrelDetail {

const char* const kConfigPointerKey = "_ConfigPointer";
const char* const kConfigNameKey = "_ConfigName";
const char* const kTagsKey = "_Tags";
const char* const kImportTableKey = "_ImportTable";

void FatalCurrentTable(const char* name, const char* file, int line) {
    DiagSetLocation(file, line);
    if (name != nullptr) {
        DiagFatal("LUA -- ostrel '%s'", name);
    }
    DiagFatal("LUA -- ostrel");
}

void EnsureStackRoom(lua_State* L, int count, const char* file, int line) {
    if (!lua_checkstack(L, count)) {
        FatalCurrentTable(nullptr, file, line);
    }
}

Ostrel::LuaType TypeOfValue(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TBOOLEAN:
        return Ostrel::LUATYPE_BOOLEAN;
    case LUA_TNUMBER:
        return Ostrel::LUATYPE_NUMBER;
    case LUA_TSTRING:
        return Ostrel::LUATYPE_STRING;
    case LUA_TTABLE:
        return Ostrel::LUATYPE_TABLE;
    case LUA_TFUNCTION:
        return Ostrel::LUATYPE_FUNCTION;
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA:
        return Ostrel::LUATYPE_USERDATA;
    default: // none, nil, threads
        return Ostrel::LUATYPE_NIL;
    }
}

namespace {

// Registry keys that are light userdata: pushing them allocates nothing and cannot start
// a collection, as pushing a string key can.
const char kConfigPointerCopyKey = 0;
const char kSpareTableKey = 0;

} // namespace

Ostrel* FindOstrel(lua_State* L) {
    // One slot is always free: native functions get LUA_MINSTACK of them, and every
    // operation on the current table keeps room above it.
    if (L == nullptr) {
        return nullptr;
    }
    lua_pushlightuserdata(L, const_cast<char*>(&kConfigPointerCopyKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    Ostrel* ostrel = lua_islightuserdata(L, -1) ? static_cast<Ostrel*>(lua_touserdata(L, -1)) : nullptr;
    lua_pop(L, 1);
    return ostrel;
}

void PushRegistryTable(lua_State* L, const void* key, bool create) {
    lua_pushlightuserdata(L, const_cast<void*>(key));
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!create || lua_istable(L, -1)) {
        return;
    }
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushlightuserdata(L, const_cast<void*>(key));
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

// ---- the host-call boundary -----------------------------------------------------------

namespace {

// Arms the instruction budget for the outermost host call and takes it back afterwards.
class BudgetScope {
public:
    BudgetScope(lua_State* L, const OstrelInternal* internal) : m_state(L), m_armed(false) {
        if (internal != nullptr && internal->instructionBudget != 0 && lua_getinstructionbudget(L) < 0) {
            const unsigned long limit = static_cast<unsigned long>(LONG_MAX);
            lua_setinstructionbudget(L, static_cast<long>(std::min(internal->instructionBudget, limit)));
            m_armed = true;
        }
    }
    ~BudgetScope() {
        if (m_armed) {
            lua_setinstructionbudget(m_state, -1);
        }
    }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

private:
    lua_State* m_state;
    bool m_armed;
};

OstrelInternal* InternalOf(lua_State* L) {
    Ostrel* ostrel = FindOstrel(L);
    return ostrel != nullptr ? &InternalAccess::Of(*ostrel) : nullptr;
}

// The text of an error object without allocating: strings as they are, numbers formatted
// into scratch, anything else "nil" (as _ALERT does).
const char* ErrorText(lua_State* L, int index, char (&scratch)[64]) {
    if (lua_type(L, index) == LUA_TSTRING) {
        return lua_tostring(L, index);
    }
    if (lua_type(L, index) == LUA_TNUMBER) {
        std::snprintf(scratch, sizeof scratch, LUA_NUMBER_FMT, lua_tonumber(L, index));
        return scratch;
    }
    return "nil";
}

// The protected part of ReportError: data is the stack index of the message.
void CallAlertFunction(lua_State* L, void* data) {
    const int message = *static_cast<int*>(data);
    lua_checkstack(L, 2);
    lua_pushstring(L, "_ALERT");
    lua_gettable(L, LUA_GLOBALSINDEX);
    if (lua_isfunction(L, -1)) {
        lua_pushvalue(L, message);
        lua_call(L, 1, 0);
    }
}

} // namespace

bool RunHostCall(lua_State* L, OstrelInternal* internal, lua_ProtectedBody body, void* data) {
    if (internal == nullptr) {
        internal = InternalOf(L);
    }
    // The budget is armed by the outermost host call that runs script code, also when
    // the host wraps its calls in protected calls of its own (a loader that runs files
    // inside lua_cpcall); once armed, nested calls share it.
    BudgetScope budget(L, internal);
    if (lua_isprotected(L)) {
        body(L, data);
        return true;
    }
    const int top = lua_gettop(L);
    if (lua_runprotected(L, body, data) == 0) {
        return true;
    }
    ReportError(L, internal);
    lua_settop(L, top);
    return false;
}

void ReportError(lua_State* L, OstrelInternal* internal) {
    if (internal == nullptr) {
        internal = InternalOf(L);
    }
    int message = lua_gettop(L);
    const unsigned long deliveries = internal != nullptr ? internal->alertDeliveries : 0;
    if (lua_runprotected(L, CallAlertFunction, &message) != 0 && internal != nullptr &&
        internal->alertDeliveries == deliveries) {
        char scratch[64];
        DeliverAlert(*internal, ErrorText(L, message, scratch));
    }
    lua_settop(L, message - 1);
}

void DeliverAlert(OstrelInternal& internal, const char* text) {
    ++internal.alertDeliveries;
    if (!internal.alertCallback) {
        return;
    }
    try {
        internal.alertCallback(text);
    } catch (const std::exception& error) {
        DiagTrace("LUA -- alert callback failed: %s", error.what());
    } catch (...) {
        DiagTrace("LUA -- alert callback failed");
    }
}

void CallFromScript(lua_State* L, const Ostrel::TextCallback& callback, const char* text) {
    if (!callback) {
        return;
    }
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    callback(text);
    lua_pop(L, 1);
}

void PushLuaFunc(lua_State* L, const Ostrel::LuaFunc& function) {
    const int count = static_cast<int>(function.count);
    EnsureStackRoom(L, count + 1);
    for (int i = 0; i < count; ++i) {
        lua_pushlightuserdata(L, function.upvalues != nullptr ? function.upvalues[i] : nullptr);
    }
    lua_pushcclosure(L, function.func, count);
}

} // namespace OstrelDetail

using namespace OstrelDetail;

// The interpreter's memory pool: made at the first construction, it lives until the
// library is unloaded. Function-local so that it is destroyed after the library
// objects made later by the same initialisation.
MemoryPool& OstrelDetail::InterpreterPool() {
    static MemoryPool pool("Lua", POOL_KIND_GENERAL, 0);
    return pool;
}

namespace {

// The pool that new interpreter blocks of this thread come from, when a ThreadPoolScope
// chose one; otherwise the pool "Lua".
thread_local MemoryPool* t_threadPool = nullptr;

// A new block comes from this thread's pool; an existing block stays in the pool it came
// from, whichever thread resizes or frees it, so no block ever reaches another pool.
void* InterpreterRealloc(void* block, size_t size) {
    if (size > UINT_MAX) {
        return nullptr; // the interpreter raises its memory error
    }
    if (block != nullptr) {
        return PoolRealloc(PoolOfBlock(block), block, static_cast<unsigned>(size));
    }
    MemoryPool& pool = t_threadPool != nullptr ? *t_threadPool : InterpreterPool();
    return PoolRealloc(pool, nullptr, static_cast<unsigned>(size));
}

void InterpreterFree(void* block) {
    PoolFree(PoolOfBlock(block), block);
}

// Called by the interpreter, in place of ending the process, for an error raised
// outside every protected call.
void InterpreterFatalExit(int status) {
    DiagSetLocation(__FILE__, __LINE__);
    DiagFatal("LUA -- Fatal error (%d)", status);
}

// The one-time initialisation of the process; a state constructed on another thread
// while the first is being constructed waits for it to finish.
std::once_flag s_initialisation;

void InitialiseProcess() {
    InterpreterPool();
    lua_setallochooks(InterpreterRealloc, InterpreterFree);
    lua_setexithook(InterpreterFatalExit);
    OstrelModule::CreateBuiltInLibraries();
}

} // namespace

Ostrel::Importer::~Importer() = default;

Ostrel::ThreadPoolScope::ThreadPoolScope(MemoryPool& pool) : m_previous(t_threadPool) {
    t_threadPool = &pool;
}

Ostrel::ThreadPoolScope::~ThreadPoolScope() {
    t_threadPool = m_previous;
}

namespace {

// Registry _ConfigName = name, or nil for a null name.
void StoreName(lua_State* L, const char* name) {
    lua_checkstack(L, 2);
    lua_pushstring(L, kConfigNameKey);
    if (name != nullptr) {
        lua_pushstring(L, name);
    } else {
        lua_pushnil(L);
    }
    lua_rawset(L, LUA_REGISTRYINDEX);
}

// Everything of a new state after lua_open; it can fail only for want of memory.
struct Construction {
    Ostrel* ostrel;
    const char* name;
    lua_CFunction alert;
    lua_CFunction print;
    lua_CFunction import;
    bool untrusted;
};

void ConstructState(lua_State* L, void* data) {
    const Construction& c = *static_cast<Construction*>(data);
    lua_pushstring(L, kTagsKey);
    lua_newtable(L);
    lua_rawset(L, LUA_REGISTRYINDEX);

    lua_pushstring(L, kConfigPointerKey);
    lua_pushlightuserdata(L, c.ostrel);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pushlightuserdata(L, const_cast<char*>(&kConfigPointerCopyKey));
    lua_pushlightuserdata(L, c.ostrel);
    lua_rawset(L, LUA_REGISTRYINDEX);

    StoreName(L, c.name);

    // The table a failed PushTable enters, made now because then there may be no memory.
    PushRegistryTable(L, &kSpareTableKey, true);
    InternalAccess::Of(*c.ostrel).spareTable = lua_topointer(L, -1);
    lua_pop(L, 1);

    lua_pushstring(L, "_ALERT");
    lua_pushcfunction(L, c.alert);
    lua_settable(L, LUA_GLOBALSINDEX);
    lua_pushstring(L, "_PRINT");
    lua_pushcfunction(L, c.print);
    lua_settable(L, LUA_GLOBALSINDEX);

    // The opener leaves its library table on the stack.
    const int top = lua_gettop(L);
    luaopen_base(L);
    lua_settop(L, top);

    InstallImport(L, c.import);
    if (c.untrusted) {
        InstallUntrustedLoaders(L);
    }

    lua_pushvalue(L, LUA_GLOBALSINDEX);
    // The room above the first current table (see kSpareTableRoom).
    lua_checkstack(L, kOperationStackRoom);
}

} // namespace

void OstrelDetail::PushSpareTable(lua_State* L) {
    // Emptied and stripped of a metatable each time: it behaves as a new table that
    // belongs nowhere. Nothing here allocates or runs script code.
    lua_pushlightuserdata(L, const_cast<char*>(&kSpareTableKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    const int table = lua_gettop(L);
    lua_pushnil(L);
    lua_setmetatable(L, table);
    lua_pushnil(L);
    while (lua_next(L, table)) {
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_rawset(L, table);
    }
}

Ostrel::Ostrel(const char* name, Trust trust) : m_internal(std::make_unique<OstrelInternal>()) {
    m_internal->trust = trust;
    std::call_once(s_initialisation, InitialiseProcess);

    lua_State* L = lua_open();
    if (L == nullptr) {
        throw std::bad_alloc();
    }
    Construction construction{this, name, Alert, Print, Import, trust == UNTRUSTED};
    if (lua_runprotected(L, ConstructState, &construction) != 0) {
        lua_close(L);
        throw std::bad_alloc();
    }
    m_internal->state = L;
}

Ostrel::~Ostrel() {
    // Libraries release what they hold for this state while it is still open.
    LuaLibMan::DeRegisterLibAll(*this);
    OrphanBindings(*m_internal);
    lua_State* L = m_internal->state;
    lua_settop(L, 0);
    // Finalisers run while the state closes; the budget holds for them too. The state
    // is gone afterwards, so the budget is not taken back.
    if (m_internal->instructionBudget != 0) {
        const unsigned long limit = static_cast<unsigned long>(LONG_MAX);
        lua_setinstructionbudget(L, static_cast<long>(std::min(m_internal->instructionBudget, limit)));
    }
    lua_close(L);
    m_internal->state = nullptr;
    FreeReleasedBindings(*m_internal);
    m_internal.reset();
}

lua_State* Ostrel::GetState() const {
    return m_internal->state;
}

Ostrel::Trust Ostrel::GetTrust() const {
    return m_internal->trust;
}

const char* Ostrel::GetName() const {
    lua_State* L = m_internal->state;
    const char* name = nullptr;
    HostCall(L, m_internal.get(), [&name](lua_State* L) {
        lua_checkstack(L, 1);
        lua_pushstring(L, kConfigNameKey);
        lua_rawget(L, LUA_REGISTRYINDEX);
        // The registry keeps the string alive after it leaves the stack.
        name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
        lua_pop(L, 1);
    });
    return name;
}

void Ostrel::SetName(const char* name) {
    HostCall(m_internal->state, m_internal.get(), [name](lua_State* L) { StoreName(L, name); });
}

Ostrel* Ostrel::GetOstrel(lua_State* L) {
    Ostrel* ostrel = FindOstrel(L);
    return ostrel != nullptr && ostrel->m_internal->state == L ? ostrel : nullptr;
}

Ostrel* Ostrel::GetParentOstrel(lua_State* L) {
    Ostrel* ostrel = FindOstrel(L);
    return ostrel != nullptr && ostrel->m_internal->state != L ? ostrel : nullptr;
}

bool Ostrel::RunString(const char* text, bool callFunction) {
    if (text == nullptr) {
        return false;
    }
    lua_State* L = m_internal->state;
    OstrelInternal* internal = m_internal.get();
    bool ran = false;
    HostCall(L, internal, [&](lua_State* L) {
        static const std::size_t kCallBufferSize = 2048;
        char callText[kCallBufferSize];
        const char* run = text;
        if (callFunction && std::strlen(text) <= kCallBufferSize - 4 && GetType(text) == LUATYPE_FUNCTION) {
            std::snprintf(callText, sizeof callText, "%s();", text);
            run = callText;
        }
        // The steps of lua_dostring, with the report of an error made safe: _ALERT may
        // raise errors of its own.
        const int top = lua_gettop(L);
        int status;
        {
            FloatingPointExceptionMask mask;
            status = luaL_loadbuffer(L, run, std::strlen(run), run);
            if (status == 0) {
                status = lua_pcall(L, 0, 0, 0);
            }
            if (status != 0) {
                ReportError(L, internal);
            }
        }
        lua_settop(L, top);
        ran = status == 0;
        // May collect at once, and finalisers may fail: still inside the host call.
        lua_setgcthreshold(L, 10240);
    });
    return ran;
}

void Ostrel::DoGarbageCollectionNow() {
    HostCall(m_internal->state, m_internal.get(), [](lua_State* L) { lua_setgcthreshold(L, 0); });
}

void Ostrel::SetInstructionBudget(unsigned long instructions) {
    m_internal->instructionBudget = instructions;
}

unsigned long Ostrel::GetInstructionBudget() const {
    return m_internal->instructionBudget;
}

void Ostrel::SetOnPrint(const TextCallback& callback) {
    m_internal->printCallback = callback;
}
void Ostrel::SetOnAlert(const TextCallback& callback) {
    m_internal->alertCallback = callback;
}
void Ostrel::SetOnRegister(const TextCallback& callback) {
    m_internal->registerCallback = callback;
}
void Ostrel::SetOnClear(const TextCallback& callback) {
    m_internal->clearCallback = callback;
}
void Ostrel::SetOnImport(const ImportCallback& callback) {
    m_internal->importCallback = callback;
}

// The callbacks run inside script code: what they throw becomes a script error where
// the interpreter called _PRINT or _ALERT.

int Ostrel::Print(lua_State* L) {
    const char* text = lua_gettop(L) > 0 ? lua_tostring(L, -1) : nullptr;
    if (text == nullptr) {
        luax_error(L, false, "Print called without valid parameters");
    }
    Ostrel* ostrel = FindOstrel(L);
    if (ostrel == nullptr) {
        luax_error(L, false, "Print called without valid self");
    }
    CallFromScript(L, ostrel->m_internal->printCallback, text);
    return 0;
}

int Ostrel::Alert(lua_State* L) {
    Ostrel* ostrel = FindOstrel(L);
    if (ostrel == nullptr) {
        return 0;
    }
    const char* text = lua_gettop(L) > 0 && lua_isstring(L, -1) ? lua_tostring(L, -1) : "nil";
    OstrelInternal& internal = *ostrel->m_internal;
    ++internal.alertDeliveries;
    CallFromScript(L, internal.alertCallback, text);
    return 0;
}
