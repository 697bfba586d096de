// fuzz_gamedata.cpp: libFuzzer target for the attribute file loader.
//
// Each input describes a small tree of attribute files, written into a scratch folder
// mounted as DATA: (search root DATA:Attrib): for each file a few statements chosen from
// a list of what real and hostile files do (Inherit, Reference and InheritMeta of other
// files of the tree, so that graphs with cycles arise; errors, syntax errors, tables
// nested too deep or containing themselves, temporaries overwritten, a metatable on the
// globals, calls through pcall and coroutines, names too long or climbing out) plus, now
// and then, raw bytes of the input as text. The host then loads files in an order the
// input chooses, sometimes resets, and after every Load checks what the loader promises:
// GameData and MetaData are the host's values again, no t_N or tm_N global is left, the
// interpreter stack is as it was, no dispatched call is still on the context stack, and
// a false result comes with a failure text. Any violation aborts, and so does any
// sanitizer report. It checks nothing about the tables that loaded files produce; the
// tests do that.
//
// Limits: a count hook ends a script after 10^6 instructions, and the interpreter's pool
// refuses memory past 64 MiB.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Ostrel/LuaBinding.h"
#include "Ostrel/LuaGameData.h"
#include "Ostrel/Ostrel.h"
#include "Ostrel/OstrelInternal.h"
#include "Platform/Diag.h"
#include "Platform/Memory.h"
#include "Platform/VirtualFiles.h"

namespace {

const unsigned kMaxFiles = 8;
const int kInstructionBudget = 1000000;
int g_instructions = 0;

void Quiet(const char*) {}

void CountHook(lua_State* L, lua_Debug*) {
    g_instructions += 1000;
    if (g_instructions > kInstructionBudget) {
        luaL_error(L, "instruction budget exhausted");
    }
}

[[noreturn]] void Violation(const char* what) {
    std::fprintf(stderr, "fuzz_gamedata: %s\n", what);
    std::abort();
}

const std::filesystem::path& Scratch() {
    static const std::filesystem::path folder = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ostrel-fuzz-gamedata-XXXXXX").string();
        if (mkdtemp(&pattern[0]) == nullptr) {
            Violation("cannot create a scratch folder");
        }
        VirtualFiles::Mount("DATA", pattern.c_str());
        DiagSetTraceHandler(&Quiet);
        return std::filesystem::path(pattern);
    }();
    return folder;
}

std::string FileName(unsigned index) {
    return "f" + std::to_string(index) + ".lua";
}

