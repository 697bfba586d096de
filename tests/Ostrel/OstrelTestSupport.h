// OstrelTestSupport.h: the fixture shared by the configuration-state tests.
//
// A named state whose print and alert callbacks record what they receive, helpers to
// run chunks that must succeed and to read a script expression back as text, and the
// death-test style that suits a process with the interpreter's state in it. Holds no
// checks of its own.
#ifndef OSTREL_TESTS_OSTRELTESTSUPPORT_H
#define OSTREL_TESTS_OSTRELTESTSUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"

class OstrelFixture : public ::testing::Test {
protected:
    explicit OstrelFixture(Ostrel::Trust trust = Ostrel::TRUSTED) : ostrel("test", trust) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ostrel.SetOnPrint([this](const char* text) { printed += text; });
        ostrel.SetOnAlert([this](const char* text) { alerts.push_back(text); });
    }

    lua_State* L() { return ostrel.GetState(); }

    // Runs a chunk that must succeed.
    void Run(const std::string& text) { ASSERT_TRUE(ostrel.RunString(text.c_str(), false)) << AllAlerts(); }

    // The value of a script expression as tostring writes it ("<error>" when it fails).
    std::string Eval(const std::string& expression) {
        lua_State* state = L();
        const int top = lua_gettop(state);
        std::string chunk = "return tostring(" + expression + ")";
        std::string result = "<error>";
        if (luaL_loadbuffer(state, chunk.data(), chunk.size(), "=eval") == 0 &&
            lua_pcall(state, 0, 1, 0) == 0 && lua_isstring(state, -1)) {
            result = lua_tostring(state, -1);
        }
        lua_settop(state, top);
        return result;
    }

    std::string AllAlerts() const {
        std::string text;
        for (const std::string& alert : alerts) {
            text += alert + "\n";
        }
        return text;
    }

    Ostrel ostrel;
    std::string printed;
    std::vector<std::string> alerts;
};

#endif
