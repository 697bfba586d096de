// LuaGameData.cpp: the attribute file loader and its script functions Inherit,
// Reference and InheritMeta (see LuaGameData.h), and the published names.
//
// A load has two halves. The host half, plain C++, checks the name, finds the file under
// the roots, reads it into memory and folds it into the checksum. The script half parks
// the caller's GameData and MetaData, runs the file, stores the copies and puts the
// working globals back. All of the loader's work on the interpreter runs through the
// interpreter's protected helper of the host-call boundary (RunStep), so that nothing a
// file does (an error, a table nested too deep, memory running out at any request)
// leaves the loader with parked globals or escapes to the host or to the fatal-exit
// handler: each step either completes or changes nothing that the next cannot undo
// without allocating (see FileRun). Files nest through the
// script functions: every level is one LoadingFile on m_loading, which is also where
// cycles and the nesting limit are seen and where a failed level leaves the text of its
// failure for the level above.
//
// Globals are read and written raw: a metatable that a file sets on the globals table
// must not be able to redirect the loader's own bookkeeping.
//
// This file does not map directories (LuaGameDataMapper.cpp) and does not compile or
// run text itself: OstrelSave::LoadLua does.
#include "Ostrel/LuaGameData.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include <boost/function.hpp>

#include "Lua/lauxlib.h"
#include "Ostrel/LuaExtension.h"
#include "Ostrel/Ostrel.h"
#include "Ostrel/OstrelInternal.h"
#include "Ostrel/OstrelSave.h"
#include "Platform/DataStream.h"
#include "Platform/Diag.h"
#include "Platform/VirtualFiles.h"

using namespace OstrelDetail;

namespace LuaGameData {

const char* GetGameDataTableName() {
    return "GameData";
}
const char* GetMetaDataTableName() {
    return "MetaData";
}
const char* GetInheritTag() {
    return "$INHERIT";
}
const char* GetRefTag() {
    return "$REF";
}
const char* GetMetaDataTag() {
    return "$METADATATAG";
}
const char* GetMetaColourTag() {
    return "$METACOLOURTAG";
}

LoadObserver::~LoadObserver() = default;
void LoadObserver::OnEdge(const Edge&) {}
void LoadObserver::OnFileDone(const char*, const char*, bool, const char*) {}

namespace {

const char* const kMetaSuffix = "_meta";
typedef boost::function1<LuaBinding::StackVar, const char*> ScriptFunction;

// Pushes globals[key] without metamethods.
void PushGlobal(lua_State* L, const char* key) {
    lua_pushstring(L, key);
    lua_rawget(L, LUA_GLOBALSINDEX);
}

// Whether the name's ".." parts climb above the folder it is joined to. Files name
// other files, and a stranger's file must not reach outside the tree it came with.
bool ClimbsAboveRoot(const char* name) {
    int depth = 0;
    const char* cursor = name;
    while (*cursor != '\0') {
        const char* start = cursor;
        while (*cursor != '\0' && *cursor != '/' && *cursor != '\\') {
            ++cursor;
        }
        const std::size_t length = static_cast<std::size_t>(cursor - start);
        if (length == 2 && start[0] == '.' && start[1] == '.') {
            if (--depth < 0) {
                return true;
            }
        } else if (length > 0 && !(length == 1 && start[0] == '.')) {
            ++depth;
        }
        if (*cursor != '\0') {
            ++cursor;
        }
    }
    return false;
}

bool StartsWithByteOrderMark(const char* bytes, unsigned length) {
    return length >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
           static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF;
}

// Runs body(L) as one step of the loader's work: protected, in the running frame (the
// current table stays current), through the protected helper of the host-call boundary.
// A step catches its own errors even inside running script code, since every level of
// a nested load has globals to put back: false when the body raised a script error or
// ran out of memory, or let a std::exception out (a callback of the host that threw),
// with the message (or a note that the error object was not text) in error. The stack
// is as on entry either way. Other exceptions pass on, the state restored.
template <typename Body> bool RunStep(lua_State* L, Body& body, std::string& error) {
    struct Trampoline {
        static void Call(lua_State* state, void* data) { (*static_cast<Body*>(data))(state); }
    };
    const int top = lua_gettop(L);
    int status;
    try {
        status = lua_runprotected(L, &Trampoline::Call, &body);
    } catch (const std::bad_alloc&) {
        error = "not enough memory";
        return false;
    } catch (const std::exception& exception) {
        error = exception.what();
        return false;
    }
    if (status != 0) {
        error = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(error object is not a string)";
    }
    lua_settop(L, top);
    return status == 0;
}

} // namespace

// What the script functions reach their loader through. The loader clears it when it
// goes, so that a binding shared with a copy that outlives it fails cleanly.
struct Loader::Link {
    Loader* loader;
};

// The function object of one script function.
struct Loader::Binding {
    std::shared_ptr<Link> link;
    LuaBinding::StackVar (Loader::*member)(const char*);
    const char* functionName;

