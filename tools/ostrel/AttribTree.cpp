// AttribTree.cpp: roots, file lists, attribute sessions and JSON values of the tree
// commands (see AttribTree.h).
#include "AttribTree.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <set>

#include "Lua/lua.h"
#include "Platform/Diag.h"
#include "Platform/VirtualFiles.h"

namespace Tool {

// Mounts root folders under aliases, loads the attribute files below them in sessions, and turns
// Lua values into JSON. A command declares its options here, then OpenTree mounts the roots and
// fills the search roots that ListAttributeFiles and AttribSession take. A failed load leaves its
// reason in a string, whose chunk names NameFilesInMessage can turn into paths. Trace notes pass
// through one handler for the process and one capture pointer per thread, so OpenTree has to come
// before the loads. The JSON functions stand apart and need only a Lua stack.
void AddTreeOptions(CommandSpec& command, TreeOptions& options) {
    command
        .Texts("--root", options.roots, "DIR",
               "Folder of attribute files; the first is DATA:, later ones are searched after it", true)
        .Flag("--trust", options.trust,
              "Trust the files: let them reach any file, load precompiled chunks and use io and os")
        .Amount("--timeout", options.limits.timeoutSeconds, "SECONDS",
                "End a file's load after SECONDS (without --trust the default is 10; 0: no limit)")
        .Amount(
            "--max-memory", options.limits.maxMemoryMB, "MB",
            "Limit the memory of a file's state to MB megabytes (without --trust the default is 2048; 0: no "
            "limit)");
}

// Only negative values are replaced, so a 0 from the user survives as "no limit". For example,
// --timeout 0 without --trust gives 0 seconds and 2048 MB, while --trust --timeout 5 gives 5
// seconds and no memory limit.
Limits TreeOptions::Effective() const {
    Limits effective = limits;
    if (effective.timeoutSeconds < 0) {
        effective.timeoutSeconds = trust ? 0 : kUntrustedTimeoutSeconds;
    }
    if (effective.maxMemoryMB < 0) {
        effective.maxMemoryMB = trust ? 0 : kUntrustedMaxMemoryMB;
    }
    return effective;
}

// Stops at the first root that fails; earlier roots are then already mounted and listed, so
// searchRoots is complete only when the result is true.
bool OpenTree(const TreeOptions& options, std::vector<std::string>& searchRoots) {
    const std::vector<std::string>& roots = options.roots;
    TraceCapture::Install();
    searchRoots.clear();
    for (size_t i = 0; i < roots.size(); ++i) {
        if (VirtualFiles::GetFileType(roots[i].c_str()) != FILE_TYPE_FOLDER) {
            ToolMessage("--root " + roots[i] + ": no such folder");
            return false;
        }
        // The second root (i = 1) becomes DATA2. NameFilesInMessage rebuilds these aliases from
        // the position in the list, so both places must number alike and get the roots in the same
        // order.
        const std::string alias = i == 0 ? "DATA" : "DATA" + std::to_string(i + 1);
        if (!VirtualFiles::Mount(alias.c_str(), roots[i].c_str())) {
            ToolMessage("--root " + roots[i] + ": cannot mount it as " + alias + ":");
            return false;
        }
        searchRoots.push_back(alias + ":");
    }
    return true;
}

// Copies the text from left to right, replacing the markers it can resolve. With the roots "a" and
// "b/", [string "DATA2:/x.lua"]:7: fails to match DATA: at its fifth character, matches DATA2:,
// loses its leading slash and becomes b/x.lua:7:.
std::string NameFilesInMessage(const std::string& text, const std::vector<std::string>& roots) {
    static const std::string open = "[string \"";
    static const std::string close = "\"]";
    std::string result;
    std::string::size_type at = 0;
    for (;;) {
        const std::string::size_type start = text.find(open, at);
        const std::string::size_type end =
            start == std::string::npos ? std::string::npos : text.find(close, start + open.size());
        // Also taken when an opening marker has no closing one: the tail is then kept unchanged.
        if (end == std::string::npos) {
            return result + text.substr(at);
        }
        result += text.substr(at, start - at);
        const std::string name = text.substr(start + open.size(), end - start - open.size());
        std::string path;
        for (size_t i = 0; i < roots.size() && path.empty(); ++i) {
            const std::string alias = i == 0 ? "DATA:" : "DATA" + std::to_string(i + 1) + ":";
            // A shortened name has lost its end, so a path built from it would point to the wrong
            // place.
            const bool cut = name.size() >= 3 && name.compare(name.size() - 3, 3, "...") == 0;
            if (!cut && name.compare(0, alias.size(), alias) == 0) {
                std::string rest = name.substr(alias.size());
                while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) {
                    rest.erase(0, 1);
                }
                const std::string& root = roots[i];
                path = root + (root.back() == '/' ? "" : "/") + rest;
            }
        }
        // An unresolved name keeps its whole marker. The scan goes on behind the closing mark, so
        // inserted paths are not searched again.
        result += path.empty() ? text.substr(start, end + close.size() - start) : path;
        at = end + close.size();
    }
}

