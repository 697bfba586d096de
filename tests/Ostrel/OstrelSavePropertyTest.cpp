// OstrelSavePropertyTest.cpp: save -> load -> save over random nested tables.
//
// Each round builds a random tree of tables under the global data: keys of every type
// the text can hold (whole, negative, fractional, huge and tiny numbers, names,
// reserved words, strings of any bytes, booleans), values of every saved type (doubles
// of random bits among them, so subnormals, NaN and the infinities), long strings,
// lists, and references back to tables on the way down (cycles). The saved text must
// load into a fresh state with only the base library, give back the same values bit
// for bit, and save again to the same text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"
#include "SaveTestSupport.h"

namespace {

// Names the writer never writes, whatever their value: not generated as keys.
bool IsSkippedName(const std::string& name) {
    for (const char* skipped : {"_VERSION", "PI", "_LOADED", "_G", "coroutine", "arg", "table", "io", "os",
                                "string", "math", "debug"}) {
        if (name == skipped) {
            return true;
        }
    }
    return false;
}

class RandomState {
public:
    explicit RandomState(std::uint64_t seed) : m_random(seed) {}

    // Pushes a random table onto L's stack.
    void PushTable(lua_State* L, int depth) {
        lua_newtable(L);
        const int table = lua_gettop(L);
        m_path.push_back(table);
        const int shape = Below(4);
        if (shape == 0) {
            // A list, maybe with a few keyed entries after it.
            const int items = Below(40);
            for (int i = 1; i <= items; ++i) {
                lua_pushnumber(L, i);
                PushValue(L, depth);
                lua_rawset(L, table);
            }
        }
        const int entries = shape == 0 ? Below(3) : Below(12);
        for (int i = 0; i < entries; ++i) {
            PushKey(L);
            PushValue(L, depth);
            lua_rawset(L, table);
        }
        m_path.pop_back();
    }

private:
    int Below(int n) { return static_cast<int>(m_random() % static_cast<std::uint64_t>(n)); }

    double RandomNumber() {
        switch (Below(10)) {
        case 0:
            return Below(1000) - 500;
        case 1:
            return (Below(2000000) - 1000000) / 7.0;
        case 2: {
            std::uint64_t bits = m_random();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value; // any double: subnormals, huge, NaN, infinities
        }
        case 3:
            return std::ldexp(static_cast<double>(m_random() >> 11), Below(2100) - 1100);
        case 4: {
            static const double specials[] = {0.1,
                                              2.5,
                                              -4.5,
                                              1.0 / 3,
                                              0.000001,
                                              1e20,
                                              5e-324,
                                              -0.0,
                                              1.7976931348623157e308,
                                              2.2250738585072014e-308,
                                              0.3,
                                              0.7};
            return specials[Below(sizeof specials / sizeof specials[0])];
        }
        case 5:
            return Below(2) ? HUGE_VAL : -HUGE_VAL;
        default:
            return Below(100);
        }
    }

    std::string RandomBytes(int length) {
        static const char interesting[] = {'\0', '\n', '\r', '\\', '"',    '[',   ']',
                                           '\'', ' ',  'a',  '1',  '\x7f', '\xff'};
        std::string text;
        for (int i = 0; i < length; ++i) {
            text.push_back(Below(3) == 0 ? interesting[Below(sizeof interesting)]
                                         : static_cast<char>(Below(256)));
        }
        return text;
    }

    std::string RandomStringKey() {
        static const char* const names[] = {"a",   "b",    "name", "x1",   "_y",  "Zeta", "alpha", "end",
                                            "nil", "true", "12",   "1abc", "a b", "a-b",  "",      "getfenv"};
        for (;;) {
            std::string key =
                Below(2) ? std::string(names[Below(sizeof names / sizeof names[0])]) : RandomBytes(Below(10));
            if (!IsSkippedName(key)) {
                return key;
            }
        }
    }

    void PushKey(lua_State* L) {
        switch (Below(5)) {
        case 0:
            lua_pushnumber(L, Below(50));
            break;
        case 1: {
            double key = RandomNumber();
            while (std::isnan(key)) {
                key = RandomNumber();
            }
            lua_pushnumber(L, key);
            break;
        }
        case 2:
            lua_pushboolean(L, Below(2));
            break;
        default: {
            const std::string key = RandomStringKey();
            lua_pushlstring(L, key.data(), key.size());
            break;
        }
        }
    }

    void PushValue(lua_State* L, int depth) {
        const int kind = Below(12);
        if (kind == 0) {
            lua_pushboolean(L, Below(2));
        } else if (kind <= 3) {
            lua_pushnumber(L, RandomNumber());
        } else if (kind <= 6) {
            const std::string text =
                Below(20) == 0 ? RandomBytes(1500 + Below(1000)) : RandomBytes(Below(20));
            lua_pushlstring(L, text.data(), text.size());
        } else if (kind <= 8 && depth < 5) {
            PushTable(L, depth + 1);
        } else if (kind == 9 && !m_path.empty()) {
            lua_pushvalue(L, m_path[static_cast<std::size_t>(Below(static_cast<int>(m_path.size())))]);
        } else {
            lua_pushnumber(L, Below(10));
        }
    }

    std::mt19937_64 m_random;
    std::vector<int> m_path;
};

TEST(SaveProperty, RandomStatesSaveLoadAndSaveAgainToTheSameText) {
    for (std::uint64_t seed = 1; seed <= 150; ++seed) {
        Ostrel original("original");
        lua_State* L = original.GetState();
        RandomState random(seed);
        lua_pushstring(L, "data");
        random.PushTable(L, 0);
        lua_settable(L, LUA_GLOBALSINDEX);

        const bool indent = seed % 2 == 0;
        bool saved = false;
        const std::string text = SaveSupport::Save(original, indent, true, &saved);
        ASSERT_TRUE(saved) << "seed " << seed;

        Ostrel loaded("loaded");
        std::string messages;
        loaded.SetOnAlert([&messages](const char* message) { messages += message; });
        loaded.SetOnPrint([&messages](const char* message) { messages += message; });
        ASSERT_TRUE(SaveSupport::Load(loaded, text)) << "seed " << seed << ": " << messages;
        std::string difference;
        ASSERT_TRUE(SaveSupport::SameGlobal(original, loaded, "data", difference))
            << "seed " << seed << ": " << difference;
        ASSERT_EQ(SaveSupport::Save(loaded, indent, true), text) << "seed " << seed;
    }
}

} // namespace
