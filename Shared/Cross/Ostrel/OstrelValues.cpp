// OstrelValues.cpp: typed reading and writing of single values of the current table.
//
// The Ostrel members work on the script types; the free Ostrel{Get,Set}* functions
// convert to and from the host's types on top of them: floats, 32-bit integers (also
// kept as decimal text, the BigNumberSafe functions), booleans, narrow and wide text.
// Wide text is converted here, strictly, between UTF-8 and the wchar_t encoding of the
// platform (UTF-32 or UTF-16). Entering tables and iterating live in OstrelTables.cpp.
#include "Ostrel/Ostrel.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Ostrel/LuaExtension.h"
#include "Ostrel/OstrelInternal.h"

using namespace OstrelDetail;

namespace {

// Pushes the value under name of the current table (metamethods apply, so a bound
// variable is read through its getter).
void PushValueOf(lua_State* L, const char* name) {
    luax_pushvarname(L, name);
    lua_gettable(L, -2);
}

// The common first steps of the three setters: protected types stay, a value of
// another type is removed first. False when nothing may be written.
bool PrepareWrite(Ostrel& ostrel, const char* name, Ostrel::LuaType written) {
    const Ostrel::LuaType present = ostrel.GetType(name);
    if (present == Ostrel::LUATYPE_FUNCTION || present == Ostrel::LUATYPE_USERDATA ||
        present == Ostrel::LUATYPE_BOUNDVAR) {
        return false;
    }
    if (present != Ostrel::LUATYPE_NIL && present != written) {
        ostrel.ClearVariable(name);
    }
    return true;
}

// The common steps of the typed getters, as one host call: check the current table,
// push the value under name and let read look at it; the stack is restored afterwards.
// A read that fails in the middle (a raising metamethod) is a false result.
template <typename Read> bool ReadNamed(OstrelInternal& internal, const char* name, Read read) {
    bool result = false;
    HostCall(internal.state, &internal, [&](lua_State* L) {
        CheckCurrentTable(L, name);
        if (name == nullptr) {
            return;
        }
        // No guard needed: an error leaves through the host call, which restores the
        // stack (or through the protected call of the script that called).
        const int top = lua_gettop(L);
        PushValueOf(L, name);
        result = read(L);
        lua_settop(L, top);
    });
    return result;
}

// The common steps of the typed setters, as one host call: protected types stay, a
// value of another type is removed first, then push writes the new value under name.
template <typename Push>
void WriteNamed(Ostrel& ostrel, OstrelInternal& internal, const char* name, Ostrel::LuaType written,
                Push push) {
    HostCall(internal.state, &internal, [&](lua_State* L) {
        CheckCurrentTable(L, name);
        if (name == nullptr || !PrepareWrite(ostrel, name, written)) {
            return;
        }
        luax_pushvarname(L, name);
        push(L);
        lua_settable(L, -3); // takes key and value: the stack is as it was
    });
}

} // namespace

Ostrel::LuaType Ostrel::GetType(const char* name) {
    LuaType type = LUATYPE_NIL;
    HostCall(m_internal->state, m_internal.get(), [&](lua_State* L) {
        CheckCurrentTable(L, name);
        if (name == nullptr) {
            return;
        }
        // As in ReadNamed, the host call restores the stack after an error.
        const int table = lua_gettop(L);
        if (lua_getmetatable(L, table)) {
            luax_pushvarname(L, name);
            lua_rawget(L, -2);
            const bool bound = lua_istable(L, -1);
            lua_settop(L, table);
            if (bound) {
                type = LUATYPE_BOUNDVAR;
                return;
            }
        }
        PushValueOf(L, name);
        type = TypeOfValue(L, -1);
        lua_settop(L, table);
    });
    return type;
}

bool Ostrel::GetString(const char* name, char* buffer, unsigned size) {
    return ReadNamed(*m_internal, name, [&](lua_State* L) {
        if (!lua_isstring(L, -1)) {
            return false;
        }
        const char* text = lua_tostring(L, -1);
        const std::size_t length = lua_strlen(L, -1);
        if (buffer == nullptr || length >= size) {
            return false;
        }
        std::memcpy(buffer, text, length + 1);
        return true;
    });
}

