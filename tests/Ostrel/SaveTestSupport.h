// SaveTestSupport.h: helpers for the saved-state tests and the save fuzz target:
// saving into a string, loading a string into a fresh state, comparing values across two
// states bit for bit as saved text keeps them, and catching the writer's trace notes.
// Holds no checks of its own.
#ifndef OSTREL_TESTS_SAVETESTSUPPORT_H
#define OSTREL_TESTS_SAVETESTSUPPORT_H

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"
#include "Ostrel/OstrelSave.h"
#include "Platform/DataStream.h"
#include "Platform/Diag.h"

namespace SaveSupport {

// The saved text of the globals; ok receives the result.
inline std::string Save(Ostrel& config, bool indent, bool sortKeys, bool* ok = nullptr) {
    MemoryStream stream;
    stream.Open(0, STREAM_MODE_WRITE);
    const bool saved = OstrelSave::SaveLua(config, indent, sortKeys, stream);
    if (ok != nullptr) {
        *ok = saved;
    }
    return std::string(stream.GetBuffer(), stream.GetLen());
}

inline bool Load(Ostrel& config, const std::string& text) {
    MemoryStream stream;
    stream.Open(0, STREAM_MODE_READWRITE);
    stream.Write(text.data(), static_cast<unsigned>(text.size()));
    stream.SetPos(0);
    return OstrelSave::LoadLua(config, stream);
}

// Collects the trace notes written while it lives.
class TraceCatcher {
public:
    TraceCatcher() {
        Notes().clear();
        DiagSetTraceHandler(&Catch);
    }
    ~TraceCatcher() { DiagSetTraceHandler(nullptr); }
    TraceCatcher(const TraceCatcher&) = delete;
    TraceCatcher& operator=(const TraceCatcher&) = delete;
    const std::vector<std::string>& Get() const { return Notes(); }
    std::string All() const {
        std::string text;
        for (const std::string& note : Notes()) {
            text += note + "\n";
        }
        return text;
    }

private:
    static std::vector<std::string>& Notes() {
        static std::vector<std::string> notes;
        return notes;
    }
    static void Catch(const char* message) { Notes().push_back(message); }
};

// Whether the writer writes the entry (key at key, value at value) of the table at
// table: keys and values of the saved types, no standard name of the skip list, no
// bound variable (a table in the metatable under the key).
inline bool IsSavedEntry(lua_State* L, int table, int key, int value) {
    const int keyType = lua_type(L, key), valueType = lua_type(L, value);
    if (keyType != LUA_TNUMBER && keyType != LUA_TSTRING && keyType != LUA_TBOOLEAN) {
        return false;
    }
    if (valueType != LUA_TBOOLEAN && valueType != LUA_TNUMBER && valueType != LUA_TSTRING &&
        valueType != LUA_TTABLE) {
        return false;
    }
    if (keyType == LUA_TSTRING) {
        const std::string name(lua_tostring(L, key), lua_strlen(L, key));
        if ((valueType == LUA_TSTRING && name == "_VERSION") || (valueType == LUA_TNUMBER && name == "PI")) {
            return false;
        }
        if (valueType == LUA_TTABLE) {
            for (const char* skipped :
                 {"_LOADED", "_G", "coroutine", "arg", "table", "io", "os", "string", "math", "debug"}) {
                if (name == skipped) {
                    return false;
                }
            }
        }
    }
    if (lua_getmetatable(L, table)) {
        lua_pushvalue(L, key);
        lua_rawget(L, -2);
        const bool bound = lua_istable(L, -1);
        lua_pop(L, 2);
        if (bound) {
            return false;
        }
    }
    return true;
}

// Compares the value at index a of A with the value at index b of B as saved text keeps
// it: numbers by their bits (any NaN equals any NaN), strings by their bytes, tables by
// the entries the writer writes, where a table met again on the way down must
// correspond to the table met at the same place.
class ValueComparer {
public:
    ValueComparer(lua_State* A, lua_State* B) : m_A(A), m_B(B) {}

    bool Same(int a, int b, const std::string& where = "value") {
        m_difference.clear();
        m_pathA.clear();
        m_pathB.clear();
        return Compare(Absolute(m_A, a), Absolute(m_B, b), where);
    }
    const std::string& Difference() const { return m_difference; }

private:
    static int Absolute(lua_State* L, int index) {
        return index > 0 || index <= LUA_REGISTRYINDEX ? index : lua_gettop(L) + index + 1;
    }

    bool Differ(const std::string& why) {
        m_difference = why;
        return false;
    }

