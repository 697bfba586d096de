// ShowAttrib.cpp: the attribute loader as a host uses it, on the tree beside this file.
//
//   show-attrib ROOT NAME...
//
// Mounts ROOT as the alias DATA:, loads each NAME with LuaGameData::Loader into one
// configuration state and prints the resolved table and its metadata as Lua text with
// the keys in order, then the CRC-32 of every file read. A file that fails prints its failure chain and
// makes the exit status 1. It is an example, not a tool: the ostrel front end has the
// commands for real trees.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Ostrel/LuaGameData.h"
#include "Ostrel/Ostrel.h"
#include "Lua/lua.h"
#include "Platform/Diag.h"
#include "Platform/VirtualFiles.h"

namespace {

// Writes the value on top of the stack as Lua text, tables with their keys in order.
void PrintValue(lua_State* L, int depth) {
    const int index = lua_gettop(L);
    switch (lua_type(L, index)) {
    case LUA_TSTRING:
        std::printf("\"%s\"", lua_tostring(L, index));
        return;
    case LUA_TNUMBER:
        std::printf("%.14g", lua_tonumber(L, index));
        return;
    case LUA_TBOOLEAN:
        std::printf("%s", lua_toboolean(L, index) ? "true" : "false");
        return;
    case LUA_TTABLE:
        break;
    default:
        std::printf("nil --[[ %s ]]", lua_typename(L, lua_type(L, index)));
        return;
    }
    // Keys as text, sorted, so that the output reads the same every time.
    std::vector<std::string> keys;
    lua_pushnil(L);
    while (lua_next(L, index)) {
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        keys.push_back(lua_type(L, -1) == LUA_TNUMBER ? "#" + std::string(lua_tostring(L, -1))
                                                      : std::string(lua_tostring(L, -1)));
        lua_pop(L, 1);
    }
    std::sort(keys.begin(), keys.end());
    std::printf("{\n");
    for (const std::string& key : keys) {
        std::printf("%*s", (depth + 1) * 4, "");
        if (key[0] == '#') {
            lua_pushnumber(L, std::stod(key.substr(1)));
            std::printf("[%s] = ", key.c_str() + 1);
        } else {
            lua_pushstring(L, key.c_str());
            std::printf("[\"%s\"] = ", key.c_str());
        }
        lua_rawget(L, index);
        PrintValue(L, depth + 1);
        lua_pop(L, 1);
        std::printf(",\n");
    }
    std::printf("%*s}", depth * 4, "");
}

void PrintGlobal(Ostrel& state, const std::string& name) {
    lua_State* L = state.GetState();
    lua_pushstring(L, name.c_str());
    lua_rawget(L, LUA_GLOBALSINDEX);
    std::printf("[\"%s\"] = ", name.c_str());
    PrintValue(L, 0);
    std::printf("\n");
    lua_pop(L, 1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: show-attrib ROOT NAME...\n");
        return 2;
    }
    if (!VirtualFiles::Mount("DATA", argv[1])) {
        std::fprintf(stderr, "show-attrib: cannot mount %s\n", argv[1]);
        return 1;
    }
    Ostrel state("attrib");
    state.SetOnAlert([](const char* text) { std::fprintf(stderr, "alert: %s\n", text); });
    LuaGameData::Loader loader(state, {"DATA:"});

    int status = 0;
    for (int i = 2; i < argc; ++i) {
        const char* name = argv[i];
        if (!loader.Load(name)) {
            std::fprintf(stderr, "show-attrib: %s failed:\n%s\n", name, loader.GetLastError().c_str());
            status = 1;
            continue;
        }
        PrintGlobal(state, name);
        PrintGlobal(state, std::string(name) + "_meta");
    }
    std::printf("-- CRC-32 of the files read: %08lx\n", loader.GetCRC());
    return status;
}