    LuaBinding::StackVar operator()(const char* name) const {
        if (link->loader == nullptr) {
            throw LuaBinding::Exception(std::string("function '") + functionName +
                                        "' belongs to an attribute loader that no longer exists");
        }
        return (link->loader->*member)(name);
    }
};

// One file that is loading: its name, the chunk name it runs under, and what its
// failure leaves for the level above.
struct Loader::LoadingFile {
    std::string name;
    std::string chunkName;
    // The message of the run-time error that ended the file (see ErrorCapture).
    std::string runError;
    // The chain text of the last Inherit or Reference that failed in this file; its
    // script error carries the same text followed by the script call stack.
    std::string failedChain;
};

// The script half of one load (see the top of the file).
//
// Every change it makes to the globals is either one that may need memory, made while a
// failure still leaves nothing to undo, or one that needs none: storing into a key that
// holds a value, or storing nil. The key strings are made first and kept on the stack,
// so that no later step makes a string either (which could also start a collection, and
// with it a file's finalisers). Only putting GameData and MetaData back may need memory,
// when the file's run rehashed the globals after clearing them; that is tried twice (the
// first failure's collection may have freed enough), and should it still fail, the
// caller's tables stay parked under their names and the load fails.
struct Loader::FileRun {
    Ostrel* configuration;
    DataStream* stream;
    const char* name;
    const char* metaName;
    const char* parkedData;
    const char* parkedMeta;
    // Results.
    bool loadLuaFailed = false;
    bool notATable = false;
    std::string storeError; // a script error while parking, storing the copies or restoring
    bool storeFailed = false;

    // Stack indices of this frame: the key strings and the caller's values.
    int dataKey = 0;
    int metaKey = 0;
    int parkedDataKey = 0;
    int parkedMetaKey = 0;
    int savedData = 0;
    int savedMeta = 0;

    // Parks, runs, stores and restores.
    void operator()(lua_State* L) {
        luaL_checkstack(L, 16, "attribute file");
        dataKey = PushKey(L, "GameData");
        metaKey = PushKey(L, "MetaData");
        parkedDataKey = PushKey(L, parkedData);
        parkedMetaKey = PushKey(L, parkedMeta);
        savedData = PushValueOf(L, dataKey);
        savedMeta = PushValueOf(L, metaKey);

        std::string error;
        auto park = [this](lua_State* state) {
            Store(state, parkedDataKey, savedData);
            Store(state, parkedMetaKey, savedMeta);
        };
        if (!RunStep(L, park, error)) {
            Clear(L, parkedDataKey);
            Clear(L, parkedMetaKey);
            Failed(error);
            return;
        }
        Clear(L, dataKey);
        Clear(L, metaKey);

        // An exception that passes the step (not a std::exception) goes on once the
        // globals are back.
        auto runAndStore = [this](lua_State* state) { RunAndStore(state); };
        std::exception_ptr passing;
        try {
            if (!RunStep(L, runAndStore, error)) {
                Failed(error);
            }
        } catch (...) {
            passing = std::current_exception();
        }

        auto restore = [this](lua_State* state) {
            Store(state, dataKey, savedData);
            Store(state, metaKey, savedMeta);
        };
        if (!RunStep(L, restore, error) && !RunStep(L, restore, error)) {
            Failed(error); // the caller's tables stay under the parked names
        } else {
            Clear(L, parkedDataKey);
            Clear(L, parkedMetaKey);
        }
        if (passing) {
            std::rethrow_exception(passing);
        }
    }

