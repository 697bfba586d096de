/*
** LuaCharClass.cpp: the contents of the fixed ASCII class table, and the
** interpreter's own text-to-number readers that are built on it.
**
** The decimal reader accepts digits, an optional "." and fraction digits:
** no sign, no exponent, no blanks, no hexadecimal form. It folds the digits
** one by one in double precision (the fraction from its last digit back),
** which is deliberately not a correctly rounded conversion: saved data and
** scripts rely on getting exactly these doubles.
*/
#include "Lua/LuaCharClass.h"

#include "Lua/lua.h"

namespace LuaCharClass {

namespace {

constexpr unsigned char kSpaceControl = Space | Control;
constexpr unsigned char kDigit = Digit | HexDigit;
constexpr unsigned char kUpperHex = Upper | HexDigit;
constexpr unsigned char kLowerHex = Lower | HexDigit;

constexpr unsigned char ClassOf(int byte) {
    if (byte <= 8) return Control;
    if (byte <= 13) return kSpaceControl;
    if (byte <= 31) return Control;
    if (byte == 32) return Space;
    if (byte <= 47) return Punctuation;
    if (byte <= 57) return kDigit;
    if (byte <= 64) return Punctuation;
    if (byte <= 70) return kUpperHex;
    if (byte <= 90) return Upper;
    if (byte <= 96) return Punctuation;
    if (byte <= 102) return kLowerHex;
    if (byte <= 122) return Lower;
    if (byte <= 126) return Punctuation;
    return Control; /* 127 */
}

struct TableBuilder {
    unsigned char entries[128];
    constexpr TableBuilder() : entries() {
        for (int byte = 0; byte < 128; ++byte) entries[byte] = ClassOf(byte);
    }
};

constexpr TableBuilder kBuilt;

}  // namespace

#define OSTREL_ROW(i) kBuilt.entries[i]
const unsigned char kTable[128] = {
#define OSTREL_R8(b) OSTREL_ROW(b), OSTREL_ROW(b + 1), OSTREL_ROW(b + 2), OSTREL_ROW(b + 3), \
                     OSTREL_ROW(b + 4), OSTREL_ROW(b + 5), OSTREL_ROW(b + 6), OSTREL_ROW(b + 7)
    OSTREL_R8(0),  OSTREL_R8(8),  OSTREL_R8(16), OSTREL_R8(24), OSTREL_R8(32), OSTREL_R8(40),
    OSTREL_R8(48), OSTREL_R8(56), OSTREL_R8(64), OSTREL_R8(72), OSTREL_R8(80), OSTREL_R8(88),
    OSTREL_R8(96), OSTREL_R8(104), OSTREL_R8(112), OSTREL_R8(120),
#undef OSTREL_R8
};
#undef OSTREL_ROW

}  // namespace LuaCharClass

extern "C" LUA_EXPORT lua_Number lua_str2number(const char* text, char** endptr) {
    const char* cursor = text;
    double integerPart = 0.0;
    while (*cursor >= '0' && *cursor <= '9') {
        integerPart = integerPart * 10.0 + (*cursor - '0');
        ++cursor;
    }
    double fractionPart = 0.0;
    if (*cursor == '.') {
        ++cursor;
        const char* fractionStart = cursor;
        while (*cursor >= '0' && *cursor <= '9') ++cursor;
        /* right to left: F = d * 0.1 + F * 0.1, each step rounded */
        for (const char* digit = cursor; digit != fractionStart;) {
            --digit;
            double scaledDigit = (*digit - '0') * 0.1;
            double scaledRest = fractionPart * 0.1;
            fractionPart = scaledDigit + scaledRest;
        }
    }
    if (endptr) *endptr = const_cast<char*>(cursor);
    return integerPart + fractionPart;
}

extern "C" LUA_EXPORT unsigned int lua_str2ulong(const char* text, char** endptr, int base) {
    const char* cursor = text;
    unsigned int value = 0; /* unsigned arithmetic wraps modulo 2^32 */
    if (base == 10) {
        while (*cursor >= '0' && *cursor <= '9') {
            value = value * 10u + static_cast<unsigned>(*cursor - '0');
            ++cursor;
        }
    } else if (base == 16) {
        for (;; ++cursor) {
            char c = *cursor;
            unsigned digit;
            if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
            else break;
            value = value * 16u + digit;
        }
    }
    *endptr = const_cast<char*>(cursor);
    return value;
}
