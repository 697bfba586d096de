// Ostrel.cpp: the core of the configuration state.
//
// Construction and destruction, the one-time initialisation of the process (the
// interpreter's memory pool and hooks), the state's name, the way back from a lua_State
// to its Ostrel, running script text, the host callbacks and the two script functions
// _PRINT and _ALERT through which output and errors reach the host. Values, tables,
// references, native functions and import live in the other Ostrel*.cpp files; the
// library registry and the built-in library objects in LuaLibMan.cpp and OstrelModule.cpp.
#include "Ostrel/Ostrel.h"

#include <cstdio>
#include <cstring>
#include <climits>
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

Ostrel* FindOstrel(lua_State* L) {
    if (L == nullptr) {
        return nullptr;
    }
    lua_pushstring(L, kConfigPointerKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    Ostrel* ostrel = lua_islightuserdata(L, -1) ? static_cast<Ostrel*>(lua_touserdata(L, -1)) : nullptr;
    lua_pop(L, 1);
    return ostrel;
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

void* InterpreterRealloc(void* block, size_t size) {
    if (size > UINT_MAX) {
        return nullptr; // the interpreter raises its memory error
    }
    return PoolRealloc(InterpreterPool(), block, static_cast<unsigned>(size));
}

void InterpreterFree(void* block) {
    PoolFree(InterpreterPool(), block);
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

Ostrel::Ostrel(const char* name, Trust trust) : m_internal(std::make_unique<OstrelInternal>()) {
    m_internal->trust = trust;
    std::call_once(s_initialisation, InitialiseProcess);

    lua_State* L = lua_open();
    if (L == nullptr) {
        throw std::bad_alloc();
    }
    m_internal->state = L;

    lua_pushstring(L, kTagsKey);
    lua_newtable(L);
    lua_rawset(L, LUA_REGISTRYINDEX);

    lua_pushstring(L, kConfigPointerKey);
    lua_pushlightuserdata(L, this);
    lua_rawset(L, LUA_REGISTRYINDEX);

    SetName(name);

    lua_pushstring(L, "_ALERT");
    lua_pushcfunction(L, Alert);
    lua_settable(L, LUA_GLOBALSINDEX);
    lua_pushstring(L, "_PRINT");
    lua_pushcfunction(L, Print);
    lua_settable(L, LUA_GLOBALSINDEX);

    // The opener leaves its library table on the stack.
    const int top = lua_gettop(L);
    luaopen_base(L);
    lua_settop(L, top);

    InstallImport(L, Import);
    if (trust == UNTRUSTED) {
        InstallUntrustedLoaders(L);
    }

    lua_pushvalue(L, LUA_GLOBALSINDEX);
}

Ostrel::~Ostrel() {
    // Libraries release what they hold for this state while it is still open.
    LuaLibMan::DeRegisterLibAll(*this);
    lua_State* L = m_internal->state;
    lua_settop(L, 0);
    lua_close(L);
    m_internal->state = nullptr;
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
    lua_pushstring(L, kConfigNameKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    // The registry keeps the string alive after it leaves the stack.
    const char* name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
    lua_pop(L, 1);
    return name;
}

void Ostrel::SetName(const char* name) {
    lua_State* L = m_internal->state;
    lua_pushstring(L, kConfigNameKey);
    if (name != nullptr) {
        lua_pushstring(L, name);
    } else {
        lua_pushnil(L);
    }
    lua_rawset(L, LUA_REGISTRYINDEX);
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

    static const std::size_t kCallBufferSize = 2048;
    char callText[kCallBufferSize];
    const char* run = text;
    if (callFunction && std::strlen(text) <= kCallBufferSize - 4 && GetType(text) == LUATYPE_FUNCTION) {
        std::snprintf(callText, sizeof callText, "%s();", text);
        run = callText;
    }

    const int top = lua_gettop(L);
    int status;
    {
        FloatingPointExceptionMask mask;
        status = lua_dostring(L, run);
    }
    // Whatever the chunk returned goes, so that the current table is on top again.
    lua_settop(L, top);
    lua_setgcthreshold(L, 10240);
    return status == 0;
}

void Ostrel::DoGarbageCollectionNow() {
    lua_setgcthreshold(m_internal->state, 0);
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

namespace {

// Host callbacks run inside script calls. An exception must not cross the
// interpreter's frames, so one derived from std::exception becomes a script error with
// its text; the text is copied before the error is raised outside the handler.
bool CallHostCallback(const Ostrel::TextCallback& callback, const char* text, std::string& failure) {
    try {
        callback(text);
        return true;
    } catch (const std::exception& error) {
        failure = error.what();
        return false;
    }
}

} // namespace

int Ostrel::Print(lua_State* L) {
    const char* text = lua_gettop(L) > 0 ? lua_tostring(L, -1) : nullptr;
    if (text == nullptr) {
        luax_error(L, false, "Print called without valid parameters");
    }
    Ostrel* ostrel = FindOstrel(L);
    if (ostrel == nullptr) {
        luax_error(L, false, "Print called without valid self");
    }
    const TextCallback& callback = ostrel->m_internal->printCallback;
    if (callback) {
        std::string failure;
        if (!CallHostCallback(callback, text, failure)) {
            luax_error(L, false, "%s", failure.c_str());
        }
    }
    return 0;
}

int Ostrel::Alert(lua_State* L) {
    Ostrel* ostrel = FindOstrel(L);
    if (ostrel == nullptr) {
        return 0;
    }
    const char* text = lua_gettop(L) > 0 && lua_isstring(L, -1) ? lua_tostring(L, -1) : "nil";
    const TextCallback& callback = ostrel->m_internal->alertCallback;
    if (callback) {
        std::string failure;
        if (!CallHostCallback(callback, text, failure)) {
            luax_error(L, false, "%s", failure.c_str());
        }
    }
    return 0;
}
