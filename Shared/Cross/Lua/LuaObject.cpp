/*
** LuaObject.cpp: helpers on plain values shared by every module: raw
** equality, number/text conversion, the formatted messages of the
** interpreter and the printable names of chunks.
**
** Nothing here allocates except PushVFString (its result string and, for
** long messages, a temporary buffer released on every exit path). Metamethods
** are not consulted here; see LuaVM for comparisons that use them.
*/
#include "Lua/LuaObject.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Lua/LuaCall.h"
#include "Lua/LuaCharClass.h"
#include "Lua/LuaMemory.h"
#include "Lua/LuaState.h"
#include "Lua/LuaString.h"

const TValue kNilObject = {{nullptr}, LUA_TNIL};

bool RawEqualValues(const TValue* a, const TValue* b) {
    if (a->tt != b->tt)
        return false;
    switch (a->tt) {
    case LUA_TNIL:
        return true;
    case LUA_TNUMBER:
        return a->value.n == b->value.n;
    case LUA_TBOOLEAN:
        return a->value.b == b->value.b;
    case LUA_TLIGHTUSERDATA:
        return a->value.p == b->value.p;
    default: /* collectable: identity (strings are interned) */
        return a->value.gc == b->value.gc;
    }
}

int CeilLog2(unsigned int x) {
    if (x <= 1)
        return 0;
    /* the position of the highest bit of x - 1, plus one */
    return 32 - __builtin_clz(x - 1);
}

bool StringToNumber(const char* text, lua_Number* result) {
    char* end = nullptr;
    lua_Number value = lua_str2number(text, &end);
    if (end == text)
        return false; /* nothing was read */
    while (LuaCharClass::IsSpace(static_cast<unsigned char>(*end)))
        ++end;
    if (*end != '\0')
        return false; /* something else follows the numeral */
    *result = value;
    return true;
}

int NumberToString(lua_Number n, char* out) {
    /*
    ** Integral values below 10^14 print under "%.14g" as their plain digits;
    ** writing those digits directly spares the C library's general float
    ** formatting, which dominates building strings from counters.
    */
    constexpr lua_Number kPlainLimit = 1e14;
    if (n == 0) { /* "0", or "-0" for negative zero, as "%.14g" writes them */
        int length = std::signbit(n) ? 2 : 1;
        std::memcpy(out, std::signbit(n) ? "-0" : "0", static_cast<std::size_t>(length) + 1);
        return length;
    }
    if (n > -kPlainLimit && n < kPlainLimit) {
        long long whole = static_cast<long long>(n);
        if (static_cast<lua_Number>(whole) == n) {
            char digits[NumberBufferSize];
            int count = 0;
            unsigned long long magnitude = whole < 0 ? 0ull - static_cast<unsigned long long>(whole)
                                                     : static_cast<unsigned long long>(whole);
            while (magnitude > 0) {
                digits[count++] = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            }
            int length = 0;
            if (whole < 0)
                out[length++] = '-';
            while (count > 0)
                out[length++] = digits[--count];
            out[length] = '\0';
            return length;
        }
    }
    return std::snprintf(out, NumberBufferSize, LUA_NUMBER_FMT, n);
}

namespace {

/*
** The text of a formatted message is gathered here before it is interned.
** Short messages stay in the inline storage; longer ones move to a block
** of the interpreter's allocator, which the destructor returns even when an
** allocation error unwinds through PushVFString.
*/
class MessageBuilder {
public:
    explicit MessageBuilder(lua_State* L) : L_(L), text_(inline_), capacity_(sizeof(inline_)), length_(0) {}
    ~MessageBuilder() {
        if (text_ != inline_)
            MemoryFree(L_, text_, capacity_);
    }
    MessageBuilder(const MessageBuilder&) = delete;
    MessageBuilder& operator=(const MessageBuilder&) = delete;

    void Append(const char* piece, std::size_t n) {
        if (n > capacity_ - length_)
            Grow(n);
        std::memcpy(text_ + length_, piece, n);
        length_ += n;
    }
    void Append(const char* piece) { Append(piece, std::strlen(piece)); }
    const char* Text() const { return text_; }
    std::size_t Length() const { return length_; }

private:
    void Grow(std::size_t extra) {
        std::size_t wanted = length_ + extra;
        std::size_t newCapacity = capacity_ * 2;
        if (newCapacity < wanted)
            newCapacity = wanted;
        char* bigger = static_cast<char*>(MemoryAlloc(L_, newCapacity));
        std::memcpy(bigger, text_, length_);
        if (text_ != inline_)
            MemoryFree(L_, text_, capacity_);
        text_ = bigger;
        capacity_ = newCapacity;
    }