bool Ostrel::GetString(const char* name, std::string& out) {
    // A std::bad_alloc of the assignment passes to the caller, the stack restored by
    // the host call.
    return ReadNamed(*m_internal, name, [&](lua_State* L) {
        if (!lua_isstring(L, -1)) {
            return false;
        }
        const char* text = lua_tostring(L, -1);
        out.assign(text, lua_strlen(L, -1));
        return true;
    });
}

bool Ostrel::GetBoolean(const char* name, bool& out) {
    return ReadNamed(*m_internal, name, [&](lua_State* L) {
        if (!lua_isboolean(L, -1)) {
            return false;
        }
        out = lua_toboolean(L, -1) != 0;
        return true;
    });
}

bool Ostrel::GetNumber(const char* name, double& out) {
    return ReadNamed(*m_internal, name, [&](lua_State* L) {
        if (!lua_isnumber(L, -1)) {
            return false;
        }
        out = lua_tonumber(L, -1);
        return true;
    });
}

void Ostrel::SetBoolean(const char* name, bool value) {
    WriteNamed(*this, *m_internal, name, LUATYPE_BOOLEAN,
               [value](lua_State* L) { lua_pushboolean(L, value ? 1 : 0); });
}

void Ostrel::SetNumber(const char* name, double value) {
    WriteNamed(*this, *m_internal, name, LUATYPE_NUMBER, [value](lua_State* L) { lua_pushnumber(L, value); });
}

void Ostrel::SetString(const char* name, const char* value) {
    if (name == nullptr || name[0] == '\0' || value == nullptr) {
        return;
    }
    WriteNamed(*this, *m_internal, name, LUATYPE_STRING, [value](lua_State* L) { lua_pushstring(L, value); });
}

// ---- numbers and booleans -----------------------------------------------------------

bool OstrelGetFloat(Ostrel& ostrel, const char* name, float& out) {
    double value;
    if (!ostrel.GetNumber(name, value)) {
        return false;
    }
    out = static_cast<float>(value);
    return true;
}

bool OstrelGetDouble(Ostrel& ostrel, const char* name, double& out) {
    return ostrel.GetNumber(name, out);
}

bool OstrelGetLong(Ostrel& ostrel, const char* name, long& out) {
    double value;
    if (!ostrel.GetNumber(name, value)) {
        return false;
    }
    // NaN fails the first test, infinities the second.
    if (value != std::floor(value) || value < -2147483648.0 || value > 2147483647.0) {
        return false;
    }
    out = static_cast<long>(value);
    return true;
}

bool OstrelGetInt(Ostrel& ostrel, const char* name, int& out) {
    long value;
    if (!OstrelGetLong(ostrel, name, value)) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

bool OstrelGetULong(Ostrel& ostrel, const char* name, unsigned long& out) {
    long value;
    if (!OstrelGetLong(ostrel, name, value) || value < 0) {
        return false;
    }
    out = static_cast<unsigned long>(value);
    return true;
}

bool OstrelGetBool(Ostrel& ostrel, const char* name, bool& out) {
    if (ostrel.GetBoolean(name, out)) {
        return true;
    }
    double value;
    if (!ostrel.GetNumber(name, value)) {
        return false;
    }
    if (value == 0.0) {
        out = false;
        return true;
    }
    if (value == 1.0) {
        out = true;
        return true;
    }
    return false;
}

void OstrelSetFloat(Ostrel& ostrel, const char* name, float value) {
    ostrel.SetNumber(name, static_cast<double>(value));
}

void OstrelSetDouble(Ostrel& ostrel, const char* name, double value) {
    ostrel.SetNumber(name, value);
}

void OstrelSetInt(Ostrel& ostrel, const char* name, int value) {
    ostrel.SetNumber(name, static_cast<double>(static_cast<std::int32_t>(value)));
}

void OstrelSetLong(Ostrel& ostrel, const char* name, long value) {
    // A long wider than 32 bits keeps the 32-bit rule: its low 32 bits, signed.
    ostrel.SetNumber(name, static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(value))));
}

void OstrelSetULong(Ostrel& ostrel, const char* name, unsigned long value) {
    ostrel.SetNumber(name, static_cast<double>(static_cast<std::uint32_t>(value)));
}

void OstrelSetBool(Ostrel& ostrel, const char* name, bool value) {
    ostrel.SetBoolean(name, value);
}