std::vector<std::string> ListAttributeFiles(const std::vector<std::string>& searchRoots) {
    // The set does both the sorting and the removal of names found under several roots.
    std::set<std::string> names;
    for (const std::string& root : searchRoots) {
        // A directory name ending in "/" makes every full path use "/", and what
        // follows the root is then exactly the loader's name for the file.
        const std::string directory = root + "/";
        LuaGameData::DirMapper mapper;
        mapper.AddDirectoryToMap(directory.c_str());
        for (auto entry = mapper.Begin(); entry != mapper.End(); ++entry) {
            const std::string& path = entry->second;
            // Cuts the root off: "DATA:/units/scout.lua" loses the six characters of "DATA:/". An
            // entry that does not start with the root is left out, since it has no name below it.
            if (path.compare(0, directory.size(), directory) == 0) {
                names.insert(path.substr(directory.size()));
            }
        }
    }
    return std::vector<std::string>(names.begin(), names.end());
}

// ---- sessions -----------------------------------------------------------------------

AttribSession::AttribSession(const std::vector<std::string>& searchRoots, bool trust, MemoryPool& pool)
    : m_pool(pool),
      m_config(std::make_unique<Ostrel>("attrib", trust ? Ostrel::TRUSTED : Ostrel::UNTRUSTED)) {
    // The callback keeps this, so the session must stay at its address while the state can print.
    m_config->SetOnPrint([this](const char* text) { m_printed += text; });
    m_config->SetOnAlert([](const char*) {}); // the loader's chain carries the same messages
    for (const char* library : {Ostrel::STDLIB_STRING, Ostrel::STDLIB_TABLE, Ostrel::STDLIB_MATH}) {
        m_config->RegisterLibrary(library);
    }
    if (trust) {
        m_config->RegisterLibrary(Ostrel::STDLIB_IO); // with os; never debug
    }
    // Created after the libraries are registered. It is given the state that m_config owns;
    // m_config is declared first, so the loader is destroyed before it.
    m_loader = std::make_unique<LuaGameData::Loader>(*m_config, searchRoots);
}

bool AttribSession::Load(const std::string& name, const Limits& limits, std::string& error) {
    // The capture lasts for this call only, so its notes belong to this load and not to an earlier
    // one.
    TraceCapture traces;
    Budget budget(limits, m_pool);
    Budget::Watch(m_config->GetState());
    const bool loaded = m_loader->Load(name.c_str());
    if (!loaded) {
        error = m_loader->GetLastError();
        // The sources go from most to least specific: the loader's chain, the notes, then a plain
        // sentence, so that a failure has some text to show.
        if (error.empty()) {
            error = traces.Notes();
        }
        if (error.empty()) {
            error = name + ": failed to load";
        }
        // CaptureTrace ends each note with a newline; callers add their own line ends.
        while (!error.empty() && error.back() == '\n') {
            error.pop_back();
        }
        error = budget.Explain(error, name);
    }
    return loaded;
}

// ---- trace capture --------------------------------------------------------------------

namespace {

// The innermost capture of this thread. Being per thread, it lets workers collect notes without a
// lock.
thread_local TraceCapture* t_capture = nullptr;

} // namespace

// The handler that Install sets. A note goes to the innermost capture alone, not to the outer ones
// as well.
void CaptureTrace(const char* message) {
    TraceCapture* capture = t_capture;
    if (capture == nullptr) {
        Message(message);
        return;
    }
    capture->m_notes += message;
    capture->m_notes += '\n';
}

// Captures nest as a stack linked through m_outer, so they must end in reverse order and on the
// thread that made them, as local variables do.
TraceCapture::TraceCapture() : m_outer(t_capture) {
    t_capture = this;
}

