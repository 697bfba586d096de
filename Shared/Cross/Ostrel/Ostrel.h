// Ostrel.h: the configuration state.
//
// An Ostrel owns one interpreter state and everything the library attaches to it:
// the registry entries through which native code finds its way back to the state, the
// host callbacks that receive script output and errors, script import, and a stack of
// tables on the interpreter stack whose top entry, the current table, is where every
// name-based operation reads and writes. Names follow the variable-name rule of
// luax_pushvarname (LuaExtension.h): a name made only of decimal digits, or the empty
// name, is a number key; every other name is the string key with the same bytes. Names
// are never split at dots.
//
// Script code reached from the host. Every operation that can run script code (a
// metamethod of the current table, a bound variable's handler, _ALERT, _PRINT, a
// finaliser of a collection) runs it protected when called from the host's own code: a
// script error, a C++ exception of a native function or an exhausted memory pool goes to
// the alert callback, the interpreter stack and the table stack stay as they were, and
// the operation gives its failure result (false, nothing written, a handle of -1,
// LUATYPE_NIL, the end iterator; PushTable enters an empty table that belongs nowhere,
// so that the host's PopTable still pairs with it). Called from inside running script
// code (a native function, a callback), the error travels on to that code's protected
// call instead. Native functions and callbacks may throw: a std::exception becomes a
// script error with its text, std::bad_alloc "not enough memory", anything else
// "unknown C++ exception". While a callback runs, the globals are its current table.
// What stays fatal is the host's own misuse of the table stack.
//
// Platform notes. `long` and `unsigned long` may be wider than 32 bits; the value rules
// stay those of 32-bit integers (ranges of the getters, wrapping of the setters and of
// the decimal-text integers). Wide text is UTF-32 where wchar_t has 32 bits and UTF-16
// where it has 16, stored in scripts as UTF-8; sizes count wchar_t units; conversion is
// strict (invalid input makes it fail).
//
// What this header does not cover: the library registry itself (LuaLibMan.h), the binding of
// native callables (LuaBinding.h), saving and loading (OstrelSave.h) and the functions
// on a bare interpreter state (LuaExtension.h).
#ifndef OSTREL_OSTREL_H
#define OSTREL_OSTREL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/function.hpp>

#include "Lua/lua.h"
#include "Ostrel/OstrelApi.h"

struct OstrelInternal;
namespace OstrelDetail {
struct InternalAccess;
}
class MemoryPool;

class OSTREL_API Ostrel {
public:
    // The type of a value as the library reports it. Threads are reported as nil;
    // LUATYPE_BOUNDVAR comes only from GetType.
    enum LuaType {
        LUATYPE_NIL = 0,
        LUATYPE_BOOLEAN = 1,
        LUATYPE_NUMBER = 2,
        LUATYPE_STRING = 3,
        LUATYPE_TABLE = 4,
        LUATYPE_FUNCTION = 5,
        LUATYPE_USERDATA = 6,
        LUATYPE_BOUNDVAR = 7,
    };

    // A native function with its upvalues: pointer i becomes upvalue i+1 of the closure,
    // as a light userdata. A null func marks an absent function (an empty setter).
    struct LuaFunc {
        lua_CFunction func;
        std::uint32_t count;
        void** upvalues;
    };

    // A source of script text for import, read in pieces. The library owns and deletes
    // the importers that the import callback returns.
    class OSTREL_API Importer {
    public:
        Importer() = default;
        Importer(const Importer&) = default;
        Importer& operator=(const Importer&) = default;
        virtual ~Importer();
        // Sets data and size to the next piece of text; a size of 0 or a null data ends
        // the text. A piece stays valid until the next Read or the importer's destruction.
        virtual void Read(const char*& data, unsigned& size) = 0;
    };

    // Handles of entries of the state's reference table (luax_ref); -1 refers to nothing.
    // Copying a handle copies the number and takes no new reference.
    class OSTREL_API RefFunction {
    public:
        RefFunction() : m_ref(-1) {}
        explicit RefFunction(int ref) : m_ref(ref) {}
        int m_ref;
    };
    class OSTREL_API RefTable {
    public:
        RefTable() : m_ref(-1) {}
        explicit RefTable(int ref) : m_ref(ref) {}
        int m_ref;
    };

