// OstrelTables.cpp: the table stack and iteration over the current table.
//
// Entering a table pushes it on the interpreter stack and leaving pops it; the table on
// top is the current table of every name-based operation. Iterators remember their
// position as key text only, so each step turns the text back into a key and resumes
// lua_next from it. Keys that the text cannot stand for are stepped over inside a step,
// where the real key is still on the stack, so that lua_next is never given a key the
// table does not hold; the string key an iterator stands on is anchored in the registry,
// so that a host clearing that entry does not let the collector take the key away
// before the next step. Values by name are in OstrelValues.cpp.
#include "Ostrel/Ostrel.h"

#include <cmath>
#include <cstring>

#include "Ostrel/LuaExtension.h"
#include "Ostrel/OstrelInternal.h"

using namespace OstrelDetail;

namespace {

// Whether the key on top of the stack is found again from its text by the variable-name
// rule, with the text short enough for an iterator's name.
bool IsResumableKey(lua_State* L) {
    if (lua_type(L, -1) == LUA_TNUMBER) {
        const double number = lua_tonumber(L, -1);
        return number >= 0.0 && number <= 4294967295.0 && number == std::floor(number);
    }
    if (lua_type(L, -1) != LUA_TSTRING) {
        return false;
    }
    const char* text = lua_tostring(L, -1);
    const std::size_t length = lua_strlen(L, -1);
    if (length == 0 || length >= Ostrel::Iterator::kNameSize || std::strlen(text) != length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return true;
        }
    }
    return false; // digits only: the text stands for a number key
}

// Registry table (weak keys) that maps a table being iterated to the string key of the
// entry its iterator stands on. An iterator holds only the text of its key; if the host
// clears that entry, nothing else may keep the key's string alive, and once the
// collector has freed it the table could no longer be resumed from the text.
const char* const kIteratorKeysKey = "_IteratorKeys";

void PushIteratorKeys(lua_State* L) {
    PushWeakKeyedRegistryTable(L, [](lua_State* state) { lua_pushstring(state, kIteratorKeysKey); });
}

// Anchors the key at index for the table at index table, or drops the anchor when key
// is 0.
void AnchorKey(lua_State* L, int table, int key) {
    PushIteratorKeys(L);
    lua_pushvalue(L, table);
    if (key != 0) {
        lua_pushvalue(L, key);
    } else {
        lua_pushnil(L);
    }
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// lua_next run in protected mode, for a key that is no longer an entry of the table:
// arguments table and key; results the next key and value, or nothing at the end.
int ProtectedNext(lua_State* L) {
    lua_settop(L, 2);
    return lua_next(L, 1) ? 2 : 0;
}

} // namespace

namespace {

bool SpareTableIsCurrent(lua_State* L, const OstrelInternal& internal) {
    return lua_topointer(L, -1) == internal.spareTable;
}

// After a PushTable that failed (the error is reported): the spare table takes the
// place of the table that could not be entered. Above a real table its room was reserved
// when that table was entered (kSpareTableRoom), so this grows nothing and cannot fail;
// were that ever broken, the host's next PopTable would leave the wrong table, so it
// stops here. Above the spare table itself the entry is counted: failures nested without
// end (memory stays short, the host goes on entering tables) need no room at all.
void EnterSpareTable(OstrelInternal& internal) {
    lua_State* L = internal.state;
    if (SpareTableIsCurrent(L, internal)) {
        const int level = lua_gettop(L);
        if (internal.spareRepeats.empty() || internal.spareRepeats.back().first != level) {
            internal.spareRepeats.emplace_back(level, 0); // may throw bad_alloc: nothing changed yet
        }
        ++internal.spareRepeats.back().second;
        lua_pop(L, 1);
        PushSpareTable(L); // emptied, as on every entry
        return;
    }
    if (!lua_checkstack(L, kSpareTableRoom)) {
        FatalCurrentTable(nullptr, __FILE__, __LINE__);
    }
    PushSpareTable(L);
}

// For PopTable: leaves one counted entry of the spare table when that is what the host
// entered last; false when a table is to be popped.
bool LeaveCountedSpareTable(OstrelInternal& internal) {
    lua_State* L = internal.state;
    if (internal.spareRepeats.empty() || internal.spareRepeats.back().first != lua_gettop(L) ||
        !SpareTableIsCurrent(L, internal)) {
        return false;
    }
    if (--internal.spareRepeats.back().second == 0) {
        internal.spareRepeats.pop_back();
    }
    return true;
}

// Ends the body of a PushTable with the entered table on top: reserves the room above it
// that every current table keeps (kSpareTableRoom), while failing is still this push's
// ordinary failure.
void KeepRoomAboveEnteredTable(lua_State* L, const char* name) {
    CheckCurrentTable(L, name);
}

} // namespace

void Ostrel::PushTable(const char* name) {
    lua_State* L = m_internal->state;
    const bool entered = HostCall(L, m_internal.get(), [&](lua_State* L) {
        CheckCurrentTable(L, name);
        if (name == nullptr) {
            FatalCurrentTable("(null)", __FILE__, __LINE__);
        }
        const LuaType present = GetType(name);
        if (present != LUATYPE_NIL && present != LUATYPE_TABLE) {
            ClearVariable(name);
        }
        if (present != LUATYPE_TABLE) {
            luax_pushvarname(L, name);
            lua_newtable(L);
            lua_settable(L, -3);
        }
        luax_pushvarname(L, name);
        lua_gettable(L, -2);
        // Metamethods of the current table may have kept the new table out, or read
        // something else back: a script's doing, so an error rather than a fatal one.
        if (!lua_istable(L, -1)) {
            luax_error(L, false, "'%s' cannot be entered as a table", name);
        }
        KeepRoomAboveEnteredTable(L, name);
    });
    if (!entered) {
        EnterSpareTable(*m_internal);
    }
}