TraceCapture::~TraceCapture() {
    t_capture = m_outer;
}

void TraceCapture::Install() {
    DiagSetTraceHandler(CaptureTrace);
}

// ---- JSON -----------------------------------------------------------------------------

namespace {

// index must be absolute, because the pushes below would shift a negative one. path holds the
// tables being converted, from the outermost inwards; the stack is left as it was found.
nlohmann::json TableToJson(lua_State* L, int index, std::vector<const void*>& path) {
    const void* table = lua_topointer(L, index);
    for (const void* outer : path) {
        if (outer == table) {
            return nullptr; // a table within itself
        }
    }
    // Each level of nesting keeps a key and a value on the stack while it converts the value, so
    // room is asked for at each level.
    if (!lua_checkstack(L, 3)) {
        return nullptr;
    }
    path.push_back(table);
    // An array when the keys are exactly 1..n.
    size_t count = 0;
    bool sequence = true;
    lua_pushnil(L);
    while (lua_next(L, index)) {
        lua_pop(L, 1);
        ++count;
        sequence = sequence && lua_type(L, -1) == LUA_TNUMBER;
    }
    // count keys that include all of 1..count can be no others. Keys 1, 2 and 4 give count 3, but
    // index 3 is nil, so the table becomes an object; so does an empty table.
    if (sequence && count > 0) {
        for (size_t i = 1; i <= count && sequence; ++i) {
            lua_rawgeti(L, index, static_cast<int>(i));
            sequence = !lua_isnil(L, -1);
            lua_pop(L, 1);
        }
    }
    nlohmann::json result = sequence && count > 0 ? nlohmann::json::array() : nlohmann::json::object();
    if (result.is_array()) {
        for (size_t i = 1; i <= count; ++i) {
            lua_rawgeti(L, index, static_cast<int>(i));
            result.push_back(lua_istable(L, -1) ? TableToJson(L, lua_gettop(L), path) : ValueToJson(L));
            lua_pop(L, 1);
        }
    } else {
        lua_pushnil(L);
        while (lua_next(L, index)) {
            std::string key;
            // The type is tested first because lua_tostring would turn a number key into a string
            // in place, which confuses lua_next. Numbers are therefore formatted separately.
            if (lua_type(L, -2) == LUA_TSTRING) {
                key.assign(lua_tostring(L, -2), lua_strlen(L, -2));
            } else if (lua_type(L, -2) == LUA_TNUMBER) {
                char text[32];
                std::snprintf(text, sizeof text, "%.14g", lua_tonumber(L, -2));
                key = text;
            } else if (lua_type(L, -2) == LUA_TBOOLEAN) {
                key = lua_toboolean(L, -2) ? "true" : "false";
            } else {
                key = std::string("<") + lua_typename(L, lua_type(L, -2)) + ">";
            }
            result[key] = lua_istable(L, -1) ? TableToJson(L, lua_gettop(L), path) : ValueToJson(L);
            lua_pop(L, 1);
        }
    }
    // Leaves only enclosing tables in path, so a table used twice side by side is written twice
    // and not taken for a cycle.
    path.pop_back();
    return result;
}

} // namespace

nlohmann::json ValueToJson(lua_State* L) {
    switch (lua_type(L, -1)) {
    case LUA_TBOOLEAN:
        return lua_toboolean(L, -1) != 0;
    case LUA_TNUMBER: {
        const double number = lua_tonumber(L, -1);
        if (!std::isfinite(number)) {
            return nullptr;
        }
        // Whole numbers as integers, so that 100 reads 100 and not 100.0.
        if (number == std::floor(number) && std::fabs(number) < 9007199254740992.0) {
            // Below 2^53 the conversion is exact; larger whole numbers stay doubles, which also
            // keeps the cast within range.
            return static_cast<long long>(number);
        }
        return number;
    }
    case LUA_TSTRING:
        // The explicit length keeps zero bytes inside the string.
        return std::string(lua_tostring(L, -1), lua_strlen(L, -1));
    case LUA_TTABLE: {
        std::vector<const void*> path;
        return TableToJson(L, lua_gettop(L), path);
    }
    default:
        return nullptr;
    }
}

void PrintJson(const nlohmann::json& value) {
    // The dump leaves valid non-ASCII text as it is instead of escaping it.
    const std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    FlushOutput();
}

} // namespace Tool
