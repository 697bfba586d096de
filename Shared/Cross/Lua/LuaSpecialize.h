/*
** LuaSpecialize.h: the specialized instructions of finished functions.
**
** Arithmetic and comparisons with a number constant, equality with any
** constant, and indexing with a string constant are the commonest forms
** in configuration and game-data scripts. Once a function's code is final
** (compiled, or read from a precompiled chunk and verified), its generic
** instructions of these forms become the specialized opcodes of
** LuaOpcodes.h, which the virtual machine runs without decoding the kind of
** each operand. Every field stays as it was, so the generic form of an
** instruction is its opcode changed back: code that is written out (the
** chunk writer) or analysed (the verifier, the debug interface's names of
** variables) sees only generic instructions.
*/
#ifndef OSTREL_LUASPECIALIZE_H
#define OSTREL_LUASPECIALIZE_H

#include "Lua/LuaObject.h"
#include "Lua/LuaOpcodes.h"

/* specializes the code of p (not of its nested functions) */
void SpecializeCode(Proto* p);
/* the same for p and every function nested in it */
void SpecializeCodeTree(Proto* p);

/* the generic instruction that i stands for (i itself when it is generic) */
Instruction GenericForm(Instruction i);

#endif
