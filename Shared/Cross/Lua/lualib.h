/*
** lualib.h: the openers of the standard libraries.
**
** Each opener registers one library in the globals and leaves its table on
** the stack. There is no dynamic-library loader in this build.
*/
#ifndef OSTREL_LUALIB_H
#define OSTREL_LUALIB_H

#include "lua.h"

#ifndef LUALIB_API
#define LUALIB_API LUA_API
#endif

#define LUA_COLIBNAME "coroutine"
LUALIB_API int luaopen_base(lua_State* L);

#define LUA_TABLIBNAME "table"
LUALIB_API int luaopen_table(lua_State* L);

#define LUA_IOLIBNAME "io"
#define LUA_OSLIBNAME "os"
LUALIB_API int luaopen_io(lua_State* L);

#define LUA_STRLIBNAME "string"
LUALIB_API int luaopen_string(lua_State* L);

#define LUA_MATHLIBNAME "math"
LUALIB_API int luaopen_math(lua_State* L);

#define LUA_DBLIBNAME "debug"
LUALIB_API int luaopen_debug(lua_State* L);

/* compatibility names */
#define lua_baselibopen luaopen_base
#define lua_tablibopen luaopen_table
#define lua_iolibopen luaopen_io
#define lua_strlibopen luaopen_string
#define lua_mathlibopen luaopen_math
#define lua_dblibopen luaopen_debug

/* the type name of file handles in the registry */
#ifndef LUA_FILEHANDLE
#define LUA_FILEHANDLE "FILE*"
#endif

#endif