    // Iteration over the current table. The position is kept only as the text of the
    // current key and turned back into a key by the variable-name rule at each step, so
    // an iterator works on whatever table is current when it steps. Entries whose key
    // cannot be found again from its text (empty strings, strings of digits only or of
    // more than 127 bytes or holding a zero byte, numbers that are not integers from 0 to
    // 4294967295, keys of other types) are stepped over and never visited.
    class OSTREL_API Iterator {
    public:
        static constexpr unsigned kNameSize = 128;

        Iterator();
        // Moves to the next entry or to the end; does nothing at the end or in a
        // default-constructed iterator.
        Iterator& operator++();
        const char* GetName() const { return m_name; }
        LuaType GetType() const { return m_type; }
        // Equal when the owners are the same and the names are equal; types are ignored.
        bool operator==(const Iterator& other) const;
        bool operator!=(const Iterator& other) const { return !(*this == other); }

    private:
        friend class Ostrel;
        // Advances with lua_next from the key on top of the current table.
        void Step(lua_State* L);

        Ostrel* m_owner;
        char m_name[kNameSize];
        LuaType m_type;
    };

    // Interpreter memory for threads. Every state takes its memory from the pool "Lua"
    // (Platform/Memory.h), which all threads share under one lock. A host that runs
    // states on several threads at once can give a thread a pool of its own instead:
    // while a scope lives, the new blocks of the states that this thread runs come from
    // `pool', which then accounts for (and, with a byte limit, limits) exactly those
    // states, with no lock shared with other threads. A block that exists stays in the
    // pool it came from when it is resized or freed, on whatever thread (a pool that is
    // destroyed first keeps its accounting until its last block is freed). Scopes nest
    // per thread.
    class OSTREL_API ThreadPoolScope {
    public:
        explicit ThreadPoolScope(MemoryPool& pool);
        ~ThreadPoolScope();
        ThreadPoolScope(const ThreadPoolScope&) = delete;
        ThreadPoolScope& operator=(const ThreadPoolScope&) = delete;

    private:
        MemoryPool* m_previous;
    };

    typedef boost::function1<void, const char*> TextCallback;
    typedef boost::function1<Importer*, const char*> ImportCallback;

    // Names of the built-in libraries for RegisterLibrary.
    static const char* const STDLIB_IO;
    static const char* const STDLIB_STRING;
    static const char* const STDLIB_TABLE;
    static const char* const STDLIB_MATH;
    static const char* const STDLIB_DEBUG;

    // How far a state trusts the scripts and files it runs; chosen at construction,
    // fixed for the state's life.
    //
    // TRUSTED (the default) is Lua 5.0 as the library adapts it: dofile, loadfile and
    // require open any path of the operating system, every loader accepts precompiled
    // chunks, and every library of the registry can be registered.
    //
    // UNTRUSTED is for configuration and attribute files written by strangers (mods,
    // downloaded content):
    //   - dofile, loadfile and require open only "ALIAS:path" names under an alias
    //     mounted with VirtualFiles::Mount, and only files that lie inside the mount's
    //     folder once symbolic links are followed (VirtualFiles::OpenStreamInMount);
    //     anything else is the error "cannot read NAME: outside the mounted folders".
    //     loadfile and dofile without a name (standard input) are refused the same way;
    //   - every loader refuses precompiled chunks: loadstring, dofile, loadfile,
    //     require, import, RunString and OstrelSave::LoadLua fail with "binary chunk
    //     refused: this state loads source text only";
    //   - RegisterLibrary(STDLIB_IO) returns false and installs nothing, so neither io
    //     nor os (which comes with it) can be reached;
    //   - OstrelSave::VirtualFilesOnImport installs an import callback confined the
    //     same way as dofile (an import callback of the host's own is the host's own).
    // It does not limit memory or time (the pool's limit and an instruction budget do
    // that), and it does not stop the host from registering the debug library or a
    // library of its own that reaches files. README, "Running files you do not trust".
    enum Trust {
        TRUSTED = 0,
        UNTRUSTED = 1,
    };

    // ---- state, running, callbacks ----------------------------------------------------

