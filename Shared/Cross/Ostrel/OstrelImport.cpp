// OstrelImport.cpp: script import, once per name and state.
//
// The script function import(name) keeps per-state records (registry _ImportTable:
// 101 while a name's script runs, 303 once it has run) so that a name runs at most
// once, also in cycles. It compiles through the global _ImportCallback, by default
// Ostrel::Import, which asks the host's import callback for an Importer and reads the
// text from it piece by piece. Where scripts come from is the host's business: the
// stream importer and the resolution through the file service live in OstrelSave. A
// leading UTF-8 byte-order mark of an imported script is skipped.
#include "Ostrel/Ostrel.h"

#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "Ostrel/LuaExtension.h"
#include "Ostrel/OstrelInternal.h"

using namespace OstrelDetail;

namespace {

const double kImportRunning = 101;
const double kImportFinished = 303;

// What the reader hands to the compiler, and what it learnt when the host's importer
// failed: an exception must not cross the compiler's frames.
struct ImportSource {
    Ostrel::Importer* importer;
    bool failed = false;
    std::string failure;
    bool started = false; // a piece has been handed out
};

// A UTF-8 byte-order mark, which some editors put at the start of a file; it is not
// Lua, and luaL_loadfile skips it as later Lua releases do, so import does too. Only a
// mark whole in the first piece is recognised.
const char kByteOrderMark[] = "\xEF\xBB\xBF";

// Sets the import record of the name at nameIndex to value (nil when value is 0).
void SetImportRecord(lua_State* L, int records, int nameIndex, double value) {
    lua_pushvalue(L, nameIndex);
    if (value != 0) {
        lua_pushnumber(L, value);
    } else {
        lua_pushnil(L);
    }
    lua_rawset(L, records);
}

// The text of an error value for passing it on.
const char* ErrorText(lua_State* L, int index) {
    const char* text = lua_tostring(L, index);
    return text != nullptr ? text : "nil";
}

// The script function import(name).
int ImportFunction(lua_State* L) {
    if (lua_gettop(L) == 0 || !lua_isstring(L, -1)) {
        luax_error(L, false, "import called without valid parameters");
    }
    const int name = lua_gettop(L);
    lua_pushstring(L, kImportTableKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    const int records = lua_gettop(L);

    lua_pushvalue(L, name);
    lua_rawget(L, records);
    if (lua_type(L, -1) == LUA_TNUMBER) {
        return 0; // running or finished
    }
    lua_pop(L, 1);
    SetImportRecord(L, records, name, kImportRunning);

    lua_pushstring(L, "_ImportCallback");
    lua_gettable(L, LUA_GLOBALSINDEX);
    lua_pushvalue(L, name);
    if (lua_pcall(L, 1, 1, 0) != 0) {
        SetImportRecord(L, records, name, 0);
        luax_error(L, true, "%s", ErrorText(L, -1));
    }
    if (lua_pcall(L, 0, 0, 0) != 0) {
        SetImportRecord(L, records, name, 0);
        luax_error(L, true, "%s", ErrorText(L, -1));
    }
    SetImportRecord(L, records, name, kImportFinished);
    lua_settop(L, name);
    return 0;
}

} // namespace

namespace OstrelDetail {

void InstallImport(lua_State* L, lua_CFunction importCallback) {
    lua_pushstring(L, kImportTableKey);
    lua_newtable(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pushstring(L, "import");
    lua_pushcfunction(L, ImportFunction);
    lua_settable(L, LUA_GLOBALSINDEX);
    lua_pushstring(L, "_ImportCallback");
    lua_pushcfunction(L, importCallback);
    lua_settable(L, LUA_GLOBALSINDEX);
}

} // namespace OstrelDetail

int Ostrel::Import(lua_State* L) {
    const char* text = lua_gettop(L) > 0 ? lua_tostring(L, -1) : nullptr;
    if (text == nullptr || text[0] == '\0') {
        luax_error(L, false, "import called without valid parameters");
    }
    const std::string name(text);
    Ostrel* ostrel = FindOstrel(L);
    if (ostrel == nullptr) {
        luax_error(L, false, "import called without valid self");
    }
    const ImportCallback& callback = ostrel->m_internal->importCallback;
    if (!callback) {
        luax_error(L, false, "import not set for this state");
    }

    bool callbackFailed = false;
    std::string failure;
    std::unique_ptr<Importer> importer;
    // As for the other callbacks, the globals are the current table while it runs.
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    try {
        importer.reset(callback(name.c_str()));
    } catch (const std::exception& error) {
        callbackFailed = true;
        failure = error.what();
    }
    lua_pop(L, 1);
    if (callbackFailed) {
        luax_error(L, false, "%s", failure.c_str());
    }
    if (!importer) {
        luax_error(L, false, "failed to import '%s', file failed to open", name.c_str());
    }

    ImportSource source;
    source.importer = importer.get();
    const int status = lua_load(L, ImportReader, &source, name.c_str());
    // The importer goes before any error is raised, on every path.
    importer.reset();
    if (source.failed) {
        luax_error(L, false, "%s", source.failure.c_str());
    }
    if (status != 0) {
        luax_error(L, false, "%s", ErrorText(L, -1));
    }
    return 1;
}

const char* Ostrel::ImportReader(lua_State*, void* data, std::size_t* size) {
    ImportSource& source = *static_cast<ImportSource*>(data);
    const char* text = nullptr;
    unsigned length = 0;
    *size = 0;
    if (source.failed) {
        return nullptr;
    }
    try {
        source.importer->Read(text, length);
    } catch (const std::exception& error) {
        source.failed = true;
        source.failure = error.what();
        return nullptr;
    }
    if (text == nullptr || length == 0) {
        return nullptr;
    }
    if (!source.started && length >= 3 && std::memcmp(text, kByteOrderMark, 3) == 0) {
        text += 3;
        length -= 3;
    }
    source.started = true;
    if (length == 0) {
        return ImportReader(nullptr, data, size); // the mark was the whole piece
    }
    *size = length;
    return text;
}
