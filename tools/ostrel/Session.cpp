// Session.cpp: limits, output, script states and value paths of the front end (see
// Session.h).
#include "Session.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "Lua/lauxlib.h"
#include "Ostrel/OstrelSave.h"
#include "Platform/Memory.h"
#include "Platform/ParcelFile.h"
#include "Platform/VirtualFiles.h"

namespace Tool {

// ---- limits -----------------------------------------------------------------------------

void AddLimitOptions(CommandSpec& command, Limits& limits) {
    command
        .Amount("--timeout", limits.timeoutSeconds, "SECONDS", "End a script that runs longer than SECONDS")
        .Amount("--max-memory", limits.maxMemoryMB, "MB",
                "Limit the memory of a script's state to MB megabytes");
}

void AddScriptOptions(CommandSpec& command, ScriptOptions& options) {
    command.Arguments("FILE", options.files, "Scripts to run, in order", true)
        .Texts("--set", options.settings, "NAME=VALUE", "After the scripts, set NAME (a.b.c) to VALUE");
}

// The limit is counted in bytes as a double first, so 64 MB gives 67108864, and a huge value can
// be compared before the cast, which is undefined for a number that size_t cannot hold.
void LimitPool(MemoryPool& pool, const Limits& limits) {
    const double bytes = limits.maxMemoryMB * 1024.0 * 1024.0;
    if (limits.maxMemoryMB <= 0 || bytes >= static_cast<double>(SIZE_MAX)) {
        pool.SetByteLimit(0);
    } else {
        // Zero is how the branch above asks for no limit, so a tiny fraction that truncates to 0
        // bytes is raised to 1 and stays a limit.
        pool.SetByteLimit(std::max<size_t>(1, static_cast<size_t>(bytes)));
    }
}

MemoryPool& InterpreterPool() {
    MemoryPool* pool = MemoryPool::Find("Lua");
    if (pool == nullptr) {
        // This state ends at the closing brace while callers keep the returned reference, so the
        // pool has to outlast the state that made it.
        Ostrel first; // the library's one-time start-up makes the pool
        pool = MemoryPool::Find("Lua");
    }
    return *pool;
}

namespace {

// The budget of the script running on this thread; budgets nest.
thread_local Budget* t_budget = nullptr;

// How often the hook looks at the clock: rarely enough to cost nothing noticeable,
// often enough to stop a loop within a millisecond or so.
const int kInstructionsPerCheck = 1000;

} // namespace

// The pool's failure count is noted at the start, so MemoryRanOut can tell refusals during this
// budget from earlier ones: with 3 before and 5 now, it reports true.
Budget::Budget(const Limits& limits, MemoryPool& pool)
    : m_limits(limits), m_pool(pool), m_refusalsBefore(pool.GetStats().failures), m_outer(t_budget) {
    // Without a time limit m_deadline holds no usable time, so readers must test timeoutSeconds
    // first, as BudgetHook does. The steady clock keeps the deadline in place when the system time
    // is changed.
    if (limits.timeoutSeconds > 0) {
        m_deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(limits.timeoutSeconds));
    }
    t_budget = this;
}

// Budgets must end in the reverse order of their construction and on the same thread; otherwise
// t_budget would be left pointing at the wrong budget or a dead one.
Budget::~Budget() {
    t_budget = m_outer;
}

bool Budget::MemoryRanOut() const {
    return m_limits.maxMemoryMB > 0 && m_pool.GetStats().failures != m_refusalsBefore;
}

// With a limit of 64 and `where' a.lua, "not enough memory" becomes "a.lua: not enough memory (the
// memory limit of 64 MB was reached)". A message that already starts with a.lua gets only the
// note.
std::string Budget::Explain(const std::string& message, const std::string& where) const {
    if (!MemoryRanOut()) {
        return message;
    }
    char note[96];
    std::snprintf(note, sizeof note, " (the memory limit of %g MB was reached)", m_limits.maxMemoryMB);
    // The interpreter's memory error names no place.
    const bool placed = message.compare(0, where.size(), where) == 0;
    return (placed ? "" : where + ": ") + message + note;
}

namespace {

// Nothing sets this back to false, so after one Ctrl-C each script started later is stopped at its
// first hook event too.
std::atomic<bool> s_interrupted{false};

// A signal can arrive in the middle of an allocation or a print, so the handler only stores a flag
// and leaves raising the error to BudgetHook, which runs at a point where Lua allows errors.
extern "C" void OnInterrupt(int signalNumber) {
    s_interrupted = true;
    std::signal(signalNumber, SIG_DFL); // a second Ctrl-C ends the program
}

} // namespace

void CatchInterrupts() {
    std::signal(SIGINT, OnInterrupt);
}

bool Interrupted() {
    return s_interrupted;
}