    lua_State* L_;
    char inline_[256];
    char* text_;
    std::size_t capacity_;
    std::size_t length_;
};

/* large enough for any "%p" of any platform */
constexpr int kPointerBufferSize = 128;

} // namespace

const char* PushVFString(lua_State* L, const char* fmt, va_list argp) {
    MessageBuilder message(L);
    const char* cursor = fmt;
    for (;;) {
        const char* percent = std::strchr(cursor, '%');
        if (percent == nullptr)
            break;
        message.Append(cursor, static_cast<std::size_t>(percent - cursor));
        char conversion = percent[1];
        switch (conversion) {
        case 's': {
            const char* s = va_arg(argp, const char*);
            message.Append(s != nullptr ? s : "(null)");
            break;
        }
        case 'c': {
            /* the character is taken as a C string of one, so '\0' adds nothing */
            char c = static_cast<char>(va_arg(argp, int));
            if (c != '\0')
                message.Append(&c, 1);
            break;
        }
        case 'd': {
            char digits[NumberBufferSize];
            int n = std::snprintf(digits, sizeof(digits), "%d", va_arg(argp, int));
            message.Append(digits, static_cast<std::size_t>(n));
            break;
        }
        case 'f': {
            char digits[NumberBufferSize];
            int n = NumberToString(static_cast<lua_Number>(va_arg(argp, double)), digits);
            message.Append(digits, static_cast<std::size_t>(n));
            break;
        }
        case 'p': {
            char pointer[kPointerBufferSize];
            int n = std::snprintf(pointer, sizeof(pointer), "%p", va_arg(argp, void*));
            message.Append(pointer, static_cast<std::size_t>(n));
            break;
        }
        case '%':
            message.Append("%", 1);
            break;
        default: {
            /* an unknown conversion is copied as it stands; a '%' that ends
               the format is copied alone */
            char unknown[2] = {'%', conversion};
            message.Append(unknown, conversion == '\0' ? 1 : 2);
            if (conversion == '\0') {
                cursor = percent + 1;
                goto done;
            }
            break;
        }
        }
        cursor = percent + 2;
    }
    message.Append(cursor);
done:
    StringObject* result = StringNew(L, message.Text(), message.Length());
    EnsureStack(L, 1);
    SetString(L->top, result);
    ++L->top;
    return StringData(result);
}

const char* PushFString(lua_State* L, const char* fmt, ...) {
    va_list argp;
    va_start(argp, fmt);
    const char* result = PushVFString(L, fmt, argp);
    va_end(argp);
    return result;
}

void ChunkId(char* out, const char* source, int bufferLength) {
    if (bufferLength <= 0)
        return;
    std::size_t room = static_cast<std::size_t>(bufferLength);
    if (*source == '=') {
        /* a name given as is: copied, cut to the buffer */
        std::strncpy(out, source + 1, room);
        out[room - 1] = '\0';
        return;
    }
    if (*source == '@') {
        /* a file name: keep its end, which is the part that tells files apart */
        const char* name = source + 1;
        std::size_t reserve = sizeof(" `...' ");
        std::size_t available = room > reserve ? room - reserve : 0;
        std::size_t length = std::strlen(name);
        out[0] = '\0';
        if (length > available) {
            name += length - available;
            std::strcpy(out, "...");
        }
        std::strcat(out, name);
        return;
    }
    /* source text: its first line, marked as a string */
    std::size_t reserve = sizeof(" [string \"...\"] ");
    std::size_t available = room > reserve ? room - reserve : 0;
    std::size_t lineLength = std::strcspn(source, "\n");
    bool cut = false;
    if (lineLength > available) {
        lineLength = available;
        cut = true;
    }
    if (source[lineLength] != '\0')
        cut = true;
    std::strcpy(out, "[string \"");
    std::strncat(out, source, lineLength);
    if (cut)
        std::strcat(out, "...");
    std::strcat(out, "\"]");
}
