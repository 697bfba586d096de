// LuaGameData.h: game-data attribute files (Loader) and the directory mapper (DirMapper).
//
// An attribute file is a Lua chunk that leaves a table in the global GameData and,
// optionally, one in MetaData. Loader::Load finds the file under its search roots, reads
// it whole, folds its bytes into a running CRC-32, runs it in one configuration state and
// keeps deep copies of the two tables in the globals "<name>" and "<name>_meta". While a
// file runs it builds on others through the script functions the loader binds:
//
//   Inherit(name)      a deep copy of that file's table, tagged "$INHERIT" = name; an
//                      empty table (nothing loaded) for an empty name or one without "."
//   Reference(name)    the same, tagged "$REF" = name; a name without "." is an error
//   InheritMeta(name)  a deep copy of the global "<name>_meta" (loaded earlier)
//
// Loads nest as these calls nest; each level parks the caller's GameData and MetaData
// under "t_<n>" and "tm_<n>" while it runs and puts them back afterwards, on failure too.
// A file already present as a table under its name is not read again until Reset. In an
// untrusted state (Ostrel::UNTRUSTED) files are opened only inside their mount, symbolic
// links followed.
//
// Failures. Load returns false and traces a "LUAGAMEDATA -- " note (DiagTrace). A file
// that fails inside Inherit or Reference fails its caller with a script error whose first
// line is "<caller>:<line>: Failed to load "<name>"" and whose next lines are the inner
// failure, down to the root cause (a compile or run error with its own file:line, a file
// that could not be found, a cycle). The alert callback receives one such message per
// failed level, innermost first; GetLastError gives the chain text of the last failed
// Load without the script call stacks. A file that inherits or references a file that is
// still loading fails at once ("Inherit cycle: a.lua -> b.lua -> a.lua"), and so does
// nesting deeper than kMaxNesting files. Names longer than kMaxNameLength, names whose
// ".." parts climb above the search root, and roots that do not fit with a name into
// 260 characters are refused before anything is read.
//
// The loader does not normalise names (the name is the key, case and separators as
// given) and does not use the directory mapper; DirMapper is a separate index of file
// names for hosts and tools. Neither is thread-safe: a loader runs on the thread that
// drives its state.
#ifndef OSTREL_LUAGAMEDATA_H
#define OSTREL_LUAGAMEDATA_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Ostrel/LuaBinding.h"
#include "Ostrel/OstrelApi.h"

class Ostrel;

namespace LuaGameData {

// The names of the working globals and of the tags, for hosts and tools. The library
// itself uses neither "$METADATATAG" nor "$METACOLOURTAG".
OSTREL_API const char* GetGameDataTableName(); // "GameData"
OSTREL_API const char* GetMetaDataTableName(); // "MetaData"
OSTREL_API const char* GetInheritTag();        // "$INHERIT"
OSTREL_API const char* GetRefTag();            // "$REF"
OSTREL_API const char* GetMetaDataTag();       // "$METADATATAG"
OSTREL_API const char* GetMetaColourTag();     // "$METACOLOURTAG"

// One use of Inherit, Reference or InheritMeta, as an observer sees it.
struct OSTREL_API Edge {
    enum Kind { INHERIT, REFERENCE, INHERIT_META };
    Kind kind;
    const char* from; // the file that was running (null when no file of this loader ran)
    const char* to;   // the name passed to the script function
    int line;         // the line of the call in `from', or -1 when it is not known
};

// Receives what a loader does, for tools that draw the graph of a tree or show progress.
// Called on the thread that runs the loader; the texts are valid for the call only. An
// exception thrown from OnEdge becomes a script error in the running file; one thrown
// from OnFileDone leaves Load.
class OSTREL_API LoadObserver {
public:
    virtual ~LoadObserver();
    // Before the script function does anything, for every call (also those that fail).
    virtual void OnEdge(const Edge& edge);
    // After a file was read and run (or failed to); not for files already loaded.
    // error is the chain text (as GetLastError gives it) when ok is false, else "".
    virtual void OnFileDone(const char* name, const char* path, bool ok, const char* error);
};

class OSTREL_API Loader {
public:
    // Longest name: "<name>_meta" must fit into 260 characters with its NUL.
    static const unsigned kMaxNameLength = 254;
    // Deepest nesting of loads (files that are loading at once). Each level holds a few
    // of the interpreter's 200 nested native calls; the rest stay for the files' own
    // nesting of calls and constructors.
    static const unsigned kMaxNesting = 32;