    void RunAndStore(lua_State* L) {
        const int top = lua_gettop(L);
        if (!OstrelSave::LoadLua(*configuration, *stream)) {
            loadLuaFailed = true;
            return;
        }
        lua_settop(L, top); // what the chunk returned
        luaL_checkstack(L, 8, "attribute file");
        const int data = PushValueOf(L, dataKey);
        if (!lua_istable(L, data)) {
            notATable = true;
            return;
        }
        // Both copies and both keys first; then the meta copy, and the data copy last,
        // so that a failure leaves the file not loaded rather than half stored.
        lua_newtable(L);
        const int dataCopy = lua_gettop(L);
        luax_tableclone(L, data, dataCopy);
        lua_newtable(L);
        const int metaCopy = lua_gettop(L);
        const int meta = PushValueOf(L, metaKey);
        if (lua_istable(L, meta)) {
            luax_tableclone(L, meta, metaCopy);
        }
        const int nameKey = PushKey(L, name);
        const int metaNameKey = PushKey(L, metaName);
        const int previousMeta = PushValueOf(L, metaNameKey);
        Store(L, metaNameKey, metaCopy);
        auto storeData = [nameKey, dataCopy](lua_State* state) { Store(state, nameKey, dataCopy); };
        std::string error;
        if (!RunStep(L, storeData, error)) {
            Store(L, metaNameKey, previousMeta); // its key holds a value now: no memory needed
            lua_pushstring(L, error.c_str());
            lua_error(L);
        }
    }

private:
    void Failed(std::string& error) {
        if (!storeFailed) {
            storeFailed = true;
            storeError.swap(error);
        }
    }

    static int PushKey(lua_State* L, const char* key) {
        lua_pushstring(L, key);
        return lua_gettop(L);
    }

    // Pushes globals[the key at index key], raw.
    static int PushValueOf(lua_State* L, int key) {
        lua_pushvalue(L, key);
        lua_rawget(L, LUA_GLOBALSINDEX);
        return lua_gettop(L);
    }

    // globals[the key at index key] = the value at index value, raw. Needs no memory when
    // the key holds a value or the value is nil.
    static void Store(lua_State* L, int key, int value) {
        if (lua_isnil(L, value)) {
            Clear(L, key);
            return;
        }
        lua_pushvalue(L, key);
        lua_pushvalue(L, value);
        lua_rawset(L, LUA_GLOBALSINDEX);
    }

