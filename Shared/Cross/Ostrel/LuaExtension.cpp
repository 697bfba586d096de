// LuaExtension.cpp: the luax_ helpers on a bare interpreter state (see LuaExtension.h).
//
// Everything here goes through the interpreter's public C interface and knows nothing
// of Ostrel, apart from masking floating-point exceptions the same way around script
// code, and apart from the deep copy, which makes each copy as large as its source
// from the start (Lua/LuaStack.h) so that filling it never rehashes. The reference
// table sits in the registry under _RefTable and is managed by the
// auxiliary library's luaL_ref and luaL_unref, so the numbers are exactly theirs. Beside
// it, a registry entry of its own (keyed by a light userdata, so that reaching it costs
// no string lookup) maps each referenced value back to its number, which
// makes finding the number of a value already referenced O(1) instead of a walk over
// every live reference. The index is only a shortcut: every number it gives is checked
// against the reference table, so a damaged or missing index costs sharing, never a
// wrong value.
//
// The one exception: where a state belongs to an Ostrel, errors that luax_callalert and
// luax_print cannot pass on (a failing _ALERT or print) reach its alert callback through
// the host-call boundary (OstrelInternal.h).
#include "Ostrel/LuaExtension.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "Lua/LuaStack.h"
#include "Lua/lauxlib.h"
#include "Ostrel/OstrelInternal.h"
#include "Platform/Diag.h"

using namespace OstrelDetail;

namespace {

const char* const kRefTableKey = "_RefTable";
// The address is the registry key of the index from referenced values to numbers.
const char kRefIndexKey = 0;

// Deeper tables are refused by luax_tableclone: each level costs a C++ frame and four
// stack slots, and the interpreter limits the stack of one native call.
const int kMaxCloneDepth = 200;

// Turns a stack index relative to the top into an absolute one; pseudo-indices stay.
int AbsoluteIndex(lua_State* L, int index) {
    return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
}

// Pushes the reference table, creating it on first use.
void PushRefTable(lua_State* L) {
    lua_pushstring(L, kRefTableKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushstring(L, kRefTableKey);
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
    } else if (!lua_istable(L, -1)) {
        DiagSetLocation(__FILE__, __LINE__);
        DiagFatal("LUA -- ref");
    }
}

// Pushes the index from referenced values to their numbers, creating it when it is
// missing or was replaced by something else. Its keys are weak: the reference table
// keeps referenced values alive, the index must not keep anything else.
void PushRefIndex(lua_State* L) {
    PushWeakKeyedRegistryTable(
        L, [](lua_State* state) { lua_pushlightuserdata(state, const_cast<char*>(&kRefIndexKey)); });
}

// Whether the value at index can be a table key (not nil, not NaN).
bool CanBeKey(lua_State* L, int index) {
    if (lua_isnil(L, index)) {
        return false;
    }
    if (lua_type(L, index) == LUA_TNUMBER) {
        const lua_Number number = lua_tonumber(L, index);
        return number == number;
    }
    return true;
}

// One table on the way down from the first call of a clone: the source and the stack
// index of its copy. A table met again on that way (a cycle) maps to its copy.
struct CloneStep {
    const void* source;
    int copy;
};

// Fills the table at dst from the table at src; path[0..depth) holds the tables on the
// way down. Copies made here are new tables without metatables, for which a raw store
// is what lua_settable would do; only the first destination, the caller's, is filled
// with lua_settable, so that its metamethods apply.
void CloneInto(lua_State* L, int src, int dst, CloneStep* path, int depth) {
    if (depth > kMaxCloneDepth) {
        luax_error(L, false, "luax_tableclone: tables nested more than %d levels deep", kMaxCloneDepth);
    }
    if (!lua_checkstack(L, 6)) {
        luax_error(L, false, "luax_tableclone: stack overflow");
    }
    const bool rawStore = depth > 1;
    lua_pushnil(L);
    while (lua_next(L, src)) {
        if (lua_istable(L, -1)) {
            const int value = lua_gettop(L);
            const void* source = lua_topointer(L, value);
            int copy = 0;
            for (int step = depth - 1; step >= 0 && copy == 0; --step) {
                if (path[step].source == source) {
                    copy = path[step].copy;
                }
            }
            if (copy != 0) {
                lua_pushvalue(L, copy);
            } else {
                PushTableShapedLike(L, value);
                path[depth] = CloneStep{source, lua_gettop(L)};
                CloneInto(L, value, lua_gettop(L), path, depth + 1);
            }
            lua_replace(L, value); // the copy (new or on the path) takes the value's place
        }
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        if (rawStore) {
            lua_rawset(L, dst); // key copy and value; the key stays for lua_next
        } else {
            lua_settable(L, dst);
        }
    }
}

// The buffer of luax_print, one per thread so that states on different threads can
// print at once.
std::vector<char>& PrintBuffer() {
    static thread_local std::vector<char> buffer;
    return buffer;
}

const char* OrNull(const char* text) {
    return text != nullptr ? text : "(null)";
}

// The source column of a call-stack line. A chunk compiled from text without a name of
// its own (RunString names a chunk by its text) would repeat that text on every line,
// so such a source shows in the interpreter's short form, [string "first line..."], as
// error messages name it. Sources named after a file (@) or given as a name (=), and
// any other one-line name no longer than a path, stay as they are.
const char* SourceColumn(const lua_Debug& record) {
    const char* source = record.source;
    if (source == nullptr) {
        return "(null)";
    }
    if (source[0] == '@' || source[0] == '=') {
        return source;
    }
    const std::size_t kLongestName = 260; // the file service's longest path
    const std::size_t length = std::strlen(source);
    const bool isText = std::strpbrk(source, "\r\n") != nullptr || length > kLongestName;
    return isText ? record.short_src : source;
}

// The innermost error capture of this thread (see ErrorCapture).
thread_local ErrorCapture* t_innermostCapture = nullptr;

} // namespace