// Lua passes no user data to a hook, so the budget is found through the thread-local pointer. It
// is null when a watched state runs outside a budget, and then only an interrupt can stop the
// script.
void BudgetHook(lua_State* L, lua_Debug*) {
    Budget* budget = t_budget;
    const bool interrupted = Interrupted();
    const bool late = budget != nullptr && budget->m_limits.timeoutSeconds > 0 &&
                      std::chrono::steady_clock::now() > budget->m_deadline;
    if (!interrupted && !late) {
        return;
    }
    // From now on every instruction raises again: a script that catches the error
    // with pcall cannot go on.
    lua_sethook(L, BudgetHook, LUA_MASKCOUNT, 1);
    lua_Debug level;
    // Level 0 is the function running now. The line number is positive only for Lua code with line
    // information; otherwise an empty string is pushed, so that lua_concat below still finds its
    // two operands.
    if (lua_getstack(L, 0, &level) && lua_getinfo(L, "Sl", &level) && level.currentline > 0) {
        lua_pushfstring(L, "%s:%d: ", level.short_src, level.currentline);
    } else {
        lua_pushliteral(L, "");
    }
    // A plain array is used because lua_error does not return and may leave by longjmp, which
    // would skip the destructor of a std::string.
    char text[64];
    if (interrupted) {
        std::snprintf(text, sizeof text, "interrupted");
    } else {
        std::snprintf(text, sizeof text, "time limit of %g s exceeded", budget->m_limits.timeoutSeconds);
    }
    lua_pushstring(L, text);
    lua_concat(L, 2);
    lua_error(L);
}

void Budget::Watch(lua_State* L) {
    // This replaces the hook L had, so it also restores the normal interval in a state where
    // BudgetHook had lowered it to 1.
    lua_sethook(L, BudgetHook, LUA_MASKCOUNT, kInstructionsPerCheck);
}

// ---- output -----------------------------------------------------------------------------

void FlushOutput() {
    std::fflush(stdout);
}

void Message(const std::string& text) {
    FlushOutput();
    std::fwrite(text.data(), 1, text.size(), stderr);
    // The test for empty text must come first, since back() is undefined on an empty string. Text
    // that already ends its line gets no second newline.
    if (text.empty() || text.back() != '\n') {
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
}

void ToolMessage(const std::string& text) {
    Message("ostrel: " + text);
}

bool ReadFile(const std::string& path, std::string& bytes, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    bytes.clear();
    char buffer[65536];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.append(buffer, count);
    }
    // fread returns 0 both at the end of the file and on an error, so only ferror tells them
    // apart. errno is copied before fclose, which may change it.
    const bool failed = std::ferror(file) != 0;
    const int reason = errno;
    std::fclose(file);
    if (failed) {
        error = "cannot read " + path + ": " + std::strerror(reason);
        return false;
    }
    // A byte-order mark is not Lua; editors on some systems write one.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        bytes.erase(0, 3);
    }
    return true;
}

// ---- script states ----------------------------------------------------------------------

namespace {

// The traceback function of the debug library, kept where scripts cannot replace it.
const char kTracebackKey = 0;

} // namespace

