// OstrelTrust.cpp: what an untrusted configuration state (Ostrel::UNTRUSTED) changes.
//
// Such a state runs files written by strangers, so the ways a script reaches files
// are confined to the host's mounted folders:
//   - the base library's dofile, loadfile and require are replaced by versions that
//     open files only through VirtualFiles::OpenStreamInMount (mounted aliases, no
//     link out of a mount), with the base library's results, messages and package
//     rules otherwise (Lua 5.0's require: _LOADED, LUA_PATH, _REQUIREDNAME);
//   - the interpreter is switched to source only, which makes every loader of the
//     state refuse precompiled chunks (loadstring and RunString included);
//   - the io library (which brings os) cannot be registered;
//   - the file import callback of VirtualFilesOnImport is confined like dofile.
// The replacements are made in the globals at construction, before any script runs,
// so no script ever holds the unconfined functions.
//
// What it does not do: limit memory or time, confine callbacks and libraries that the
// host supplies itself, or keep the debug library out (the host decides whether to
// register it).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Lua/LuaHooks.h"
#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Ostrel/OstrelInternal.h"
#include "Ostrel/OstrelSave.h"
#include "Platform/VirtualFiles.h"

namespace {

const char* const kOutsideMounts = "outside the mounted folders";

// ---- reading a confined file ---------------------------------------------------------

// The compiler's reader over a stream. A UTF-8 byte-order mark at the start is no
// part of the chunk and is dropped, as the base library's loader does.
struct MountedFileReader {
    DataStream* stream;
    bool started = false;
    char buffer[LUAL_BUFFERSIZE];
};

const char* ReadMountedPiece(lua_State*, void* data, size_t* size) {
    MountedFileReader& reader = *static_cast<MountedFileReader*>(data);
    *size = reader.stream->Read(reader.buffer, sizeof reader.buffer);
    if (*size > sizeof reader.buffer) {
        *size = 0; // a stream that claims more than it was given is at its end
    }
    const char* piece = reader.buffer;
    if (!reader.started) {
        reader.started = true;
        static const unsigned char kByteOrderMark[] = {0xEF, 0xBB, 0xBF};
        if (*size >= sizeof kByteOrderMark &&
            std::memcmp(piece, kByteOrderMark, sizeof kByteOrderMark) == 0) {
            piece += sizeof kByteOrderMark;
            *size -= sizeof kByteOrderMark;
        }
    }
    return *size > 0 ? piece : nullptr;
}

// Loads the file name under a mount as luaL_loadfile loads a file: 0 with the chunk on
// top of the stack, LUA_ERRFILE with "cannot read NAME: REASON" when it cannot be
// opened, or the compiler's status and message. A null name is standard input, which
// lies outside every mount.
int LoadMountedFile(lua_State* L, const char* name) {
    const char* reason = nullptr;
    std::string chunkName;
    DataStreamHandle file;
    try {
        std::string resolved;
        if (name == nullptr || !VirtualFiles::ResolvePathInMount(name, resolved)) {
            reason = kOutsideMounts;
        } else {
            errno = 0;
            file = VirtualFiles::OpenStreamInMount(name, STREAM_MODE_READ);
            if (!file) {
                reason = errno != 0 ? std::strerror(errno) : "not a regular file";
            }
        }
        chunkName = std::string("@") + (name != nullptr ? name : "stdin");
    } catch (const std::bad_alloc&) {
        file.Reset();
        reason = "not enough memory";
    }
    if (reason != nullptr) {
        lua_pushfstring(L, "cannot read %s: %s", name != nullptr ? name : "stdin", reason);
        return LUA_ERRFILE;
    }
    MountedFileReader reader;
    reader.stream = file.Get();
    return lua_load(L, ReadMountedPiece, &reader, chunkName.c_str());
}

// ---- the confined base functions -------------------------------------------------------

int MountedLoadFile(lua_State* L) {
    const char* name = luaL_optstring(L, 1, nullptr);
    if (LoadMountedFile(L, name) == 0) {
        return 1;
    }
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

int MountedDoFile(lua_State* L) {
    const char* name = luaL_optstring(L, 1, nullptr);
    const int base = lua_gettop(L);
    if (LoadMountedFile(L, name) != 0) {
        return lua_error(L);
    }
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - base;
}

// require, with Lua 5.0's rules and messages; only the files it can open differ.
const char* const kLoadedTable = "_LOADED";
const char* const kRequiredName = "_REQUIREDNAME";
const char* const kPathVariable = "LUA_PATH";
const char* const kDefaultPath = "?;?.lua";

// What _LOADED holds for a package while its file runs, so that a package requiring
// itself is caught instead of recursing.
char packageLoadingMark;

void PushGlobal(lua_State* L, const char* name) {
    lua_pushstring(L, name);
    lua_gettable(L, LUA_GLOBALSINDEX);
}

void PopIntoGlobal(lua_State* L, const char* name) {
    lua_pushstring(L, name);
    lua_insert(L, -2);
    lua_settable(L, LUA_GLOBALSINDEX);
}

// The global LUA_PATH, else the environment variable of that name, else the default.
void PushSearchPath(lua_State* L) {
    PushGlobal(L, kPathVariable);
    if (lua_isstring(L, -1)) {
        return;
    }
    lua_pop(L, 1);
    const char* fromEnvironment = std::getenv(kPathVariable);
    lua_pushstring(L, fromEnvironment != nullptr ? fromEnvironment : kDefaultPath);
}

// Tries the templates of the path in order, each "?" standing for the package name.
// Returns the status of the last load tried; on success the chunk is on top of the
// stack, on a failure other than a file that cannot be read its message is.
int LoadFromPath(lua_State* L, const std::string& packageName, const std::string& path) {
    int status = LUA_ERRFILE;
    size_t start = 0;
    while (status == LUA_ERRFILE && start <= path.size()) {
        size_t separator = path.find(';', start);
        if (separator == std::string::npos) {
            separator = path.size();
        }
        std::string fileName;
        for (size_t index = start; index < separator; ++index) {
            if (path[index] == '?') {
                fileName += packageName;
            } else {
                fileName += path[index];
            }
        }
        start = separator + 1;
        if (fileName.empty()) {
            continue;
        }
        status = LoadMountedFile(L, fileName.c_str());
        if (status == LUA_ERRFILE) {
            lua_pop(L, 1);
        }
    }
    return status;
}

int LoadPackage(lua_State* L, const char* name, size_t nameLength, std::string& path) {
    try {
        PushSearchPath(L);
        path.assign(lua_tostring(L, -1), lua_strlen(L, -1));
        lua_pop(L, 1);
        return LoadFromPath(L, std::string(name, nameLength), path);
    } catch (const std::bad_alloc&) {
        lua_pushstring(L, "not enough memory");
        return LUA_ERRMEM;
    }
}

int MountedRequire(lua_State* L) {
    size_t nameLength = 0;
    const char* name = luaL_checklstring(L, 1, &nameLength);
    lua_settop(L, 1);
    PushGlobal(L, kLoadedTable); // 2
    if (!lua_istable(L, 2)) {
        return luaL_error(L, "`%s' is not a table", kLoadedTable);
    }
    lua_pushvalue(L, 1);
    lua_rawget(L, 2); // 3: what _LOADED holds now
    if (lua_islightuserdata(L, 3) && lua_touserdata(L, 3) == &packageLoadingMark) {
        return luaL_error(L, "loop requiring package `%s'", name);
    }
    if (lua_toboolean(L, 3)) {
        return 1;
    }

    // The path text lives in a string of ours while the loads push and pop. Script
    // errors unwind as C++ exceptions, so it is freed on every way out.
    std::string path;
    const int status = LoadPackage(L, name, nameLength, path);
    if (status == LUA_ERRFILE) {
        return luaL_error(L, "could not load package `%s' from path `%s'", name, path.c_str());
    }
    if (status != 0) {
        return luaL_error(L, "error loading package `%s' (%s)", name, lua_tostring(L, -1));
    }
    // 4: the chunk
    PushGlobal(L, kRequiredName); // 5: the name of an outer require
    lua_pushvalue(L, 1);
    PopIntoGlobal(L, kRequiredName);
    lua_pushvalue(L, 1);
    lua_pushlightuserdata(L, &packageLoadingMark);
    lua_rawset(L, 2);

    lua_pushvalue(L, 4);
    const int run = lua_pcall(L, 0, 1, 0); // 6: the result or the error

    lua_pushvalue(L, 5);
    PopIntoGlobal(L, kRequiredName);
    if (run != 0) {
        // Forget the mark so that a later require tries again; the error goes on.
        lua_pushvalue(L, 1);
        lua_pushvalue(L, 3);
        lua_rawset(L, 2);
        lua_pushvalue(L, 6);
        return lua_error(L);
    }
    if (lua_isnil(L, 6)) {
        lua_pushboolean(L, 1);
        lua_replace(L, 6);
    }
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 6);
    lua_rawset(L, 2);
    lua_pushvalue(L, 6);
    return 1;
}

void SetGlobalFunction(lua_State* L, const char* name, lua_CFunction function) {
    lua_pushstring(L, name);
    lua_pushcfunction(L, function);
    lua_rawset(L, LUA_GLOBALSINDEX);
}

bool EqualIgnoringCase(const char* left, const char* right) {
    for (;; ++left, ++right) {
        const char a = (*left >= 'A' && *left <= 'Z') ? static_cast<char>(*left - 'A' + 'a') : *left;
        const char b = (*right >= 'A' && *right <= 'Z') ? static_cast<char>(*right - 'A' + 'a') : *right;
        if (a != b) {
            return false;
        }
        if (a == '\0') {
            return true;
        }
    }
}

} // namespace

namespace OstrelDetail {

void InstallUntrustedLoaders(lua_State* L) {
    lua_setsourceonly(L, 1);
    SetGlobalFunction(L, "dofile", MountedDoFile);
    SetGlobalFunction(L, "loadfile", MountedLoadFile);
    SetGlobalFunction(L, "require", MountedRequire);
}

bool UntrustedMayRegister(const char* name) {
    // The registry compares names without regard to case, and so must this.
    return name == nullptr || !EqualIgnoringCase(name, Ostrel::STDLIB_IO);
}

Ostrel::Importer* ImportFromMountedFile(const char* name) {
    DataStreamHandle handle = VirtualFiles::OpenStreamInMount(name, STREAM_MODE_READ);
    if (!handle) {
        return nullptr;
    }
    // Without an object the handle still owns the stream and deletes it.
    return new (std::nothrow) OstrelSave::Importer(handle);
}

} // namespace OstrelDetail
