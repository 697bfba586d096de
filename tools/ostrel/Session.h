// Session.h: what every command of the ostrel front end shares.
//
// The limits for files from strangers (a time budget enforced by an instruction-count
// hook, a memory budget per state), a configuration state wired to standard output
// and standard error, script files run with their file name as chunk name and a
// traceback on failure, dotted value paths, and the front end's output rules: program
// output on standard output, messages ("FILE:LINE: message") on standard error, and
// standard output flushed before every message so that nothing is lost or reordered.
//
// What it does not do: parse the command line (main.cpp and each command) or know
// about attribute files (the attribute commands use the library's loader).
#ifndef OSTREL_TOOL_SESSION_H
#define OSTREL_TOOL_SESSION_H

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"
#include "Platform/Memory.h"

#include "Commands.h"

namespace Tool {

// Exit statuses of every command.
const int kExitSuccess = 0;
const int kExitFailure = 1; // the work failed: a script error, an unreadable file
const int kExitUsage = 2;   // the command line cannot be used

// --timeout and --max-memory, given on every command that runs scripts.
struct Limits {
    double timeoutSeconds = 0; // 0: none
    double maxMemoryMB = 0;    // 0: none
};

// Adds --timeout and --max-memory to a command.
void AddLimitOptions(CommandSpec& command, Limits& limits);

// What the commands that run configuration scripts (run, save) take: the files, in
// order, and --set settings applied after them, and the limits.
struct ScriptOptions {
    std::vector<std::string> files;
    std::vector<std::string> settings;
    Limits limits;
};
// Adds FILE... and --set; the limits are added last, after the command's own options.
void AddScriptOptions(CommandSpec& command, ScriptOptions& options);

// Gives pool the memory limit (none when the limits have none). The pool is the one
// that the states of one script take their memory from: the interpreter's pool "Lua"
// for a command that runs one state at a time, a pool per worker thread otherwise.
void LimitPool(MemoryPool& pool, const Limits& limits);
// The interpreter's pool "Lua"; the first configuration state makes it.
MemoryPool& InterpreterPool();

// The budget of the script running on this thread, from construction to destruction.
// The time limit: every state that Watch was called for raises the script error "time
// limit of N s exceeded" once the time is spent; the state then unwinds to its
// protected call, and every further instruction raises again, so a script cannot catch
// the error and go on. The memory limit is the pool's: past it the script gets the
// interpreter's "not enough memory", and MemoryRanOut tells that the limit was the cause.
class Budget {
public:
    Budget(const Limits& limits, MemoryPool& pool);
    ~Budget();
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Installs the hook in L (coroutines that L creates inherit it); it also watches
    // for Ctrl-C, so it is installed with or without a time limit.
    static void Watch(lua_State* L);
    // Whether the pool refused memory while the budget lived.
    bool MemoryRanOut() const;
    // A failure message with the cause added when the memory limit was reached, and
    // the file that ran (`where') in front when the message names no place.
    std::string Explain(const std::string& message, const std::string& where) const;

private:
    friend void BudgetHook(lua_State* L, struct lua_Debug* record);

    Limits m_limits;
    MemoryPool& m_pool;
    unsigned long long m_refusalsBefore;
    std::chrono::steady_clock::time_point m_deadline;
    Budget* m_outer;
};

// Ctrl-C: the first ends the running scripts with the error "interrupted" at their
// next hook event (so their output so far is flushed and the command reports normally);
// a second one ends the program at once.
void CatchInterrupts();
bool Interrupted();

// Output: every message goes through here, after standard output is flushed.
void FlushOutput();
void Message(const std::string& text);
// "ostrel: text", for failures that are the front end's own rather than a file's.
void ToolMessage(const std::string& text);

// The bytes of a file, without a leading UTF-8 byte-order mark; false (and a message
// for `what') when it cannot be read.
bool ReadFile(const std::string& path, std::string& bytes, std::string& error);

// A configuration state for scripts the user runs: print to `printTo' (standard
// output, or standard error when standard output carries something else), alerts to
// standard error, all five standard libraries, import of files through the file service.
class ScriptState {
public:
    explicit ScriptState(const char* name, std::FILE* printTo = stdout);
    ScriptState(const ScriptState&) = delete;
    ScriptState& operator=(const ScriptState&) = delete;

    Ostrel& Config() { return m_config; }
    lua_State* L() { return m_config.GetState(); }

    // Loads a file as a chunk named "@PATH" and runs it under the limits (the memory
    // limit is the pool "Lua"'s); a failure is reported as "PATH:LINE: message" and
    // the traceback. A block container (a file that `ostrel save --parcel' wrote) has
    // its configuration block loaded instead. True when it ran.
    bool RunFile(const std::string& path, const Limits& limits);
    // Runs the files in order, stopping at the first that fails, then applies the
    // settings (ApplySetting). False, after a message, when something failed.
    bool Run(const ScriptOptions& options);

private:
    bool RunParcel(const std::string& path, const Limits& limits);

    void RouteOutput();

    Ostrel m_config;
    std::FILE* m_printTo;
};

// A dotted value path, such as unit.weapons.1.damage: parts that name tables, then
// the name of the value. Names follow the library's name rule (digits address number
// keys); a part cannot hold a dot.
std::vector<std::string> SplitPath(const std::string& path);

// Enters the tables of every part but the last; with create, missing or non-table
// parts become new tables. Returns how many tables were entered (pop them with
// PopTable); fewer than parts.size() - 1 when a part is not a table.
size_t EnterPath(Ostrel& config, const std::vector<std::string>& parts, bool create);
void LeavePath(Ostrel& config, size_t entered);

// --set NAME=VALUE: true, false, nil, a number as the interpreter reads it, "quoted
// text" or any other text. False, with a message, when there is no "=" or no name.
bool ApplySetting(Ostrel& config, const std::string& setting, std::string& error);

} // namespace Tool

#endif
