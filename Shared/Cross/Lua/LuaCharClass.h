/*
** LuaCharClass.h: the fixed ASCII character classes of the interpreter.
**
** The lexer, the pattern matcher, the number readers and the file loader
** classify bytes only through this table, never through the runtime's
** locale-dependent <ctype.h> tests. Bytes above 127 belong to no class.
** (string.lower and string.upper deliberately still use the runtime's
** tolower/toupper; they are not classification.)
*/
#ifndef OSTREL_LUACHARCLASS_H
#define OSTREL_LUACHARCLASS_H

namespace LuaCharClass {

enum Bits : unsigned char {
    Space = 64,
    Control = 32,
    Digit = 16,
    HexDigit = 8,
    Upper = 4,
    Lower = 2,
    Punctuation = 1,
};

/* one entry per byte value 0..127 */
extern const unsigned char kTable[128];

inline bool Has(int c, unsigned bits) {
    unsigned byte = static_cast<unsigned char>(c);
    return byte <= 127 && (kTable[byte] & bits) != 0;
}

inline bool IsSpace(int c) { return Has(c, Space); }
inline bool IsControl(int c) { return Has(c, Control); }
inline bool IsDigit(int c) { return Has(c, Digit); }
inline bool IsHexDigit(int c) { return Has(c, HexDigit); }
inline bool IsUpper(int c) { return Has(c, Upper); }
inline bool IsLower(int c) { return Has(c, Lower); }
inline bool IsPunctuation(int c) { return Has(c, Punctuation); }
inline bool IsAlpha(int c) { return Has(c, Upper | Lower); }
inline bool IsAlnum(int c) { return Has(c, Upper | Lower | Digit); }

}  // namespace LuaCharClass

#endif