    // globals[the key at index key] = nil, raw; never needs memory.
    static void Clear(lua_State* L, int key) {
        PushValueOf(L, key);
        const bool present = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (present) {
            lua_pushvalue(L, key);
            lua_pushnil(L);
            lua_rawset(L, LUA_GLOBALSINDEX);
        }
    }
};

// ---------------------------------------------------------------- construction

Loader::Loader(Ostrel& configuration, const std::vector<std::string>& roots)
    : m_configuration(configuration), m_roots(roots), m_loadCounter(0), m_openedFileCounter(0), m_checksum(0),
      m_checksumLength(0), m_link(std::make_shared<Link>(Link{this})), m_observer(nullptr) {
    BindScriptFunctions();
}

Loader::Loader(const Loader& other)
    : m_configuration(other.m_configuration), m_roots(other.m_roots), m_inherit(other.m_inherit),
      m_reference(other.m_reference), m_inheritMeta(other.m_inheritMeta), m_loadCounter(other.m_loadCounter),
      m_openedFileCounter(other.m_openedFileCounter), m_checksum(other.m_checksum),
      m_checksumLength(other.m_checksumLength), m_link(other.m_link), m_observer(other.m_observer) {}

Loader::~Loader() {
    if (m_link->loader == this) {
        m_link->loader = nullptr;
    }
    // The members release the bindings in reverse order of declaration: InheritMeta,
    // Reference, Inherit; then the roots go.
}

void Loader::BindScriptFunctions() {
    m_inherit = LuaBinding::Bind(&m_configuration, "Inherit",
                                 ScriptFunction(Binding{m_link, &Loader::Inherit, "Inherit"}));
    m_reference = LuaBinding::Bind(&m_configuration, "Reference",
                                   ScriptFunction(Binding{m_link, &Loader::Reference, "Reference"}));
    m_inheritMeta = LuaBinding::Bind(&m_configuration, "InheritMeta",
                                     ScriptFunction(Binding{m_link, &Loader::InheritMeta, "InheritMeta"}));
}

void Loader::Reset() {
    if (!m_loading.empty()) {
        // Clearing the state would pull the running files' globals and the script
        // functions that are on the call stack from under them.
        DiagTrace("LUAGAMEDATA -- Reset ignored while a file loads");
        return;
    }
    if (m_link->loader != this) {
        m_link = std::make_shared<Link>(Link{this}); // a copy's own bindings from now on
    }
    // Releasing and registering the functions writes the current table, and clearing
    // writes the globals; a metatable that a file left on them turns that into script
    // code, which may raise, and the collection runs the files' finalisers. Each part
    // runs as a protected step in the host's frame, whatever table is current there; a
    // clearing or a collection that ends early does not keep the functions from being
    // bound again.
    lua_State* L = m_configuration.GetState();
    auto clear = [this](lua_State* state) {
        m_inheritMeta.Reset();
        m_reference.Reset();
        m_inherit.Reset();
        luax_clearglobals(state);
    };
    auto collect = [](lua_State* state) { lua_setgcthreshold(state, 0); };
    auto bind = [this](lua_State*) { BindScriptFunctions(); };
    std::string error;
    if (!RunStep(L, clear, error) || !RunStep(L, collect, error)) {
        DiagTrace("LUAGAMEDATA -- Reset: %s", error.c_str());
    }
    if (!RunStep(L, bind, error)) {
        DiagTrace("LUAGAMEDATA -- Reset: %s", error.c_str());
    }
}

unsigned long Loader::GetCRC() const {
    return m_checksum;
}

// ---------------------------------------------------------------- Load

bool Loader::Load(const char* name) {
    return LoadFile(name, "Load");
}

bool Loader::Fail(const std::string& cause, const char* traceFormat, const char* traceArgument) {
    m_lastError = cause;
    DiagTrace(traceFormat, traceArgument);
    return false;
}

std::string Loader::ChainOfLoading(const char* name) const {
    std::string chain;
    for (const auto& file : m_loading) {
        chain += file->name;
        chain += " -> ";
    }
    return chain + name;
}

bool Loader::LoadFile(const char* name, const char* via) {
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    ++m_loadCounter;
    const unsigned number = m_loadCounter;
    m_lastError.clear();

    const std::size_t nameLength = std::strlen(name);
    if (nameLength > kMaxNameLength) {
        const std::string cause = "Name of " + std::to_string(nameLength) + " characters is longer than " +
                                  std::to_string(kMaxNameLength) + ": " + std::string(name, 40) + "...";
        return Fail(cause, "LUAGAMEDATA -- %s", cause.c_str());
    }
    if (ClimbsAboveRoot(name)) {
        const std::string cause = std::string("Name climbs above its search root: ") + name;
        return Fail(cause, "LUAGAMEDATA -- %s", cause.c_str());
    }

    lua_State* L = m_configuration.GetState();
    bool loaded = false;
    auto isLoaded = [name, &loaded](lua_State* state) {
        PushGlobal(state, name);
        loaded = lua_istable(state, -1);
    };
    std::string error;
    if (!RunStep(L, isLoaded, error)) {
        return Fail(error, "LUAGAMEDATA -- Could not Load %s", name);
    }
    if (loaded) {
        return true;
    }

    for (const auto& file : m_loading) {
        if (file->name == name) {
            const std::string cause = std::string(via) + " cycle: " + ChainOfLoading(name);
            return Fail(cause, "LUAGAMEDATA -- %s", cause.c_str());
        }
    }
    if (m_loading.size() >= kMaxNesting) {
        const std::string cause = std::string(via) + " nesting deeper than " + std::to_string(kMaxNesting) +
                                  " files: " + ChainOfLoading(name);
        return Fail(cause, "LUAGAMEDATA -- %s", cause.c_str());
    }

    // A state for files from strangers opens only files that lie inside their mount,
    // links followed; a link that leads out of it reads as no file at all.
    const bool confined = m_configuration.GetTrust() == Ostrel::UNTRUSTED;
    char path[PathUtil::MAX_PATH_LENGTH];
    bool found = false;
    for (const std::string& root : m_roots) {
        if (!PathUtil::AppendPath(path, root.c_str(), name)) {
            const std::string cause = "Search root '" + root + "' and name '" + name + "' do not fit in " +
                                      std::to_string(PathUtil::MAX_PATH_LENGTH) + " characters";
            return Fail(cause, "LUAGAMEDATA -- %s", cause.c_str());
        }
        std::string resolved;
        if (VirtualFiles::GetFileType(path) == FILE_TYPE_FILE &&
            (!confined || VirtualFiles::ResolvePathInMount(path, resolved))) {
            found = true;
            break;
        }
    }
    if (!found) {
        return Fail(std::string("Could not find ") + name, "LUAGAMEDATA -- Could not find %s", name);
    }

    char parkedData[32];
    char parkedMeta[32];
    std::snprintf(parkedData, sizeof parkedData, "t_%u", number);
    std::snprintf(parkedMeta, sizeof parkedMeta, "tm_%u", number);

    ++m_openedFileCounter;
    DataStreamHandle handle = confined ? VirtualFiles::OpenStreamInMount(path, STREAM_MODE_READ)
                                       : VirtualFiles::OpenStream(path, STREAM_MODE_READ);
    if (!handle) {
        return Fail(std::string("Could not Load ") + path, "LUAGAMEDATA -- Could not Load %s", path);
    }

    // The whole file in memory, folded into the checksum. A stream that the file
    // service already holds in memory is used in place.
    MemoryStream* text = dynamic_cast<MemoryStream*>(handle.Get());
    std::unique_ptr<MemoryStream> copy;
    if (text != nullptr) {
        FoldIntoChecksum(text->GetBuffer(), text->GetLen());
    } else {
        copy = std::make_unique<MemoryStream>();
        copy->SetStreamName(handle->GetStreamName());
        const unsigned length = handle->GetLen();
        if (length == 0) {
            copy->Open(0, STREAM_MODE_READWRITE); // empty: the empty chunk runs
        } else {
            copy->Open(length, STREAM_MODE_READWRITE);
            char block[4096];
            unsigned got;
            while ((got = handle->Read(block, sizeof block)) != 0) {
                copy->Write(block, got);
            }
            FoldIntoChecksum(copy->GetBuffer(), copy->GetLen());
            copy->SetPos(0);
        }
        text = copy.get();
    }
    // A leading UTF-8 byte-order mark is not Lua text; its bytes stay in the checksum.
    if (text->GetPos() == 0 && StartsWithByteOrderMark(text->GetBuffer(), text->GetLen())) {
        text->SetPos(3);
    }

    const std::string metaName = std::string(name) + kMetaSuffix;
    FileRun run;
    run.configuration = &m_configuration;
    run.stream = text;
    run.name = name;
    run.metaName = metaName.c_str();
    run.parkedData = parkedData;
    run.parkedMeta = parkedMeta;
    bool ok = false;
    {
        m_loading.push_back(std::make_unique<LoadingFile>(LoadingFile{name, text->GetStreamName(), {}, {}}));
        struct LeaveLoading {
            std::vector<std::unique_ptr<LoadingFile>>& loading;
            ~LeaveLoading() { loading.pop_back(); }
        } leave{m_loading};
        LoadingFile& loading = *m_loading.back(); // nested loads add entries; this one stays put

        bool ranProtected;
        bool captured;
        {
            ErrorCapture capture(L, loading.runError);
            ranProtected = RunStep(L, run, error);
            captured = capture.Captured();
        }
        if (!ranProtected) {
            // Making the keys failed (the memory ran out); nothing changed.
            Fail(error, "LUAGAMEDATA -- Could not Load %s", path);
        } else if (run.loadLuaFailed) {
            Fail(DescribeRunFailure(loading, path, captured), "LUAGAMEDATA -- Could not Load %s", path);
        } else if (run.notATable) {
            Fail(std::string("Could not find GameData table '") + path + "'",
                 "LUAGAMEDATA -- Could not find GameData table '%s'", path);
        } else if (run.storeFailed) {
            Fail(run.storeError, "LUAGAMEDATA -- Could not Load %s", path);
        } else {
            m_lastError.clear();
            ok = true;
        }
    }
    if (m_observer != nullptr) {
        m_observer->OnFileDone(name, path, ok, m_lastError.c_str());
    }
    return ok;
}

void Loader::FoldIntoChecksum(const char* bytes, unsigned length) {
    if (length == 0) {
        return;
    }
    m_checksum = static_cast<unsigned>(
        crc32(m_checksum, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(length)));
    m_checksumLength += length;
}

std::string Loader::DescribeRunFailure(const LoadingFile& file, const char* path, bool captured) const {
    if (!captured) {
        return std::string("Could not Load ") + path; // the error's own report failed
    }
    // A failed Inherit or Reference: its own chain, without the call stack that the
    // script error carries after it.
    const std::string head = file.failedChain.substr(0, file.failedChain.find('\n'));
    if (!head.empty() && file.runError.compare(0, head.size(), head) == 0) {
        return file.failedChain;
    }
    return file.runError;
}

// ---------------------------------------------------------------- script functions

int Loader::CallerLine(lua_State* L, const std::string& chunkName) const {
    lua_Debug record;
    for (int level = 1; lua_getstack(L, level, &record); ++level) {
        if (lua_getinfo(L, "Sl", &record) && record.source != nullptr && chunkName == record.source) {
            return record.currentline;
        }
    }
    return -1;
}

std::string Loader::CallerPosition(lua_State* L) const {
    if (m_loading.empty()) {
        lua_Debug record;
        if (lua_getstack(L, 1, &record) && lua_getinfo(L, "Sl", &record) && record.currentline > 0) {
            return std::string(record.short_src) + ":" + std::to_string(record.currentline) + ": ";
        }
        return std::string();
    }
    const LoadingFile& file = *m_loading.back();
    const int line = CallerLine(L, file.chunkName);
    return line > 0 ? file.name + ":" + std::to_string(line) + ": " : file.name + ": ";
}

void Loader::NotifyEdge(lua_State* L, Edge::Kind kind, const char* name) {
    if (m_observer == nullptr) {
        return;
    }
    Edge edge;
    edge.kind = kind;
    edge.from = m_loading.empty() ? nullptr : m_loading.back()->name.c_str();
    edge.to = name;
    edge.line = m_loading.empty() ? -1 : CallerLine(L, m_loading.back()->chunkName);
    m_observer->OnEdge(edge);
}

LuaBinding::StackVar Loader::PushCopyOf(lua_State* L, const char* name, const char* tag, const char* via) {
    const int top = lua_gettop(L);
    if (!LoadFile(name, via)) {
        std::string chain = CallerPosition(L) + "Failed to load \"" + name + "\"";
        if (!m_lastError.empty()) {
            chain += "\n" + m_lastError;
        }
        if (!m_loading.empty()) {
            m_loading.back()->failedChain = chain;
        }
        throw LuaBinding::Exception(chain);
    }
    lua_settop(L, top);
    lua_newtable(L);
    PushGlobal(L, name);
    if (!lua_istable(L, -1)) {
        // Only a host that replaced the stored table from inside a load gets here.
        throw LuaBinding::Exception(CallerPosition(L) + "Failed to load \"" + name + "\"");
    }
    luax_tableclone(L, -1, -2);
    lua_pop(L, 1);
    lua_pushstring(L, tag);
    lua_pushstring(L, name);
    lua_rawset(L, -3);
    return LuaBinding::StackVar(L, 0);
}

LuaBinding::StackVar Loader::Inherit(const char* name) {
    lua_State* L = LuaBinding::GetContext();
    NotifyEdge(L, Edge::INHERIT, name);
    if (name[0] == '\0' || std::strchr(name, '.') == nullptr) {
        lua_newtable(L);
        return LuaBinding::StackVar(L, 0);
    }
    return PushCopyOf(L, name, GetInheritTag(), "Inherit");
}

LuaBinding::StackVar Loader::Reference(const char* name) {
    lua_State* L = LuaBinding::GetContext();
    NotifyEdge(L, Edge::REFERENCE, name);
    if (std::strchr(name, '.') == nullptr) {
        throw LuaBinding::Exception(std::string("Found illegal reference \"") + name + "\"");
    }
    return PushCopyOf(L, name, GetRefTag(), "Reference");
}

LuaBinding::StackVar Loader::InheritMeta(const char* name) {
    lua_State* L = LuaBinding::GetContext();
    NotifyEdge(L, Edge::INHERIT_META, name);
    lua_newtable(L);
    if (name[0] == '\0') {
        return LuaBinding::StackVar(L, 0);
    }
    const std::string metaName = std::string(name) + kMetaSuffix;
    PushGlobal(L, metaName.c_str());
    if (!lua_istable(L, -1)) {
        luax_error(L, true, "Failed to load meta table for '%s'", metaName.c_str());
    }
    luax_tableclone(L, -1, -2);
    lua_pop(L, 1);
    return LuaBinding::StackVar(L, 0);
}

} // namespace LuaGameData
