/*
** LuaOpcodes.cpp: the printable names of the opcodes and the encoder of
** the "floating byte" used by table size hints.
**
** Only tables and one pure function live here; the encoding of an
** instruction itself is inline in LuaOpcodes.h.
*/
#include "Lua/LuaOpcodes.h"

const char* const kOpCodeNames[OP_COUNT] = {
    "MOVE",     "LOADK",    "LOADBOOL", "LOADNIL",  "GETUPVAL", "GETGLOBAL", "GETTABLE", "SETGLOBAL",
    "SETUPVAL", "SETTABLE", "NEWTABLE", "SELF",     "ADD",      "SUB",       "MUL",      "DIV",
    "POW",      "UNM",      "NOT",      "CONCAT",   "JMP",      "EQ",        "LT",       "LE",
    "TEST",     "TESTSET",  "CALL",     "TAILCALL", "RETURN",   "FORPREP",   "FORLOOP",  "TFORPREP",
    "TFORLOOP", "SETLIST",  "SETLISTO", "CLOSE",    "CLOSURE",  "LOADKX",    "GETGLOBALX", "SETGLOBALX",
    "SETLISTX", "EXTRAARG", "ADDRK",    "SUBRK",    "MULRK",    "DIVRK",     "ADDKR",    "SUBKR",
    "MULKR",    "DIVKR",    "EQRK",     "LTRK",     "LTKR",     "LERK",      "LEKR",     "GETFIELD",
    "SETFIELD", "SELFK",    "ADDRR",    "SUBRR",    "MULRR",    "DIVRR",
};

/*
** The smallest code whose decoded value is at least x: a size hint may
** round up (a slightly larger table) but never down (a rehash soon after).
** Codes below 8 stand for themselves; above, eeeeexxx means
** (1xxx) << (eeeee - 1).
*/
int encodeFloatingByte(unsigned int x) {
    if (x < 8)
        return static_cast<int>(x);
    int exponent = 1;
    while (x > 15) {
        x = (x + 1) >> 1;
        ++exponent;
    }
    if (exponent > 31)
        return 0xFF; /* beyond any real table: the largest code */
    return (exponent << 3) | static_cast<int>(x - 8);
}