// ---- narrow text ----------------------------------------------------------------------

bool OstrelGetString(Ostrel& ostrel, const char* name, char* buffer, unsigned size) {
    return ostrel.GetString(name, buffer, size);
}

bool OstrelGetString(Ostrel& ostrel, const char* name, std::string& out) {
    return ostrel.GetString(name, out);
}

void OstrelSetString(Ostrel& ostrel, const char* name, const char* value) {
    ostrel.SetString(name, value);
}

void OstrelSetString(Ostrel& ostrel, const char* name, const std::string& value) {
    ostrel.SetString(name, value.c_str());
}

// ---- integers as decimal text -------------------------------------------------------

namespace {

// The runtime's atoi, with the overflow made explicit: blanks, an optional sign, then
// digits accumulated modulo 2^32 up to the first non-digit. No digits give 0.
std::uint32_t ReadDecimalText(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    std::uint32_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10u + static_cast<std::uint32_t>(*text - '0');
        ++text;
    }
    return negative ? 0u - value : value;
}

bool GetDecimalText(Ostrel& ostrel, const char* name, std::uint32_t& out) {
    std::string text;
    if (!ostrel.GetString(name, text)) {
        return false;
    }
    out = ReadDecimalText(text.c_str());
    return true;
}

void SetDecimalText(Ostrel& ostrel, const char* name, std::uint32_t bits) {
    char text[32];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<std::int32_t>(bits)));
    ostrel.SetString(name, text);
}

} // namespace

bool OstrelGetIntBigNumberSafe(Ostrel& ostrel, const char* name, int& out) {
    std::uint32_t bits;
    if (!GetDecimalText(ostrel, name, bits)) {
        return false;
    }
    out = static_cast<int>(static_cast<std::int32_t>(bits));
    return true;
}

bool OstrelGetLongBigNumberSafe(Ostrel& ostrel, const char* name, long& out) {
    std::uint32_t bits;
    if (!GetDecimalText(ostrel, name, bits)) {
        return false;
    }
    out = static_cast<long>(static_cast<std::int32_t>(bits));
    return true;
}

bool OstrelGetULongBigNumberSafe(Ostrel& ostrel, const char* name, unsigned long& out) {
    std::uint32_t bits;
    if (!GetDecimalText(ostrel, name, bits)) {
        return false;
    }
    out = static_cast<unsigned long>(bits);
    return true;
}

void OstrelSetIntBigNumberSafe(Ostrel& ostrel, const char* name, int value) {
    SetDecimalText(ostrel, name, static_cast<std::uint32_t>(value));
}

void OstrelSetLongBigNumberSafe(Ostrel& ostrel, const char* name, long value) {
    SetDecimalText(ostrel, name, static_cast<std::uint32_t>(value));
}

void OstrelSetULongBigNumberSafe(Ostrel& ostrel, const char* name, unsigned long value) {
    SetDecimalText(ostrel, name, static_cast<std::uint32_t>(value));
}

// ---- wide text ----------------------------------------------------------------------

namespace {

constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

// Decodes one code point of well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF) and advances; false for anything else.
bool DecodeUtf8(const unsigned char*& text, std::uint32_t& codePoint) {
    const unsigned char lead = *text;
    int continuation;
    std::uint32_t value;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        codePoint = lead;
        ++text;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        value = lead & 0x0Fu;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        value = lead & 0x07u;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return false;
    }
    const unsigned char* next = text + 1;
    for (int i = 0; i < continuation; ++i, ++next) {
        // The range check of the first continuation byte rules out the overlong forms,
        // surrogates and values past U+10FFFF; the terminator fails it too.
        const unsigned char byte = *next;
        if (byte < (i == 0 ? low : 0x80) || byte > (i == 0 ? high : 0xBF)) {
            return false;
        }
        value = (value << 6) | (byte & 0x3Fu);
    }
    text = next;
    codePoint = value;
    return true;
}

unsigned UnitsOf(std::uint32_t codePoint) {
    return kWideIsUtf16 && codePoint >= 0x10000 ? 2u : 1u;
}

