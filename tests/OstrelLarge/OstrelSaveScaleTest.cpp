// OstrelSaveScaleTest.cpp: saved state of a million entries saves and loads back.
//
// A state of 10^6 globals, and a table of 10^6 entries holding 10^6 distinct strings
// (as list items and as keys), saved and loaded into a fresh state, compare equal. These
// take seconds even in the release build, so they carry the CTest label "large", which
// the default test presets leave out: run them with ctest --preset release-large.
#include <gtest/gtest.h>

#include <string>

#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"
#include "../Ostrel/SaveTestSupport.h"

namespace {

constexpr int kEntries = 1000000;

void CheckRoundTrip(Ostrel& original, const char* what) {
    bool saved = false;
    const std::string text = SaveSupport::Save(original, false, false, &saved);
    ASSERT_TRUE(saved) << what;
    Ostrel loaded("loaded");
    std::string messages;
    loaded.SetOnAlert([&messages](const char* message) { messages += message; });
    loaded.SetOnPrint([&messages](const char* message) { messages += message; });
    ASSERT_TRUE(SaveSupport::Load(loaded, text)) << what << ": " << messages;
    SaveSupport::ValueComparer comparer(original.GetState(), loaded.GetState());
    EXPECT_TRUE(comparer.Same(LUA_GLOBALSINDEX, LUA_GLOBALSINDEX, "_G"))
        << what << ": " << comparer.Difference();
}

TEST(SaveScale, MillionGlobals) {
    Ostrel original("million globals");
    lua_State* L = original.GetState();
    for (int i = 0; i < kEntries; ++i) {
        const std::string name = "g" + std::to_string(i);
        lua_pushlstring(L, name.data(), name.size());
        lua_pushnumber(L, i * 0.5);
        lua_settable(L, LUA_GLOBALSINDEX);
    }
    CheckRoundTrip(original, "a million globals");
}

TEST(SaveScale, MillionDistinctStringsInOneTable) {
    Ostrel original("million strings");
    lua_State* L = original.GetState();
    lua_pushstring(L, "list");
    lua_newtable(L);
    lua_pushstring(L, "keyed");
    lua_newtable(L);
    for (int i = 1; i <= kEntries; ++i) {
        const std::string text = "s" + std::to_string(i);
        lua_pushlstring(L, text.data(), text.size());
        lua_rawseti(L, -4, i);
        lua_pushlstring(L, text.data(), text.size());
        lua_pushnumber(L, i);
        lua_rawset(L, -3);
    }
    lua_settable(L, LUA_GLOBALSINDEX);
    lua_settable(L, LUA_GLOBALSINDEX);
    CheckRoundTrip(original, "a table of a million distinct strings");
}

} // namespace