// Output is routed in the body, once m_printTo is set. The debug library must be registered before
// _TRACEBACK is read, and both happen before any script can assign that global.
ScriptState::ScriptState(const char* name, std::FILE* printTo) : m_config(name), m_printTo(printTo) {
    RouteOutput();
    for (const char* library : {Ostrel::STDLIB_IO, Ostrel::STDLIB_STRING, Ostrel::STDLIB_TABLE,
                                Ostrel::STDLIB_MATH, Ostrel::STDLIB_DEBUG}) {
        m_config.RegisterLibrary(library);
    }
    OstrelSave::VirtualFilesOnImport(m_config);
    lua_State* L = m_config.GetState();
    // The address of kTracebackKey is the registry key, and its value is never used. The key is
    // pushed first because lua_rawset expects it below the value that lua_rawget leaves on top.
    lua_pushlightuserdata(L, const_cast<char*>(&kTracebackKey));
    lua_pushliteral(L, "_TRACEBACK");
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

void ScriptState::RouteOutput() {
    std::FILE* printTo = m_printTo;
    m_config.SetOnPrint([printTo](const char* text) { std::fputs(text, printTo); });
    m_config.SetOnAlert([](const char* text) { Message(text); });
}

bool ScriptState::Run(const ScriptOptions& options) {
    LimitPool(InterpreterPool(), options.limits);
    for (const std::string& file : options.files) {
        if (!RunFile(file, options.limits)) {
            return false;
        }
    }
    // Settings run in order, so a later one for the same name wins. When one fails, those before
    // it stay applied.
    for (const std::string& setting : options.settings) {
        std::string error;
        if (!ApplySetting(m_config, setting, error)) {
            ToolMessage(error);
            return false;
        }
    }
    return true;
}

bool ScriptState::RunParcel(const std::string& path, const Limits& limits) {
    DataStreamHandle stream = VirtualFiles::OpenStream(path.c_str(), STREAM_MODE_READ);
    if (!stream) {
        ToolMessage("cannot open " + path);
        return false;
    }
    ParcelFile parcel(*stream.Get());
    std::string failure;
    // Alerts and prints are collected so that a failure can be reported as one message with the
    // path in front; after a successful load the collected text is dropped.
    m_config.SetOnAlert([&failure](const char* text) { failure += text; });
    m_config.SetOnPrint([&failure](const char* text) { failure += text; });
    Budget budget(limits, Tool::InterpreterPool());
    Budget::Watch(L());
    const bool loaded = OstrelSave::LoadLua(m_config, parcel);
    // The two callbacks above refer to the local `failure', so they must be replaced before this
    // method returns, whether or not the load worked.
    RouteOutput();
    if (!loaded) {
        if (failure.empty()) {
            failure = "no configuration block in it";
        }
        Message(budget.Explain(path + ": " + failure, path));
    }
    return loaded;
}

bool ScriptState::RunFile(const std::string& path, const Limits& limits) {
    std::string bytes;
    std::string error;
    if (!ReadFile(path, bytes, error)) {
        ToolMessage(error);
        return false;
    }
    // The first four bytes decide, not the file's name. RunParcel opens the path again through the
    // file service, and the bytes read here are not used.
    if (bytes.compare(0, 4, "PRCL") == 0) {
        return RunParcel(path, limits);
    }
    lua_State* state = L();
    const int top = lua_gettop(state);
    lua_pushlightuserdata(state, const_cast<char*>(&kTracebackKey));
    lua_rawget(state, LUA_REGISTRYINDEX);
    // The handler's index is absolute because the chunk is pushed above it. Zero tells lua_pcall
    // to use no handler; the non-function value then stays below the chunk until lua_settop
    // removes it.
    const int handler = lua_isfunction(state, -1) ? lua_gettop(state) : 0;
    const std::string chunkName = "@" + path;
    int status = luaL_loadbuffer(state, bytes.data(), bytes.size(), chunkName.c_str());
    if (status == 0) {
        // Compiling executes no script instructions, so the budget starts only here. It must still
        // be alive when Explain asks whether memory ran out.
        Budget budget(limits, Tool::InterpreterPool());
        Budget::Watch(state);
        status = lua_pcall(state, 0, 0, handler);
        if (status != 0) {
            // lua_tostring returns null for an error object such as a table, and a std::string
            // must not be built from null. The text belongs to the stack value, so it is used
            // before lua_settop.
            const char* message = lua_tostring(state, -1);
            Message(budget.Explain(message != nullptr ? message : "(error object is not a string)", path));
        }
    } else {
        const char* message = lua_tostring(state, -1);
        Message(message != nullptr ? message : "(error object is not a string)");
    }
    lua_settop(state, top);
    return status == 0;
}

// ---- value paths ------------------------------------------------------------------------

std::vector<std::string> SplitPath(const std::string& path) {
    // The result has at least one part, even for an empty path, so callers may use back() and
    // size() - 1. "a.b.c" gives a, b and c; "a." gives a and an empty name.
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type dot = path.find('.', start);
        parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

size_t EnterPath(Ostrel& config, const std::vector<std::string>& parts, bool create) {
    size_t entered = 0;
    // For a.b.c this enters a, then b inside it, and returns 2, leaving c to the caller. A path of
    // one part enters nothing and returns 0.
    for (; entered + 1 < parts.size(); ++entered) {
        const char* name = parts[entered].c_str();
        if (!create && config.GetType(name) != Ostrel::LUATYPE_TABLE) {
            break;
        }
        config.PushTable(name);
    }
    return entered;
}

void LeavePath(Ostrel& config, size_t entered) {
    for (; entered > 0; --entered) {
        config.PopTable();
    }
}

bool ApplySetting(Ostrel& config, const std::string& setting, std::string& error) {
    // The first "=" splits the setting, so a=b=c gives a the text b=c.
    const std::string::size_type equals = setting.find('=');
    if (equals == std::string::npos || equals == 0) {
        error = "--set needs NAME=VALUE, not \"" + setting + "\"";
        return false;
    }
    const std::vector<std::string> parts = SplitPath(setting.substr(0, equals));
    const std::string value = setting.substr(equals + 1);
    const size_t entered = EnterPath(config, parts, true);
    const char* name = parts.back().c_str();
    lua_State* L = config.GetState();
    if (value == "true" || value == "false") {
        config.SetBoolean(name, value == "true");
    } else if (value == "nil") {
        config.ClearVariable(name);
    } else if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        // The quotes force text: "5" in quotes is stored as a string, while a bare 5 becomes a
        // number. The size test keeps a single quote character from counting as both ends.
        config.SetString(name, value.substr(1, value.size() - 2).c_str());
    } else {
        // A number exactly when the interpreter reads the whole text as one. The text
        // leaves the stack before the setter works on the current table.
        lua_pushlstring(L, value.data(), value.size());
        // The text 12 passes and is stored as a number; 12abc does not convert as a whole and is
        // stored as text.
        const bool isNumber = lua_isnumber(L, -1) != 0;
        const lua_Number number = lua_tonumber(L, -1);
        lua_pop(L, 1);
        if (isNumber) {
            config.SetNumber(name, number);
        } else {
            config.SetString(name, value.c_str());
        }
    }
    // No branch returns after EnterPath, so the tables entered are left again whichever kind of
    // value was set.
    LeavePath(config, entered);
    return true;
}

} // namespace Tool