    static void PushKeyOf(lua_State* from, int key, lua_State* to) {
        switch (lua_type(from, key)) {
        case LUA_TNUMBER:
            lua_pushnumber(to, lua_tonumber(from, key));
            break;
        case LUA_TSTRING:
            lua_pushlstring(to, lua_tostring(from, key), lua_strlen(from, key));
            break;
        case LUA_TBOOLEAN:
            lua_pushboolean(to, lua_toboolean(from, key));
            break;
        default:
            lua_pushnil(to);
            break;
        }
    }

    static std::string KeyText(lua_State* L, int key) {
        if (lua_type(L, key) == LUA_TSTRING) {
            return "\"" + std::string(lua_tostring(L, key), lua_strlen(L, key)) + "\"";
        }
        if (lua_type(L, key) == LUA_TBOOLEAN) {
            return lua_toboolean(L, key) ? "true" : "false";
        }
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", lua_tonumber(L, key));
        return text;
    }

    bool Compare(int a, int b, const std::string& where) {
        const int type = lua_type(m_A, a);
        if (type != lua_type(m_B, b)) {
            return Differ(where + ": types " + lua_typename(m_A, type) + " and " +
                          lua_typename(m_B, lua_type(m_B, b)));
        }
        switch (type) {
        case LUA_TNUMBER: {
            const double x = lua_tonumber(m_A, a), y = lua_tonumber(m_B, b);
            if (std::isnan(x) && std::isnan(y)) {
                return true;
            }
            if (std::memcmp(&x, &y, sizeof x) != 0) {
                char text[96];
                std::snprintf(text, sizeof text, ": numbers %a and %a", x, y);
                return Differ(where + text);
            }
            return true;
        }
        case LUA_TSTRING:
            if (lua_strlen(m_A, a) != lua_strlen(m_B, b) ||
                std::memcmp(lua_tostring(m_A, a), lua_tostring(m_B, b), lua_strlen(m_A, a)) != 0) {
                return Differ(where + ": strings differ");
            }
            return true;
        case LUA_TBOOLEAN:
            return lua_toboolean(m_A, a) == lua_toboolean(m_B, b) || Differ(where + ": booleans differ");
        case LUA_TTABLE:
            return CompareTables(a, b, where);
        default:
            return true; // not saved; not compared
        }
    }

    bool CompareTables(int a, int b, const std::string& where) {
        const void* tableA = lua_topointer(m_A, a);
        for (std::size_t i = 0; i < m_pathA.size(); ++i) {
            if (m_pathA[i] == tableA) {
                return m_pathB[i] == lua_topointer(m_B, b) || Differ(where + ": cycle leads elsewhere");
            }
        }
        m_pathA.push_back(tableA);
        m_pathB.push_back(lua_topointer(m_B, b));
        lua_checkstack(m_A, 8);
        lua_checkstack(m_B, 8);
        std::size_t countA = 0, countB = 0;
        bool same = true;
        lua_pushnil(m_A);
        while (same && lua_next(m_A, a) != 0) {
            const int key = lua_gettop(m_A) - 1;
            if (IsSavedEntry(m_A, a, key, key + 1)) {
                ++countA;
                PushKeyOf(m_A, key, m_B);
                lua_rawget(m_B, b);
                same = Compare(lua_gettop(m_A), lua_gettop(m_B), where + "[" + KeyText(m_A, key) + "]");
                lua_pop(m_B, 1);
            }
            lua_pop(m_A, 1);
        }
        if (!same) {
            lua_pop(m_A, 1);
        } else {
            lua_pushnil(m_B);
            while (lua_next(m_B, b) != 0) {
                const int key = lua_gettop(m_B) - 1;
                countB += IsSavedEntry(m_B, b, key, key + 1) ? 1 : 0;
                lua_pop(m_B, 1);
            }
            if (countA != countB) {
                same = Differ(where + ": " + std::to_string(countA) + " entries against " +
                              std::to_string(countB));
            }
        }
        m_pathA.pop_back();
        m_pathB.pop_back();
        return same;
    }

    lua_State* m_A;
    lua_State* m_B;
    std::vector<const void*> m_pathA, m_pathB;
    std::string m_difference;
};

// Compares the global name of two states.
inline bool SameGlobal(Ostrel& a, Ostrel& b, const char* name, std::string& difference) {
    lua_State* A = a.GetState();
    lua_State* B = b.GetState();
    lua_getglobal(A, name);
    lua_getglobal(B, name);
    ValueComparer comparer(A, B);
    const bool same = comparer.Same(-1, -1, name);
    difference = comparer.Difference();
    lua_pop(A, 1);
    lua_pop(B, 1);
    return same;
}

} // namespace SaveSupport

#endif
