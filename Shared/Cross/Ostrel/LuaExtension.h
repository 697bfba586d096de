// LuaExtension.h: helpers on a bare interpreter state (the luax_ functions).
//
// They extend the interpreter's C interface with what the configuration library needs:
// the variable-name rule, protected calls that report to _ALERT, clearing the globals,
// deep table copies, a reference table of their own (registry entry _RefTable),
// printing through the script's print, call-stack text and formatted script errors.
// None of them needs an Ostrel: each works on the lua_State it is given. States on
// different threads may use them at once (luax_print keeps one formatting buffer per
// thread); one state is used by one thread at a time.
#ifndef OSTREL_LUAEXTENSION_H
#define OSTREL_LUAEXTENSION_H

#include <string>

#include "Lua/lua.h"
#include "Ostrel/OstrelApi.h"

// Pushes the key that name stands for: a name made only of the digits 0 to 9 (the empty
// name included) is a number key, read modulo 2^32; any other name is the string key
// with the same bytes. A null name pushes nil.
OSTREL_API void luax_pushvarname(lua_State* L, const char* name);

// Calls the function below nargs arguments in protected mode with floating-point
// exceptions masked. On error the message goes to the global _ALERT (when it is a
// function), itself called protected: should _ALERT fail, the message goes straight to
// the alert callback of the state's Ostrel. Nothing of the call stays on the stack.
// True on success, with the results on the stack.
OSTREL_API bool luax_callalert(lua_State* L, int nargs, int nresults);

// Sets every global to nil; registry entries stay.
OSTREL_API void luax_clearglobals(lua_State* L);

// Copies every entry of the table at src into the table at dst, copying nested tables.
// Keys are stored as they are (a table used as a key is not copied) and metatables are
// not copied. A table reached twice through different paths becomes two copies; a table
// met again on the current path (a cycle) is mapped to its copy. Tables nested more than
// 200 levels deep raise a script error. The stack is unchanged.
OSTREL_API void luax_tableclone(lua_State* L, int src, int dst);

// A number for the value on top of the stack (which stays there). The same value
// shares one number: the same table, function, userdata or thread, or an equal number,
// string or boolean (raw equality; no __eq metamethod runs, so two tables that a
// metamethod calls equal are two values). Nil gives -1. The numbers are the auxiliary
// library's (luaL_ref): new ones from 3 up, the last released one first. Creating and
// releasing take constant time however many references are live. The reference table
// is created on first use.
OSTREL_API int luax_ref(lua_State* L);
// Releases a number; negative numbers and numbers not in use are ignored.
OSTREL_API void luax_unref(lua_State* L, int ref);
// Pushes the value of a number (nil for -1 or a released number).
OSTREL_API void luax_getref(lua_State* L, int ref);

// Formats printf-style and passes the text to the global print. Called from inside
// script code, an error of print travels on; called from the host's own code, it goes
// to the alert callback.
OSTREL_API void luax_print(lua_State* L, const char* format, ...) OSTREL_PRINTF_FORMAT(2, 3);

// Appends one line per active call level above the running function, formatted as
// "  %-15s %-30s Ln %4i (%s)\n" (kind, source, current line, name), then an empty line.
// A chunk named by its own text (as RunString names them) shows in the source column in
// its short form, [string "first line..."], so that each level takes one line.
OSTREL_API void luax_getcallstack(lua_State* L, std::string& text);

// Formats printf-style into 2048 bytes (longer text is cut to 2047 characters),
// appends "\n" and the call stack when withCallStack is set, and raises the text as a
// script error. Does not return.
[[noreturn]] OSTREL_API void luax_error(lua_State* L, bool withCallStack, const char* format, ...)
    OSTREL_PRINTF_FORMAT(3, 4);

#endif