// One statement of an attribute file.
std::string Statement(FuzzedDataProvider& input, unsigned files) {
    const std::string other = "\"" + FileName(input.ConsumeIntegralInRange<unsigned>(0, files)) + "\"";
    switch (input.ConsumeIntegralInRange(0, 24)) {
    case 0:
        return "GameData = Inherit(" + other + ")";
    case 1:
        return "GameData = Reference(" + other + ")";
    case 2:
        return "GameData = GameData or {} GameData.x = Inherit(" + other + ")";
    case 3:
        return "GameData = GameData or {} GameData.r = Reference(" + other + ")";
    case 4:
        return "MetaData = InheritMeta(" + other + ")";
    case 5:
        return "GameData = { a = 1, b = { c = 'text' } }";
    case 6:
        return "MetaData = { tip = 'x' }";
    case 7:
        return "error('broken on purpose')";
    case 8:
        return "GameData = = 1";
    case 9:
        return "GameData = 5";
    case 10:
        return "GameData = nil";
    case 11:
        return "t_1 = 'junk' tm_2 = 'junk' t_3 = 'junk'";
    case 12:
        return "local t = {} GameData = t for i = 1, 250 do t.x = {} t = t.x end";
    case 13:
        return "GameData = {} GameData.self = GameData";
    case 14:
        return "setmetatable(_G, { __newindex = function(t, k, v) rawset(t, k, v) end, "
               "__index = function(t, k) return nil end })";
    case 15:
        return "local ok = pcall(Inherit, " + other + ") GameData = GameData or { ok = ok }";
    case 16:
        return "GameData = coroutine.wrap(function() return Inherit(" + other + ") end)()";
    case 17:
        return "GameData = Inherit('../outside.lua')";
    case 18:
        return "GameData = Inherit(string.rep('a', 300) .. '.lua')";
    case 19:
        return "GameData = Reference('nodot')";
    case 20:
        return "return 1, 2, 3";
    case 21:
        return "GameData = Inherit({})";
    case 22:
        return "GameData = Inherit()";
    case 23:
        return "GameData = InheritMeta(" + other + ") MetaData = GameData";
    default:
        return input.ConsumeRandomLengthString(200);
    }
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// "t_<digits>" or "tm_<digits>".
bool IsTemporaryName(const char* key) {
    const char* digits = key[0] == 't' && key[1] == '_'                    ? key + 2
                         : key[0] == 't' && key[1] == 'm' && key[2] == '_' ? key + 3
                                                                           : nullptr;
    if (digits == nullptr || *digits == '\0') {
        return false;
    }
    for (; *digits != '\0'; ++digits) {
        if (*digits < '0' || *digits > '9') {
            return false;
        }
    }
    return true;
}

// Checks the loader's promises after one Load.
void CheckAfterLoad(lua_State* L, int top, bool loaded, const LuaGameData::Loader& loader) {
    if (lua_gettop(L) != top) {
        Violation("the stack changed");
    }
    if (LuaBinding::GetContext() != nullptr) {
        Violation("a dispatched call is still on the context stack");
    }
    lua_pushstring(L, "GameData");
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_pushstring(L, "keptData");
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_rawequal(L, -1, -2)) {
        Violation("GameData was not restored");
    }
    lua_pop(L, 2);
    lua_pushstring(L, "MetaData");
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_pushstring(L, "keptMeta");
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_rawequal(L, -1, -2)) {
        Violation("MetaData was not restored");
    }
    lua_pop(L, 2);
    lua_pushnil(L);
    while (lua_next(L, LUA_GLOBALSINDEX)) {
        // Files write 'junk' into names like the loader's own (statement 11); any other
        // value under such a name was parked by the loader and left behind.
        const bool junk = lua_type(L, -1) == LUA_TSTRING && std::string(lua_tostring(L, -1)) == "junk";
        lua_pop(L, 1);
        if (lua_type(L, -1) == LUA_TSTRING && !junk && IsTemporaryName(lua_tostring(L, -1))) {
            Violation("a temporary was left behind");
        }
    }
    if (!loaded && loader.GetLastError().empty()) {
        Violation("a failed load without a failure text");
    }
}

// Marker tables as the host's GameData and MetaData, remembered in the registry.
void SetMarker(lua_State* L, const char* global, const char* kept) {
    lua_pushstring(L, global);
    lua_newtable(L);
    lua_pushstring(L, kept);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_rawset(L, LUA_GLOBALSINDEX);
}

void SetMarkers(lua_State* L) {
    SetMarker(L, "GameData", "keptData");
    SetMarker(L, "MetaData", "keptMeta");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::filesystem::path attrib = Scratch() / "Attrib";
    std::error_code ignored;
    std::filesystem::remove_all(attrib, ignored);
    std::filesystem::create_directories(attrib);

    const unsigned files = input.ConsumeIntegralInRange<unsigned>(1, kMaxFiles);
    for (unsigned index = 0; index < files; ++index) {
        std::string text = input.ConsumeBool() ? "\xEF\xBB\xBF" : "";
        const unsigned statements = input.ConsumeIntegralInRange<unsigned>(0, 4);
        for (unsigned i = 0; i < statements; ++i) {
            text += Statement(input, files) + "\n";
        }
        WriteFile(attrib / FileName(index), text);
    }

    {
        Ostrel state("fuzz", input.ConsumeBool() ? Ostrel::UNTRUSTED : Ostrel::TRUSTED);
        state.RegisterLibrary(Ostrel::STDLIB_STRING);
        OstrelDetail::InterpreterPool().SetByteLimit(64u << 20);
        lua_State* L = state.GetState();
        lua_sethook(L, CountHook, LUA_MASKCOUNT, 1000);
        LuaGameData::Loader loader(state, {"DATA:Attrib"});
        SetMarkers(L);
        const int top = lua_gettop(L);
        const unsigned loads = input.ConsumeIntegralInRange<unsigned>(1, 12);
        for (unsigned i = 0; i < loads && input.remaining_bytes() > 0; ++i) {
            if (input.ConsumeIntegralInRange(0, 15) == 0) {
                loader.Reset();
                SetMarkers(L);
                continue;
            }
            const std::string name = FileName(input.ConsumeIntegralInRange<unsigned>(0, files));
            g_instructions = 0;
            const bool loaded = loader.Load(name.c_str());
            CheckAfterLoad(L, top, loaded, loader);
        }
        OstrelDetail::InterpreterPool().SetByteLimit(0);
    }
    return 0;
}