// Converts NUL-terminated UTF-8 into at most size units, terminator included. Nothing
// is written unless the whole text is valid and fits.
bool Utf8ToWide(const char* text, wchar_t* out, unsigned size) {
    std::size_t units = 1; // the terminator
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
        std::uint32_t codePoint;
        if (!DecodeUtf8(p, codePoint)) {
            return false;
        }
        units += UnitsOf(codePoint);
    }
    if (units > size) {
        return false;
    }
    wchar_t* write = out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
        std::uint32_t codePoint;
        DecodeUtf8(p, codePoint);
        if (UnitsOf(codePoint) == 2) {
            codePoint -= 0x10000;
            *write++ = static_cast<wchar_t>(0xD800 + (codePoint >> 10));
            *write++ = static_cast<wchar_t>(0xDC00 + (codePoint & 0x3FF));
        } else {
            *write++ = static_cast<wchar_t>(codePoint);
        }
    }
    *write = 0;
    return true;
}

// Converts length units into UTF-8 at out, which has room for 4 bytes per unit and the
// terminator. False for an unpaired surrogate or a value that is no code point.
bool WideToUtf8(const wchar_t* text, std::size_t length, char* out) {
    unsigned char* write = reinterpret_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t codePoint = static_cast<std::uint32_t>(text[i]);
        if (kWideIsUtf16) {
            codePoint &= 0xFFFFu;
            if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < length) {
                const std::uint32_t trail = static_cast<std::uint32_t>(text[i + 1]) & 0xFFFFu;
                if (trail >= 0xDC00 && trail <= 0xDFFF) {
                    codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (trail - 0xDC00);
                    ++i;
                }
            }
        }
        if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
            return false;
        }
        if (codePoint < 0x80) {
            *write++ = static_cast<unsigned char>(codePoint);
        } else if (codePoint < 0x800) {
            *write++ = static_cast<unsigned char>(0xC0 | (codePoint >> 6));
            *write++ = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        } else if (codePoint < 0x10000) {
            *write++ = static_cast<unsigned char>(0xE0 | (codePoint >> 12));
            *write++ = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
            *write++ = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        } else {
            *write++ = static_cast<unsigned char>(0xF0 | (codePoint >> 18));
            *write++ = static_cast<unsigned char>(0x80 | ((codePoint >> 12) & 0x3F));
            *write++ = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
            *write++ = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        }
    }
    *write = 0;
    return true;
}

constexpr std::size_t kReadBytesOnStack = 4096;
constexpr std::size_t kWriteBytesOnStack = 256;
constexpr unsigned kWideStringUnits = 4096;

} // namespace

bool OstrelGetWString(Ostrel& ostrel, const char* name, wchar_t* buffer, unsigned size) {
    // The text must be shorter than 4 bytes per unit of the caller's buffer.
    const unsigned long long byteLimit = 4ull * size;
    char small[kReadBytesOnStack];
    std::string large;
    const char* text;
    if (byteLimit <= sizeof small) {
        if (!ostrel.GetString(name, small, static_cast<unsigned>(byteLimit))) {
            return false;
        }
        text = small;
    } else {
        if (!ostrel.GetString(name, large) || large.size() >= byteLimit) {
            return false;
        }
        text = large.c_str();
    }
    if (buffer == nullptr) {
        return false;
    }
    buffer[0] = 0;
    return Utf8ToWide(text, buffer, size);
}

bool OstrelGetWString(Ostrel& ostrel, const char* name, std::wstring& out) {
    wchar_t units[kWideStringUnits];
    if (!OstrelGetWString(ostrel, name, units, kWideStringUnits)) {
        return false;
    }
    out.assign(units);
    return true;
}

void OstrelSetWString(Ostrel& ostrel, const char* name, const wchar_t* value) {
    if (value == nullptr) {
        return;
    }
    const std::size_t length = std::wcslen(value);
    const std::size_t bytes = 4 * length + 4;
    char small[kWriteBytesOnStack];
    std::vector<char> large;
    char* text = small;
    if (bytes > sizeof small) {
        large.resize(bytes);
        text = large.data();
    }
    text[0] = '\0';
    if (!WideToUtf8(value, length, text)) {
        text[0] = '\0';
    }
    ostrel.SetString(name, text);
}

void OstrelSetWString(Ostrel& ostrel, const char* name, std::wstring value) {
    OstrelSetWString(ostrel, name, value.c_str());
}
