// LuaGameData.cpp: the attribute file loader and its script functions Inherit,
// Reference and InheritMeta (see LuaGameData.h), and the published names.
//
// A load has two halves. The host half, plain C++, checks the name, finds the file under
// the roots, reads it into memory and folds it into the checksum. The script half parks
// the caller's GameData and MetaData, runs the file, stores the copies and puts the
// working globals back; it touches the interpreter and runs inside one protected call,
// so that nothing a file does (an error, a table nested too deep, memory running out)
// leaves the loader with parked globals or escapes to the host. Files nest through the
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
#include <memory>
#include <string>

#include <boost/function.hpp>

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

// globals[key] = the value on top of the stack, which is popped; no metamethods.
void SetGlobalFromTop(lua_State* L, const char* key) {
    lua_pushstring(L, key);
    lua_insert(L, -2);
    lua_rawset(L, LUA_GLOBALSINDEX);
}

void SetGlobalNil(lua_State* L, const char* key) {
    lua_pushnil(L);
    SetGlobalFromTop(L, key);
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

// Runs body(L) in protected mode. False when it raised a script error, whose message
// (or a note that the error object was not text) goes to error. The body must not let
// C++ exceptions out.
template <typename Body> bool RunProtected(lua_State* L, Body& body, std::string& error) {
    struct Trampoline {
        static int Call(lua_State* state) {
            (*static_cast<Body*>(lua_touserdata(state, 1)))(state);
            return 0;
        }
    };
    const int top = lua_gettop(L);
    const int status = lua_cpcall(L, &Trampoline::Call, &body);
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
    std::string storeError; // a script error while storing the copies
    bool storeFailed = false;

    // Parks, runs, stores and restores. The parked values stay in this frame, so the
    // working globals come back whatever the inner protected call ran into.
    void operator()(lua_State* L) {
        PushGlobal(L, "GameData");
        const int savedData = lua_gettop(L);
        PushGlobal(L, "MetaData");
        const int savedMeta = lua_gettop(L);
        lua_pushvalue(L, savedData);
        SetGlobalFromTop(L, parkedData);
        SetGlobalNil(L, "GameData");
        lua_pushvalue(L, savedMeta);
        SetGlobalFromTop(L, parkedMeta);
        SetGlobalNil(L, "MetaData");

        auto runAndStore = [this](lua_State* state) { RunAndStore(state); };
        std::string error;
        if (!RunProtected(L, runAndStore, error)) {
            storeFailed = true;
            storeError.swap(error);
        }

        lua_pushvalue(L, savedData);
        SetGlobalFromTop(L, "GameData");
        SetGlobalNil(L, parkedData);
        lua_pushvalue(L, savedMeta);
        SetGlobalFromTop(L, "MetaData");
        SetGlobalNil(L, parkedMeta);
    }

    void RunAndStore(lua_State* L) {
        const int top = lua_gettop(L);
        if (!OstrelSave::LoadLua(*configuration, *stream)) {
            loadLuaFailed = true;
            return;
        }
        lua_settop(L, top); // what the chunk returned
        PushGlobal(L, "GameData");
        if (!lua_istable(L, -1)) {
            notATable = true;
            return;
        }
        lua_newtable(L);
        luax_tableclone(L, -2, -1);
        SetGlobalFromTop(L, name);
        lua_pop(L, 1);

        lua_newtable(L);
        PushGlobal(L, "MetaData");
        if (lua_istable(L, -1)) {
            luax_tableclone(L, -1, -2);
        }
        lua_pop(L, 1);
        SetGlobalFromTop(L, metaName);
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
    // code, which may raise. When the current table is the globals (as it normally is),
    // all of it runs protected, with the globals pushed as the current table of the
    // protected frame, so that such a file cannot take the host down here.
    lua_State* L = m_configuration.GetState();
    const bool globalsCurrent = lua_gettop(L) > 0 && lua_rawequal(L, -1, LUA_GLOBALSINDEX);
    auto reset = [this, globalsCurrent](lua_State* state) {
        if (globalsCurrent) {
            lua_pushvalue(state, LUA_GLOBALSINDEX);
        }
        m_inheritMeta.Reset();
        m_reference.Reset();
        m_inherit.Reset();
        luax_clearglobals(state);
        lua_setgcthreshold(state, 0);
        BindScriptFunctions();
    };
    if (!globalsCurrent) {
        reset(L); // another table is current: it cannot be reached from a protected frame
        return;
    }
    std::string error;
    if (!RunProtected(L, reset, error)) {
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
    if (!RunProtected(L, isLoaded, error)) {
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
            ranProtected = RunProtected(L, run, error);
            captured = capture.Captured();
        }
        if (!ranProtected) {
            // Parking or restoring itself failed (the memory ran out).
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