namespace OstrelDetail {

ErrorCapture::ErrorCapture(lua_State* state, std::string& text)
    : m_state(state), m_text(text), m_captured(false), m_previous(t_innermostCapture) {
    t_innermostCapture = this;
}

ErrorCapture::~ErrorCapture() {
    t_innermostCapture = m_previous;
}

void ErrorCapture::Offer(lua_State* state, const char* message) {
    for (ErrorCapture* capture = t_innermostCapture; capture != nullptr; capture = capture->m_previous) {
        if (capture->m_state != state) {
            continue;
        }
        // Runs between interpreter frames: a failed copy must not throw across them.
        try {
            capture->m_text = message != nullptr ? message : "(error object is not a string)";
        } catch (const std::exception&) { // memory: the chain then lacks this message
            capture->m_text.clear();
        }
        capture->m_captured = true;
        return;
    }
}

} // namespace OstrelDetail

void luax_pushvarname(lua_State* L, const char* name) {
    if (name == nullptr) {
        lua_pushnil(L);
        return;
    }
    char* end = nullptr;
    const unsigned int value = lua_str2ulong(name, &end, 10);
    if (end != nullptr && *end == '\0') {
        lua_pushnumber(L, static_cast<lua_Number>(value));
    } else {
        lua_pushstring(L, name);
    }
}

bool luax_callalert(lua_State* L, int nargs, int nresults) {
    FloatingPointExceptionMask mask;
    if (lua_pcall(L, nargs, nresults, 0) == 0) {
        return true;
    }
    ErrorCapture::Offer(L, lua_isstring(L, -1) ? lua_tostring(L, -1) : nullptr);
    // _ALERT runs protected too: an error of its own goes to the alert callback.
    ReportError(L, nullptr);
    return false;
}

void luax_clearglobals(lua_State* L) {
    lua_pushnil(L);
    while (lua_next(L, LUA_GLOBALSINDEX)) {
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_settable(L, LUA_GLOBALSINDEX);
    }
}

void luax_tableclone(lua_State* L, int src, int dst) {
    src = AbsoluteIndex(L, src);
    dst = AbsoluteIndex(L, dst);
    StackTopGuard guard(L);
    // A cycle back to the source itself leads to the destination.
    CloneStep path[kMaxCloneDepth + 1];
    path[0] = CloneStep{lua_topointer(L, src), dst};
    CloneInto(L, src, dst, path, 1);
}

