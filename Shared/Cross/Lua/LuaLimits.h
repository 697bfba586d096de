/*
** LuaLimits.h: basic internal types and the fixed limits of the interpreter.
**
** Every limit that ends in an error message lives here, so that the
** compiler, the virtual machine and the libraries agree on them.
*/
#ifndef OSTREL_LUALIMITS_H
#define OSTREL_LUALIMITS_H

#include <cstddef>
#include <cstdint>

using lu_byte = unsigned char;
using Instruction = std::uint32_t;

namespace LuaLimit {

/* nested Lua calls (call frames) before "stack overflow"; tail calls reuse frames */
constexpr int MaxCalls = 4096;
/* nested C calls (natives, metamethods, pcall, resume) before "C stack overflow" */
constexpr int MaxNativeCalls = 200;
/* nested syntactic levels before "too many syntax levels" (shares the C-call count) */
constexpr int MaxParserLevel = 200;
/* most local variables per function ("too many local variables") */
constexpr int MaxLocals = 200;
/* most upvalues per function ("too many upvalues") */
constexpr int MaxUpvalues = 32;
/* most parameters per function ("too many parameters") */
constexpr int MaxParams = 100;
/* most registers per function ("function or expression too complex") */
constexpr int MaxRegisters = 250;
/* most registers of a loaded function: a translated Lua 5.0 function may add two (LuaUndump50) */
constexpr int MaxFrameRegisters = MaxRegisters + 2;
/*
** most constants per function ("constant table overflow") and list items in
** one constructor ("items in a constructor"). Far beyond what one
** instruction's Bx names: the compiler switches to the long instruction
** forms (LuaOpcodes.h) past that, so that saved state with millions of
** entries compiles as one chunk.
*/
constexpr int MaxConstants = (1 << 26) - 1;
constexpr int MaxListItems = (1 << 26) - 1;
/* list items stored by one SETLIST */
constexpr int FieldsPerFlush = 32;
/* length of __index/__newindex chains before "loop in gettable"/"loop in settable" */
constexpr int MaxTagLoop = 100;
/* largest block the allocator is asked for ("memory allocation error: block too big") */
constexpr std::size_t MaxBlockSize = 0xFFFFFFFDu;
/* largest array part of a table ("table overflow") */
constexpr int MaxArrayBits = 24;

/* most slots a C function may hold: lua_checkstack refuses more, and a resume moves no more either way */
constexpr int MaxNativeStack = 2048;
/* slots kept free above the top for metamethod calls */
constexpr int StackExtra = 5;
/* initial stack of a thread */
constexpr int BasicStackSize = 2 * 20;
/* initial number of call frames of a thread */
constexpr int BasicCallFrames = 8;
/* smallest size of the string table and of the lexer buffer */
constexpr int MinStringTableSize = 32;
constexpr int MinBufferSize = 32;

}  // namespace LuaLimit

#endif