    // Opens the interpreter state and installs the library's entries; the globals table
    // is then the only entry of the table stack. Throws std::bad_alloc when the state
    // cannot be opened.
    explicit Ostrel(const char* name = "", Trust trust = TRUSTED);
    ~Ostrel();
    Ostrel(const Ostrel&) = delete;
    Ostrel& operator=(const Ostrel&) = delete;

    lua_State* GetState() const;
    Trust GetTrust() const;
    // The name, or null when it was set to null. Valid until the name changes.
    const char* GetName() const;
    void SetName(const char* name);
    // The state whose own interpreter state is L, or null.
    static Ostrel* GetOstrel(lua_State* L);
    // The state to which L belongs as a coroutine, or null.
    static Ostrel* GetParentOstrel(lua_State* L);

    // Runs script text; errors go to the alert callback. With callFunction, a text of at
    // most 2044 characters that names a function of the current table calls it with no
    // arguments. Values that the chunk returns are dropped. True on success.
    bool RunString(const char* text, bool callFunction);
    void DoGarbageCollectionNow();

    // The most instructions of the virtual machine that one RunString, or one call of any
    // other operation here that runs script code (metamethods, _ALERT, bound variables,
    // finalisers), may execute in all threads of the state together; the instruction
    // past it raises the script error "instruction budget exhausted", and so does every
    // instruction after it until the call returns. A call made from inside running
    // script code shares the budget of the call that runs that code. 0, the default,
    // means no budget. Time spent inside one native function is not counted.
    void SetInstructionBudget(unsigned long instructions);
    unsigned long GetInstructionBudget() const;

    void SetOnPrint(const TextCallback& callback);
    void SetOnAlert(const TextCallback& callback);
    void SetOnRegister(const TextCallback& callback);
    void SetOnClear(const TextCallback& callback);
    void SetOnImport(const ImportCallback& callback);

    // Switches a library of the registry (LuaLibMan.h) on or off in this state; requests
    // are counted. False for a name that no library announced, and for deregistering a
    // library that this state has not registered.
    bool RegisterLibrary(const char* name);
    bool DeRegisterLibrary(const char* name);

    // ---- values of the current table ------------------------------------------------

    LuaType GetType(const char* name);
    bool GetString(const char* name, char* buffer, unsigned size);
    bool GetString(const char* name, std::string& out);
    bool GetBoolean(const char* name, bool& out);
    bool GetNumber(const char* name, double& out);
    // Functions, userdata and bound variables are never overwritten; a value of another
    // type is removed first.
    void SetBoolean(const char* name, bool value);
    void SetNumber(const char* name, double value);
    // Does nothing when name is null or empty or value is null.
    void SetString(const char* name, const char* value);

    // ---- the table stack --------------------------------------------------------------

    // Enters the sub-table name, replacing a value of another type by a new table.
    void PushTable(const char* name);
    void PushTableGlobals();
    // Enters a referenced table; a handle of -1 enters the globals table.
    void PushTable(const RefTable& ref);
    // Leaves the current table; leaving the last one is fatal.
    void PopTable();
    unsigned CountEntry();
    Iterator IterateBegin();
    Iterator IterateEnd();

    // ---- references -------------------------------------------------------------------

    static RefFunction CreateRefFunction(lua_State* L, int index);
    RefFunction CreateRefFunction(int index);
    // In the current table when the top of the stack is a table, else in the globals.
    RefFunction CreateRefFunction(const char* name);
    static RefTable CreateRefTable(lua_State* L, int index);
    RefTable CreateRefTable(int index);
    RefTable CreateRefTable(const char* name);
    void RemoveRefFunction(RefFunction& ref);
    void RemoveRefTable(RefTable& ref);
    // Writes the name of a global holding the function (empty when there is none) and
    // returns true; false for a handle of -1, a handle that no longer refers to a
    // function, a null buffer or a size of 0.
    bool GetRefFunctionName(const RefFunction& ref, char* buffer, unsigned size);

    // ---- native functions and bound variables -----------------------------------------