void Ostrel::PushTableGlobals() {
    const bool entered = HostCall(m_internal->state, m_internal.get(), [](lua_State* L) {
        CheckCurrentTable(L, nullptr);
        lua_pushvalue(L, LUA_GLOBALSINDEX);
        KeepRoomAboveEnteredTable(L, nullptr);
    });
    if (!entered) {
        EnterSpareTable(*m_internal);
    }
}

void Ostrel::PushTable(const RefTable& ref) {
    const bool entered = HostCall(m_internal->state, m_internal.get(), [&ref](lua_State* L) {
        CheckCurrentTable(L, nullptr);
        if (ref.m_ref == -1) {
            lua_pushvalue(L, LUA_GLOBALSINDEX);
        } else {
            luax_getref(L, ref.m_ref);
        }
        KeepRoomAboveEnteredTable(L, nullptr);
    });
    if (!entered) {
        EnterSpareTable(*m_internal);
    }
}

void Ostrel::PopTable() {
    lua_State* L = m_internal->state;
    CheckTableOnTop(L, nullptr);
    if (LeaveCountedSpareTable(*m_internal)) {
        return;
    }
    lua_pop(L, 1);
    CheckTableOnTop(L, nullptr);
}

unsigned Ostrel::CountEntry() {
    unsigned count = 0;
    HostCall(m_internal->state, m_internal.get(), [&count](lua_State* L) {
        CheckCurrentTable(L, nullptr);
        StackTopGuard guard(L);
        const int table = lua_gettop(L);
        lua_pushnil(L);
        while (lua_next(L, table)) {
            ++count;
            lua_pop(L, 1);
        }
    });
    return count;
}

Ostrel::Iterator Ostrel::IterateBegin() {
    Iterator iterator;
    iterator.m_owner = this;
    const bool stepped = HostCall(m_internal->state, m_internal.get(), [&iterator](lua_State* L) {
        CheckCurrentTable(L, iterator.m_name);
        lua_pushnil(L);
        iterator.Step(L);
    });
    if (!stepped) {
        // A step that failed (out of memory) ends the iteration.
        iterator.m_name[0] = '\0';
        iterator.m_type = LUATYPE_NIL;
    }
    return iterator;
}

Ostrel::Iterator Ostrel::IterateEnd() {
    Iterator iterator;
    iterator.m_owner = this;
    return iterator;
}

Ostrel::Iterator::Iterator() : m_owner(nullptr), m_type(LUATYPE_NIL) {
    m_name[0] = '\0';
}

Ostrel::Iterator& Ostrel::Iterator::operator++() {
    if (m_owner == nullptr || m_name[0] == '\0') {
        return *this;
    }
    const bool stepped =
        HostCall(m_owner->m_internal->state, m_owner->m_internal.get(), [this](lua_State* L) {
            CheckCurrentTable(L, nullptr);
            luax_pushvarname(L, m_name);
            Step(L);
        });
    if (!stepped) {
        m_name[0] = '\0';
        m_type = LUATYPE_NIL;
    }
    return *this;
}

bool Ostrel::Iterator::operator==(const Iterator& other) const {
    return m_owner == other.m_owner && std::strcmp(m_name, other.m_name) == 0;
}

void Ostrel::Iterator::Step(lua_State* L) {
    if (lua_gettop(L) < 2 || !lua_istable(L, -2)) {
        FatalCurrentTable(m_name, __FILE__, __LINE__);
    }
    // The key on top always leaves: the guard takes the stack back to the table.
    const int table = lua_gettop(L) - 1;
    StackTopGuard guard(L, table);
    EnsureStackRoom(L, 8);

    bool found;
    if (lua_isnil(L, -1)) {
        found = lua_next(L, table) != 0;
    } else {
        // A key whose value is nil may be gone from the table: the host cleared the
        // entry, and another iteration over the same table took the anchor over before
        // the collector ran. The interpreter refuses to resume from such a key, so the
        // step runs protected and ends the iteration if it fails.
        lua_pushvalue(L, -1);
        lua_rawget(L, table);
        const bool present = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (present) {
            found = lua_next(L, table) != 0;
        } else {
            lua_pushcfunction(L, ProtectedNext);
            lua_insert(L, -2);
            lua_pushvalue(L, table);
            lua_insert(L, -2);
            // function, table, key -> next key and value (nil, nil at the end)
            found = lua_pcall(L, 2, 2, 0) == 0 && !lua_isnil(L, -2);
        }
    }

    // Entries whose key cannot be found again from its text are stepped over here,
    // where the real key is on the stack to resume from.
    while (found) {
        lua_pushvalue(L, -2); // a copy: lua_tostring would turn a number key into text
        if (IsResumableKey(L)) {
            const int key = lua_gettop(L);
            std::strcpy(m_name, lua_tostring(L, key));
            m_type = TypeOfValue(L, key - 1);
            if (lua_type(L, key) == LUA_TSTRING) {
                AnchorKey(L, table, key);
            }
            return;
        }
        lua_pop(L, 2); // the copy and the value; the key stays for lua_next
        found = lua_next(L, table) != 0;
    }
    m_name[0] = '\0';
    m_type = LUATYPE_NIL;
    AnchorKey(L, table, 0);
}