int luax_ref(lua_State* L) {
    StackTopGuard guard(L);
    const int value = lua_gettop(L);
    PushRefTable(L);
    const int table = lua_gettop(L);
    if (!CanBeKey(L, value)) {
        // Nil gets the nil reference; NaN equals nothing, so it never shares.
        lua_pushvalue(L, value);
        return luaL_ref(L, table);
    }
    PushRefIndex(L);
    const int index = lua_gettop(L);
    lua_pushvalue(L, value);
    lua_rawget(L, index);
    if (lua_type(L, -1) == LUA_TNUMBER) {
        const int known = static_cast<int>(lua_tonumber(L, -1));
        lua_rawgeti(L, table, known);
        if (lua_rawequal(L, -1, value)) {
            return known;
        }
    }
    // Make the index entry first, so that recording the number afterwards only
    // overwrites it and cannot fail for want of memory once the number is taken.
    lua_pushvalue(L, value);
    lua_pushboolean(L, 1);
    lua_rawset(L, index);
    lua_pushvalue(L, value);
    const int ref = luaL_ref(L, table);
    lua_pushvalue(L, value);
    lua_pushnumber(L, static_cast<lua_Number>(ref));
    lua_rawset(L, index);
    return ref;
}

void luax_unref(lua_State* L, int ref) {
    StackTopGuard guard(L);
    PushRefTable(L);
    const int table = lua_gettop(L);
    if (ref < 0) {
        return;
    }
    // A released number holds a link of the free list (a number) or nothing; releasing
    // it again, through a stale copy of a handle, would corrupt the list. A number that
    // was referenced is told from a link by the index, which points back at it.
    lua_rawgeti(L, table, ref);
    const int value = lua_gettop(L);
    if (lua_isnil(L, value)) {
        return;
    }
    PushRefIndex(L);
    const int index = lua_gettop(L);
    lua_pushvalue(L, value);
    lua_rawget(L, index);
    const bool indexed = lua_type(L, -1) == LUA_TNUMBER && static_cast<int>(lua_tonumber(L, -1)) == ref;
    if (!indexed && lua_type(L, value) == LUA_TNUMBER) {
        return;
    }
    if (indexed) {
        lua_pushvalue(L, value);
        lua_pushnil(L);
        lua_rawset(L, index);
    }
    luaL_unref(L, table, ref);
}

void luax_getref(lua_State* L, int ref) {
    PushRefTable(L);
    lua_rawgeti(L, -1, ref);
    lua_remove(L, -2);
}

void luax_print(lua_State* L, const char* format, ...) {
    std::vector<char>& buffer = PrintBuffer();
    va_list arguments;
    va_start(arguments, format);
    va_list measure;
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(arguments);
        return;
    }
    buffer.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    va_end(arguments);

    // The script's print may raise: from the host's own code that is a failed host call.
    HostCall(L, nullptr, [&buffer, length](lua_State* L) {
        lua_checkstack(L, 2);
        lua_pushstring(L, "print");
        lua_gettable(L, LUA_GLOBALSINDEX);
        if (!lua_isfunction(L, -1)) {
            lua_pop(L, 1);
            return;
        }
        lua_pushlstring(L, buffer.data(), static_cast<std::size_t>(length));
        lua_call(L, 1, 0);
    });
}

void luax_getcallstack(lua_State* L, std::string& text) {
    lua_Debug record;
    for (int level = 1; lua_getstack(L, level, &record); ++level) {
        if (!lua_getinfo(L, "nSl", &record)) {
            continue;
        }
        const char* format = "  %-15s %-30s Ln %4i (%s)\n";
        const char* what = OrNull(record.what);
        const char* source = SourceColumn(record);
        const char* name = OrNull(record.name);
        const int length = std::snprintf(nullptr, 0, format, what, source, record.currentline, name);
        if (length <= 0) {
            continue;
        }
        const std::size_t start = text.size();
        text.resize(start + static_cast<std::size_t>(length) + 1);
        std::snprintf(&text[start], static_cast<std::size_t>(length) + 1, format, what, source,
                      record.currentline, name);
        text.resize(start + static_cast<std::size_t>(length));
    }
    text += "\n";
}

void luax_error(lua_State* L, bool withCallStack, const char* format, ...) {
    char message[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    if (withCallStack) {
        std::string text(message);
        text += "\n";
        luax_getcallstack(L, text);
        lua_pushlstring(L, text.data(), text.size());
    } else {
        lua_pushstring(L, message);
    }
    lua_error(L);
    std::abort(); // lua_error does not return
}