    // Stores a native closure under name; an existing function or userdata stays. A null
    // name or function does nothing.
    void RegisterCFunc(const char* name, LuaFunc function);
    // Binds a variable read through getter and written through setter (which may be
    // empty); lives in the current table's metatable, not in the table.
    void BindVar(const char* name, LuaFunc getter, LuaFunc setter);
    // A bound variable without setter: writing it is a script error.
    void BindConstant(const char* name, LuaFunc getter);
    void ClearFunction(const char* name);
    // Removes a bound variable or a plain value; leaves functions alone.
    void ClearVariable(const char* name);

private:
    friend struct OstrelDetail::InternalAccess;

    // The script functions _PRINT, _ALERT and _ImportCallback.
    static int Print(lua_State* L);
    static int Alert(lua_State* L);
    static int Import(lua_State* L);
    // The chunk reader that Import hands to lua_load; data is the Importer.
    static const char* ImportReader(lua_State* L, void* data, std::size_t* size);

    std::unique_ptr<OstrelInternal> m_internal;
};

// ---- free accessor functions on the current table ---------------------------------------
// Getters return false and leave their output untouched when the value does not fit.

OSTREL_API bool OstrelGetFloat(Ostrel& ostrel, const char* name, float& out);
OSTREL_API bool OstrelGetDouble(Ostrel& ostrel, const char* name, double& out);
// Integral numbers from -2147483648 to 2147483647.
OSTREL_API bool OstrelGetLong(Ostrel& ostrel, const char* name, long& out);
OSTREL_API bool OstrelGetInt(Ostrel& ostrel, const char* name, int& out);
// Integral numbers from 0 to 2147483647.
OSTREL_API bool OstrelGetULong(Ostrel& ostrel, const char* name, unsigned long& out);
// A boolean, or the number 0 (false) or 1 (true).
OSTREL_API bool OstrelGetBool(Ostrel& ostrel, const char* name, bool& out);
OSTREL_API bool OstrelGetString(Ostrel& ostrel, const char* name, char* buffer, unsigned size);
OSTREL_API bool OstrelGetString(Ostrel& ostrel, const char* name, std::string& out);
// size counts wchar_t units including the terminator.
OSTREL_API bool OstrelGetWString(Ostrel& ostrel, const char* name, wchar_t* buffer, unsigned size);
OSTREL_API bool OstrelGetWString(Ostrel& ostrel, const char* name, std::wstring& out);
// Decimal text read the way atoi does, modulo 2^32.
OSTREL_API bool OstrelGetIntBigNumberSafe(Ostrel& ostrel, const char* name, int& out);
OSTREL_API bool OstrelGetLongBigNumberSafe(Ostrel& ostrel, const char* name, long& out);
OSTREL_API bool OstrelGetULongBigNumberSafe(Ostrel& ostrel, const char* name, unsigned long& out);

OSTREL_API void OstrelSetFloat(Ostrel& ostrel, const char* name, float value);
OSTREL_API void OstrelSetDouble(Ostrel& ostrel, const char* name, double value);
// The value taken as a 32-bit integer.
OSTREL_API void OstrelSetInt(Ostrel& ostrel, const char* name, int value);
OSTREL_API void OstrelSetLong(Ostrel& ostrel, const char* name, long value);
OSTREL_API void OstrelSetULong(Ostrel& ostrel, const char* name, unsigned long value);
OSTREL_API void OstrelSetBool(Ostrel& ostrel, const char* name, bool value);
OSTREL_API void OstrelSetString(Ostrel& ostrel, const char* name, const char* value);
OSTREL_API void OstrelSetString(Ostrel& ostrel, const char* name, const std::string& value);
// Stored as UTF-8; text that does not convert stores the empty string. Null does nothing.
OSTREL_API void OstrelSetWString(Ostrel& ostrel, const char* name, const wchar_t* value);
OSTREL_API void OstrelSetWString(Ostrel& ostrel, const char* name, std::wstring value);
// The 32 bits as signed decimal text ("%d").
OSTREL_API void OstrelSetIntBigNumberSafe(Ostrel& ostrel, const char* name, int value);
OSTREL_API void OstrelSetLongBigNumberSafe(Ostrel& ostrel, const char* name, long value);
OSTREL_API void OstrelSetULongBigNumberSafe(Ostrel& ostrel, const char* name, unsigned long value);

#endif