    // Binds Inherit, Reference and InheritMeta in configuration's current table (the
    // globals unless the host has entered another table). configuration must outlive
    // the loader; roots are directory names of the file service, tried in order.
    Loader(Ostrel& configuration, const std::vector<std::string>& roots);
    // Shares the three bindings (which keep acting on the loader that made them) and
    // copies the roots, the counters and the checksum. Once the loader that made the
    // bindings is gone, calling them is a script error rather than a crash.
    Loader(const Loader& other);
    Loader& operator=(const Loader&) = delete;
    // Releases the bindings ("InheritMeta", "Reference", "Inherit"); the last share
    // removes the script function from the state.
    ~Loader();

    // Loads the attribute file, or finds it loaded. True when the global named by the
    // file name holds the file's table. False for a null or empty name (nothing
    // changes) and on every failure, with GameData and MetaData as they were.
    bool Load(const char* name);
    // Clears every global of the state (loaded files and the standard library alike),
    // collects garbage and binds the script functions again, now acting on this loader.
    // The counters and the checksum stay. Ignored (with a trace) while a file loads.
    void Reset();
    // The CRC-32 of the bytes of every file read so far, in the order read.
    unsigned long GetCRC() const;

    // The failure chain of the last Load that returned false, one level per line block:
    // "<file>:<line>: Failed to load "<name>"" lines, outermost first, then the root
    // cause. Empty after a Load that returned true.
    const std::string& GetLastError() const { return m_lastError; }
    // Not owned; null for none. Copies of a loader start with the same observer.
    void SetObserver(LoadObserver* observer) { m_observer = observer; }

private:
    struct Link;
    struct Binding;
    struct LoadingFile;
    struct FileRun;

    LuaBinding::StackVar Inherit(const char* name);
    LuaBinding::StackVar Reference(const char* name);
    LuaBinding::StackVar InheritMeta(const char* name);

    void BindScriptFunctions();
    bool LoadFile(const char* name, const char* via);
    bool Fail(const std::string& cause, const char* traceFormat, const char* traceArgument);
    void FoldIntoChecksum(const char* bytes, unsigned length);
    std::string DescribeRunFailure(const LoadingFile& file, const char* path, bool captured) const;
    std::string ChainOfLoading(const char* name) const;
    LuaBinding::StackVar PushCopyOf(lua_State* L, const char* name, const char* tag, const char* via);
    void NotifyEdge(lua_State* L, Edge::Kind kind, const char* name);
    int CallerLine(lua_State* L, const std::string& chunkName) const;
    std::string CallerPosition(lua_State* L) const;

    Ostrel& m_configuration;
    std::vector<std::string> m_roots;
    LuaBinding::Obj m_inherit;
    LuaBinding::Obj m_reference;
    LuaBinding::Obj m_inheritMeta;
    unsigned m_loadCounter;
    unsigned m_openedFileCounter;
    unsigned m_checksum;
    unsigned m_checksumLength;

    // What the script functions reach this loader through; cleared by the destructor.
    std::shared_ptr<Link> m_link;
    // The files loading at this moment, outermost first.
    std::vector<std::unique_ptr<LoadingFile>> m_loading;
    std::string m_lastError;
    LoadObserver* m_observer;
};

// An index of the attribute files under directories of the file service: each file's
// path relative to the directory it was found in, lower-cased, maps to its full path.
class OSTREL_API DirMapper {
public:
    typedef std::map<std::string, std::string> Map;
    typedef Map::const_iterator const_iterator;

    DirMapper();
    DirMapper(const DirMapper& other);
    DirMapper& operator=(const DirMapper& other);
    ~DirMapper();

    // Adds every file with the extension "lua" or "nil" found under directory and its
    // subfolders. A key already present keeps its path: the directory added first wins.
    // An empty directory name adds nothing; relative names of 260 characters or more
    // are skipped.
    void AddDirectoryToMap(const char* directory);
    // Looks name up without regard to the case of ASCII letters and writes the stored
    // full path less its first 12 characters (the length of "DATA:Attrib/") into out,
    // cut to outSize - 1 characters. False, with out empty, for an unknown name; a stored
    // path of fewer than 12 characters gives the empty text and true. outSize 0 returns
    // false and writes nothing.
    bool Mapper(const char* name, char* out, unsigned outSize) const;

    const_iterator Begin() const { return m_map.begin(); }
    const_iterator End() const { return m_map.end(); }

private:
    Map m_map;
};

} // namespace LuaGameData

#endif
