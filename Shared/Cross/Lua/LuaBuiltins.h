/*
** LuaBuiltins.h: library functions whose work the virtual machine does itself.
**
** A few functions of the standard libraries sit in the inner loops of
** configuration and game-data scripts: type(v) in every deep copy, next and
** ipairs in every generic for, math.floor and math.mod in arithmetic,
** string.len. Their libraries mark the closures they register with a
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
};

/* marks the C function field `name' of the table on top of the stack (library openers) */
void MarkBuiltin(lua_State* L, const char* name, Builtin builtin);

/* math.mod's remainder (fmod, with whole numbers done in integers) */
lua_Number MathRemainder(lua_Number x, lua_Number y);

#endif
