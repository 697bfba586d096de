// AttribTree.h: what the commands on attribute-file trees share (attrib, check, graph).
//
// Roots are folders of the operating system. The first is mounted as the alias DATA:,
// the next as DATA2:, DATA3: and so on; the loader searches them in that order, so a
// file of the first root wins over a file of the same name in a later one. Files are
// named as the loader names them: their path below the root, with "/" between parts
// ("units/scout.lua"). States for attribute files are untrusted unless the user says
// otherwise (--trust): files only under the mounted roots, source text only, no io or
// os, no debug library.
//
// What it does not do: print anything of its own; each command decides its output.
#ifndef OSTREL_TOOL_ATTRIBTREE_H
#define OSTREL_TOOL_ATTRIBTREE_H

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Ostrel/LuaGameData.h"
#include "Ostrel/Ostrel.h"
#include "Session.h"

namespace Tool {

// --root (one or more), --trust and the limits, common to the tree commands. Trees
// usually come from strangers, so without --trust every file's load has limits unless
// the user sets them (0 lifts one): a file that loops or grows for ever fails instead
// of hanging the command or exhausting the machine.
const double kUntrustedTimeoutSeconds = 10;
const double kUntrustedMaxMemoryMB = 2048;
struct TreeOptions {
    std::vector<std::string> roots;
    bool trust = false;
    Limits limits{-1, -1}; // negative: not given on the command line

    // The limits that apply: those given, otherwise the defaults for untrusted trees
    // (none with --trust).
    Limits Effective() const;
};
void AddTreeOptions(CommandSpec& command, TreeOptions& options);

// Mounts the roots and routes the loader's trace notes through TraceCapture; returns
// the loader's search roots ("DATA:", "DATA2:", ...). False, after a message, when a
// root is not a folder. Called before any thread starts.
bool OpenTree(const TreeOptions& options, std::vector<std::string>& searchRoots);

// Messages name an attribute file's chunk by its stream, as the interpreter shows a
// chunk named by text: [string "DATA:/units/scout.lua"]:3:. Rewrites each such name of
// a mounted root into the file's own path (examples/attrib/units/scout.lua:3:), which
// an editor can open; names cut short by the interpreter stay as they are.
std::string NameFilesInMessage(const std::string& text, const std::vector<std::string>& roots);

// Every attribute file (.lua, .nil) under the search roots, found with the directory
// mapper, by loader name in byte order. A name found under two roots is listed once.
std::vector<std::string> ListAttributeFiles(const std::vector<std::string>& searchRoots);

// A configuration state and a loader for attribute files, with the libraries attribute
// files use (string, table, math; io and os as well when trusted). Script output and alerts are collected,
// not printed: the loader's failure chain says what went wrong, and the output of files is noise beside the
// tables. Trace notes of the loader on this thread are collected too (see TraceCapture).
class AttribSession {
public:
    // pool is the one the state takes its memory from, which holds the memory limit.
    AttribSession(const std::vector<std::string>& searchRoots, bool trust, MemoryPool& pool);
    AttribSession(const AttribSession&) = delete;
    AttribSession& operator=(const AttribSession&) = delete;

    Ostrel& Config() { return *m_config; }
    LuaGameData::Loader& Loader() { return *m_loader; }

    // Loads name under the limits. On failure, error holds the loader's chain (or,
    // when it has none, the notes traced meanwhile).
    bool Load(const std::string& name, const Limits& limits, std::string& error);

    // What the files printed, in order.
    const std::string& Printed() const { return m_printed; }

private:
    MemoryPool& m_pool;
    std::unique_ptr<Ostrel> m_config;
    std::unique_ptr<LuaGameData::Loader> m_loader;
    std::string m_printed;
};

// Collects the DiagTrace notes made on this thread while it lives, instead of writing
// them to standard error; notes of threads without a capture are written as usual.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    const std::string& Notes() const { return m_notes; }

    // Routes the process's trace notes through the captures; call before threads start.
    static void Install();

private:
    friend void CaptureTrace(const char* message);
    std::string m_notes;
    TraceCapture* m_outer;
};

// The value on top of the stack as JSON: a table whose keys are exactly 1..n is an
// array, any other table an object with its keys as text; values that JSON cannot
// hold (functions, userdata, threads, a table within itself, NaN and infinities) are
// null.
nlohmann::json ValueToJson(lua_State* L);

// Writes JSON to standard output (invalid UTF-8 in strings replaced, not thrown on).
void PrintJson(const nlohmann::json& value);

} // namespace Tool

#endif
