/*
** LuaBuiltins.h: library functions whose work the virtual machine does itself.
**
** A few functions of the standard libraries sit in the inner loops of
** configuration and game-data scripts: type(v) in every deep copy, next and
** ipairs in every generic for, math.floor and math.mod in arithmetic,
** string.len, string.byte in parsers and checksums. Their libraries mark the closures they register with a
** builtin number; a CALL (or TFORLOOP) of a closure so marked does the
** function's work in the virtual machine when the arguments are the plain
** case, with exactly the results of the call, and makes the real call
** otherwise (an error to raise, a conversion, call or return hooks that
** must see the call). A closure made elsewhere of the same C function is not
** marked, and neither is a function that replaces a library entry.
*/
#ifndef OSTREL_LUABUILTINS_H
#define OSTREL_LUABUILTINS_H

#include "Lua/LuaObject.h"

enum Builtin : lu_byte {
    BUILTIN_NONE,
    BUILTIN_TYPE,
    BUILTIN_NEXT,
    BUILTIN_IPAIRS,
    BUILTIN_FLOOR,
    BUILTIN_ABS,
    BUILTIN_SQRT,
    BUILTIN_MOD,
    BUILTIN_STRLEN,
    BUILTIN_STRBYTE,
    BUILTIN_GETN,
    /*
    ** Not one result: pcall of a function runs its call as frames of the
    ** virtual machine's own activation (an inline pcall, FrameInlinePcall),
    ** and error inside one unwinds to it without a C++ exception.
    */
    BUILTIN_PCALL,
    BUILTIN_ERROR,
    /* coroutine.yield: the VM suspends the coroutine itself, with yield's frame on top as the call leaves it */
    BUILTIN_YIELD,
};

/* marks the C function field `name' of the table on top of the stack (library openers) */
void MarkBuiltin(lua_State* L, const char* name, Builtin builtin);

/*
** Marks the C function fields `names' (ended by a null) of the table on top
** of the stack as raising nothing but the interpreter's errors, so that
** they are called without the handler for host exceptions (LuaCall.h,
** CallNative). Only for functions of the interpreter's own libraries that
** allocate through the state alone and reach other C functions only by
** calls of the interpreter (which guard those): not for the compiler's
** entries, whose work uses the C++ library, nor for anything that runs
** collector metamethods or callbacks directly.
*/
void MarkOwnErrorsOnly(lua_State* L, const char* const* names);
/* the same for every function of a library's registration list */
void MarkOwnErrorsOnly(lua_State* L, const struct luaL_reg* functions);

/*
** The work of `error' before it raises: from the arguments of the running C
** frame (message, level), pushes the error value, with the position of the
** level's function for a string message.
*/
void PushErrorValue(lua_State* L);

/* math.mod's remainder (fmod, with whole numbers done in integers) */
lua_Number MathRemainder(lua_Number x, lua_Number y);

#endif
