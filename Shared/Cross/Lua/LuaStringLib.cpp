/*
** LuaStringLib.cpp: the string library of the interpreter (the global table
** `string`): len, sub, upper, lower, rep, byte, char, format, find, gfind,
** gsub and dump, with the pattern matcher behind find, gfind and gsub.
**
** Behaviour is that of Lua 5.0, including its messages. Where Lua 5.0 had a
** fault, this file mends it as follows:
** - Patterns are read by length. A zero byte in a pattern is an ordinary
**   character instead of an early end of the pattern.
** - The matcher counts how deeply it calls itself (each capture and each
**   quantified item nests one call) and raises "pattern too complex" beyond
**   kMaxMatchDepth instead of overflowing the C stack. Items without a
**   quantifier are a loop, and so are the repetitions of one item, so a long
**   subject never deepens the recursion. The bound is on depth, not on
**   time: as in Lua 5.0, a pattern such as many "a*" in a row before a
**   failing item can still backtrack for an exponential time.
** - That time is counted: the matcher (find, gfind, gsub, and find's plain
**   search) meters its work, about one step per pattern item tried and per
**   byte of subject or set examined, and charges the steps to the
**   instruction budget and the count hook as instructions (WorkMeter), so
**   that a budget or a count hook ends a search that backtracks for ever;
**   a hook that a signal handler sets while a search runs ends it too.
** - string.format never reads past the end of its format ("%" at the end is
**   "invalid option to `format'").
** - The integer conversions of string.format are defined for every finite
**   number: the number is truncated toward zero and reduced modulo 2^32,
**   then %d, %i and %c format it as a 32-bit signed int and %o, %u, %x and
**   %X as a 32-bit unsigned int. Every value that fits the C type is thus
**   printed exactly as Lua 5.0 prints it, and values outside wrap as the
**   32-bit two's-complement conversion does (%x of -1 is ffffffff). An
**   infinite or NaN argument is an argument error ("number has no integer
**   representation").
** - Integer arguments elsewhere (positions, counts, byte values) are
**   truncated toward zero and saturated to the range of the type used, so
**   huge or NaN arguments are never undefined behaviour.
**
** Character classes come only from LuaCharClass (bytes above 127 are in no
** class); upper and lower alone use the runtime's toupper and tolower.
** Strings get no metatable here: Lua 5.0 strings have none.
*/
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Lua/LuaBuiltins.h"
#include "Lua/LuaCall.h"
#include "Lua/LuaCharClass.h"
#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"

namespace {

inline int Byte(char c) { return static_cast<unsigned char>(c); }

/*
** Integer arguments. Lua 5.0 casts the number to a C integer, which is
** undefined for NaN and for values out of range; here they saturate. The
** bound 2^62 is far beyond any string length and keeps the position
** arithmetic below free of overflow.
*/
constexpr double kPositionLimit = 4611686018427387904.0; /* 2^62 */

long long SaturatedPosition(lua_Number value) {
    if (!(value == value)) return 0;
    if (value >= kPositionLimit) return static_cast<long long>(kPositionLimit);
    if (value <= -kPositionLimit) return -static_cast<long long>(kPositionLimit);
    return static_cast<long long>(value);
}

int SaturatedInt(lua_Number value) {
    if (!(value == value)) return 0;
    if (value >= 2147483647.0) return 2147483647;
    if (value <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(value);
}

long long CheckPosition(lua_State* L, int arg) { return SaturatedPosition(luaL_checknumber(L, arg)); }

long long OptPosition(lua_State* L, int arg, long long def) {
    return SaturatedPosition(luaL_optnumber(L, arg, static_cast<lua_Number>(def)));
}

/* A negative position counts from the end: -1 is the last character. */
long long RelativePosition(long long position, size_t length) {
    if (position >= 0) return position;
    if (-position > static_cast<long long>(length)) return 0;
    return static_cast<long long>(length) + position + 1;
}

/*
** Basic functions
*/

int StringLen(lua_State* L) {
    size_t length;
    luaL_checklstring(L, 1, &length);
    lua_pushnumber(L, static_cast<lua_Number>(length));
    return 1;
}

int StringSub(lua_State* L) {
    size_t length;
    const char* s = luaL_checklstring(L, 1, &length);
    long long start = RelativePosition(CheckPosition(L, 2), length);
    long long end = RelativePosition(OptPosition(L, 3, -1), length);
    if (start < 1) start = 1;
    if (end > static_cast<long long>(length)) end = static_cast<long long>(length);
    if (start <= end) {
        lua_pushlstring(L, s + start - 1, static_cast<size_t>(end - start + 1));
        ChargeBytes(L, static_cast<size_t>(end - start + 1));
    } else {
        lua_pushlstring(L, "", 0);
    }
    return 1;
}

/* Fills the buffer a whole block at a time: cheaper than one luaL_putchar per byte. */
template <typename Transform>
void AddTransformed(luaL_Buffer* buffer, const char* s, size_t length, Transform transform) {
    while (length > 0) {
        char* out = luaL_prepbuffer(buffer);
        size_t chunk = length < static_cast<size_t>(LUAL_BUFFERSIZE) ? length : LUAL_BUFFERSIZE;
        for (size_t i = 0; i < chunk; i++) out[i] = transform(s[i]);
        luaL_addsize(buffer, chunk);
        s += chunk;
        length -= chunk;
    }
}

int StringLower(lua_State* L) {
    size_t length;
    const char* s = luaL_checklstring(L, 1, &length);
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    AddTransformed(&buffer, s, length, [](char c) { return static_cast<char>(std::tolower(Byte(c))); });
    luaL_pushresult(&buffer);
    return 1;
}

int StringUpper(lua_State* L) {
    size_t length;
    const char* s = luaL_checklstring(L, 1, &length);
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    AddTransformed(&buffer, s, length, [](char c) { return static_cast<char>(std::toupper(Byte(c))); });
    luaL_pushresult(&buffer);
    return 1;
}

int StringRep(lua_State* L) {
    size_t length;
    const char* s = luaL_checklstring(L, 1, &length);
    int count = SaturatedInt(luaL_checknumber(L, 2));
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    /* an empty piece repeated any number of times is empty: skip the loop */
    if (length > 0) {
        for (int i = 0; i < count; i++) luaL_addlstring(&buffer, s, length);
    }
    luaL_pushresult(&buffer);
    return 1;
}

int StringByte(lua_State* L) {
    size_t length;
    const char* s = luaL_checklstring(L, 1, &length);
    long long position = RelativePosition(OptPosition(L, 2, 1), length);
    if (position <= 0 || position > static_cast<long long>(length)) return 0;
    lua_pushnumber(L, static_cast<lua_Number>(Byte(s[position - 1])));
    return 1;
}

int StringChar(lua_State* L) {
    int count = lua_gettop(L);
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    for (int i = 1; i <= count; i++) {
        int code = SaturatedInt(luaL_checknumber(L, i));
        luaL_argcheck(L, code >= 0 && code <= 255, i, "invalid value");
        luaL_putchar(&buffer, static_cast<char>(code));
    }
    luaL_pushresult(&buffer);
    return 1;
}

int DumpWriter(lua_State* L, const void* block, size_t size, void* data) {
    (void)L;
    luaL_addlstring(static_cast<luaL_Buffer*>(data), static_cast<const char*>(block), size);
    return 1;
}

int StringDump(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    /* lua_dump works on the value at the top */
    lua_settop(L, 1);
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    if (!lua_dump(L, DumpWriter, &buffer)) luaL_error(L, "unable to dump given function");
    luaL_pushresult(&buffer);
    return 1;
}

/*
** Pattern matching
*/

constexpr int kMaxCaptures = 32;
/* nested calls of Match; each costs little C stack, so this is far from the limit */
constexpr int kMaxMatchDepth = 200;
constexpr ptrdiff_t kCaptureUnfinished = -1;
constexpr ptrdiff_t kCapturePosition = -2;
constexpr char kEscape = '%';
/* memcmp compares this many bytes in about the time of one step of the matcher */
constexpr ptrdiff_t kBytesComparedPerStep = 64;

struct Capture {
    const char* start;
    ptrdiff_t length; /* or kCaptureUnfinished, kCapturePosition */
};

struct MatchState {
    lua_State* L;
    const char* subjectStart;
    const char* subjectEnd;
    const char* patternEnd;
    int level; /* captures opened so far */
    int depth; /* calls of Match in progress */
    WorkMeter work;
    Capture capture[kMaxCaptures];

    MatchState(lua_State* state, const char* subject, size_t subjectLength, const char* pattern,
               size_t patternLength)
        : L(state), subjectStart(subject), subjectEnd(subject + subjectLength),
          patternEnd(pattern + patternLength), level(0), depth(0), work(state) {}
};

/*
** The matcher comes in two instances: Counting meters its steps for the
** budget and the count hook, the other is the matcher without any
** metering, for calls while nothing counts instructions.
*/
template <bool Counting> inline void Meter(MatchState& ms, long long steps) {
    if constexpr (Counting) ms.work.Add(steps);
}

/*
** Where the plain instance may start to backtrack for long (an expanding
** item, an optional item, each start), it looks whether a hook was set
** meanwhile by something other than Lua code, a signal handler (the
** stand-alone interpreter's Ctrl-C sets a count hook): such a hook gets an
** instruction's charge each time, so that it ends the search. Between two
** looks lies at most one pass over the subject.
*/
template <bool Counting> inline void Poll(MatchState& ms) {
    if constexpr (!Counting) {
        if (__builtin_expect(CountingInstructions(ms.L), 0)) ChargeInstructions(ms.L, 1);
    }
}

/* Counts one nested call of Match for as long as it runs. */
class MatchDepthGuard {
public:
    explicit MatchDepthGuard(MatchState& state) : state_(state) {
        if (++state_.depth > kMaxMatchDepth) luaL_error(state_.L, "pattern too complex");
    }
    ~MatchDepthGuard() { --state_.depth; }
    MatchDepthGuard(const MatchDepthGuard&) = delete;
    MatchDepthGuard& operator=(const MatchDepthGuard&) = delete;

private:
    MatchState& state_;
};

/* ClassEnd for an escape or a set: p points at the "%" or the "[". */
__attribute__((noinline)) const char* ClassEndOfSpecial(MatchState& ms, const char* p) {
    char c = *p++;
    if (c == kEscape) {
        if (p == ms.patternEnd) luaL_error(ms.L, "malformed pattern (ends with `%%')");
        return p + 1;
    }
    if (c == '[') {
        if (p < ms.patternEnd && *p == '^') p++;
        /* the first member is taken as it is, so that "[]]" is the set of "]" */
        do {
            if (p == ms.patternEnd) luaL_error(ms.L, "malformed pattern (missing `]')");
            if (*p++ == kEscape && p < ms.patternEnd) p++;
        } while (p == ms.patternEnd || *p != ']');
        return p + 1;
    }
    return p;
}

/* Returns the end of the single-character class that starts at p (p < patternEnd). */
inline const char* ClassEnd(MatchState& ms, const char* p) {
    if (*p != kEscape && *p != '[') return p + 1; /* the common case: one character */
    return ClassEndOfSpecial(ms, p);
}

/* The class bits of a class letter (lower case), or 0 when the letter names no class. */
unsigned ClassBits(int lowerLetter) {
    using namespace LuaCharClass;
    switch (lowerLetter) {
        case 'a': return Upper | Lower;
        case 'c': return Control;
        case 'd': return Digit;
        case 'l': return Lower;
        case 'p': return Punctuation;
        case 's': return Space;
        case 'u': return Upper;
        case 'w': return Upper | Lower | Digit;
        case 'x': return HexDigit;
        default: return 0;
    }
}

/*
** The test behind one escaped class (%a, %S, %z, %.): an upper-case class
** letter is the complement, and an escaped character that names no class
** stands for itself.
*/
struct EscapedClass {
    enum Kind { ClassMembers, ZeroByte, Itself } kind;
    unsigned bits;
    bool negated;
    int itself;

    EscapedClass() : kind(Itself), bits(0), negated(false), itself(0) {}
    explicit EscapedClass(int letter) : kind(Itself), bits(0), negated(false), itself(letter) {
        bool upper = LuaCharClass::IsUpper(letter);
        int lower = upper ? letter + ('a' - 'A') : letter;
        if (lower == 'z') {
            kind = ZeroByte;
            negated = upper;
        } else if ((bits = ClassBits(lower)) != 0) {
            kind = ClassMembers;
            negated = upper;
        }
    }

    bool Matches(int c) const {
        bool result;
        switch (kind) {
            case ClassMembers: result = LuaCharClass::Has(c, bits); break;
            case ZeroByte: result = (c == 0); break;
            default: return c == itself;
        }
        return negated ? !result : result;
    }
};

/* A set of bytes as a bitmap: one test per byte, whatever the class or set it stands for. */
struct ByteSet {
    uint64_t words[4];

    bool Has(int c) const { return (words[c >> 6] >> (c & 63)) & 1u; }
    void Add(int c) { words[c >> 6] |= uint64_t{1} << (c & 63); }
    void AddAll(const ByteSet& other) {
        for (int i = 0; i < 4; ++i) words[i] |= other.words[i];
    }
    void Invert() {
        for (int i = 0; i < 4; ++i) words[i] = ~words[i];
    }
};

/* the test of every escaped class, by the byte after the "%": building one
   costs a switch; and the bytes each one matches, for the sets of a scan */
struct EscapedClassTable {
    EscapedClass entries[256];
    ByteSet members[256];
    EscapedClassTable() : entries{}, members{} {
        for (int letter = 0; letter < 256; ++letter) {
            entries[letter] = EscapedClass(letter);
            if (entries[letter].kind == EscapedClass::Itself) {
                members[letter].Add(letter);
                continue;
            }
            for (int c = 0; c < 256; ++c)
                if (entries[letter].Matches(c)) members[letter].Add(c);
        }
    }
};
const EscapedClassTable kEscapedClasses;

inline bool MatchesClass(int c, int classLetter) { return kEscapedClasses.entries[classLetter].Matches(c); }

/* p points at the "[" of a set and closing at its "]". */
bool MatchesSet(int c, const char* p, const char* closing) {
    bool found = true;
    if (*(p + 1) == '^') {
        found = false;
        p++;
    }
    while (++p < closing) {
        if (*p == kEscape) {
            p++;
            if (MatchesClass(c, Byte(*p))) return found;
        } else if (p + 2 < closing && *(p + 1) == '-') {
            p += 2;
            if (Byte(*(p - 2)) <= c && c <= Byte(*p)) return found;
        } else if (Byte(*p) == c) {
            return found;
        }
    }
    return !found;
}

/*
** The bytes that the set at p (its "[") up to closing (its "]") matches,
** read as MatchesSet reads it. Building it costs about one MatchesSet call
** per member, so scans over many bytes build it once instead of reading the
** set at every byte.
*/
ByteSet SetMembers(const char* p, const char* closing) {
    ByteSet set{};
    bool negated = false;
    if (*(p + 1) == '^') {
        negated = true;
        p++;
    }
    while (++p < closing) {
        if (*p == kEscape) {
            p++;
            set.AddAll(kEscapedClasses.members[Byte(*p)]);
        } else if (p + 2 < closing && *(p + 1) == '-') {
            p += 2;
            for (int c = Byte(*(p - 2)); c <= Byte(*p); ++c) set.Add(c);
        } else {
            set.Add(Byte(*p));
        }
    }
    if (negated) set.Invert();
    return set;
}

/* The bytes that the single-character class [p, classEnd) matches. */
ByteSet ClassMembers(const char* p, const char* classEnd) {
    switch (*p) {
        case '.': {
            ByteSet all{};
            all.Invert();
            return all;
        }
        case kEscape: return kEscapedClasses.members[Byte(p[1])];
        case '[': return SetMembers(p, classEnd - 1);
        default: {
            ByteSet one{};
            one.Add(Byte(*p));
            return one;
        }
    }
}

/* Does byte c match the single-character class [p, classEnd)? Inline: both
   instances of the matcher call it in their innermost loops. */
inline bool MatchesSingle(int c, const char* p, const char* classEnd) {
    switch (*p) {
        case '.': return true;
        case kEscape: return MatchesClass(c, Byte(*(p + 1)));
        case '[': return MatchesSet(c, p, classEnd - 1);
        default: return Byte(*p) == c;
    }
}

template <bool Counting>
const char* Match(MatchState& ms, const char* s, const char* p);

/* %bxy at p (p points at x): a balanced run from x to the matching y. */
template <bool Counting>
const char* MatchBalance(MatchState& ms, const char* s, const char* p) {
    if (ms.patternEnd - p < 2) luaL_error(ms.L, "unbalanced pattern");
    if (s >= ms.subjectEnd || *s != *p) return nullptr;
    char open = p[0];
    char close = p[1];
    const char* start = s;
    int depth = 1;
    while (++s < ms.subjectEnd) {
        if (*s == close) {
            if (--depth == 0) {
                Meter<Counting>(ms, s - start);
                return s + 1;
            }
        } else if (*s == open) {
            depth++;
        }
    }
    Meter<Counting>(ms, s - start);
    return nullptr;
}

/*
** How many characters from s match the single-character class [p, classEnd),
** at most up to end. The bytes examined are metered, each set test at the
** set's length.
*/
template <bool Counting>
ptrdiff_t CountRun(MatchState& ms, const char* s, const char* end, const char* p, const char* classEnd) {
    /* the kind of class is decided once, not at every character of a long run */
    const char* at = s;
    switch (*p) {
        case '.':
            return end - s;
        case kEscape: {
            EscapedClass test(Byte(p[1]));
            while (at < end && test.Matches(Byte(*at))) at++;
            Meter<Counting>(ms, at - s);
            break;
        }
        case '[':
            /* runs of one byte or none are common (optional blanks): the set is
               read as it stands for the first byte and made a bitmap only when
               the run goes on */
            if (at < end && MatchesSet(Byte(*at), p, classEnd - 1)) {
                const ByteSet members = SetMembers(p, classEnd - 1);
                at++;
                while (at < end && members.Has(Byte(*at))) at++;
            }
            Meter<Counting>(ms, (at - s + 1) * (classEnd - p));
            break;
        default:
            while (at < end && *at == *p) at++;
            Meter<Counting>(ms, at - s);
            break;
    }
    return at - s;
}

/* item* : the longest run first, giving back one character at a time. */
template <bool Counting>
const char* MaxExpand(MatchState& ms, const char* s, const char* p, const char* classEnd) {
    ptrdiff_t count = CountRun<Counting>(ms, s, ms.subjectEnd, p, classEnd);
    /* with nothing after the item, the longest run is the match */
    if (classEnd + 1 == ms.patternEnd) return s + count;
    Poll<Counting>(ms);
    for (; count >= 0; count--) {
        const char* result = Match<Counting>(ms, s + count, classEnd + 1);
        if (result) return result;
    }
    return nullptr;
}

/* item- : the shortest run first, taking one more character at a time. */
template <bool Counting>
const char* MinExpand(MatchState& ms, const char* s, const char* p, const char* classEnd) {
    Poll<Counting>(ms);
    for (;;) {
        const char* result = Match<Counting>(ms, s, classEnd + 1);
        if (result) return result;
        Meter<Counting>(ms, classEnd - p);
        if (s < ms.subjectEnd && MatchesSingle(Byte(*s), p, classEnd))
            s++;
        else
            return nullptr;
    }
}

template <bool Counting>
const char* StartCapture(MatchState& ms, const char* s, const char* p, ptrdiff_t what) {
    if (ms.level >= kMaxCaptures) luaL_error(ms.L, "too many captures");
    ms.capture[ms.level].start = s;
    ms.capture[ms.level].length = what;
    ms.level++;
    const char* result = Match<Counting>(ms, s, p);
    if (!result) ms.level--; /* undo the capture */
    return result;
}

int CaptureToClose(MatchState& ms) {
    for (int level = ms.level - 1; level >= 0; level--) {
        if (ms.capture[level].length == kCaptureUnfinished) return level;
    }
    return luaL_error(ms.L, "invalid pattern capture");
}

template <bool Counting>
const char* EndCapture(MatchState& ms, const char* s, const char* p) {
    int open = CaptureToClose(ms);
    ms.capture[open].length = s - ms.capture[open].start;
    const char* result = Match<Counting>(ms, s, p);
    if (!result) ms.capture[open].length = kCaptureUnfinished; /* undo the close */
    return result;
}

/* The capture named by the digit after a "%": it must exist and be closed. */
int CheckCaptureIndex(MatchState& ms, char digit) {
    int index = digit - '1';
    if (index < 0 || index >= ms.level || ms.capture[index].length == kCaptureUnfinished)
        return luaL_error(ms.L, "invalid capture index");
    return index;
}

/* %1..%9 in a pattern: the same text as that capture again. */
template <bool Counting>
const char* MatchBackReference(MatchState& ms, const char* s, char digit) {
    int index = CheckCaptureIndex(ms, digit);
    ptrdiff_t length = ms.capture[index].length;
    /* a position capture holds no text, so nothing can repeat it */
    if (length == kCapturePosition) return nullptr;
    Meter<Counting>(ms, length / kBytesComparedPerStep);
    if (ms.subjectEnd - s >= length && std::memcmp(ms.capture[index].start, s, length) == 0)
        return s + length;
    return nullptr;
}

/*
** Matches the pattern from p against the subject from s; returns the end of
** the match or null. Items that cannot backtrack loop here instead of
** recursing, so only captures and quantified items deepen the C stack.
*/
template <bool Counting>
const char* Match(MatchState& ms, const char* s, const char* p) {
    MatchDepthGuard guard(ms);
    for (;;) {
        if (p == ms.patternEnd) return s;
        Meter<Counting>(ms, 1);
        switch (*p) {
            case '(':
                if (p + 1 < ms.patternEnd && p[1] == ')')
                    return StartCapture<Counting>(ms, s, p + 2, kCapturePosition);
                return StartCapture<Counting>(ms, s, p + 1, kCaptureUnfinished);
            case ')':
                return EndCapture<Counting>(ms, s, p + 1);
            case '$':
                /* only a final "$" anchors; elsewhere it is an ordinary character */
                if (p + 1 == ms.patternEnd) return (s == ms.subjectEnd) ? s : nullptr;
                break;
            case kEscape:
                if (p + 1 == ms.patternEnd) break; /* ClassEnd reports the lone "%" */
                if (p[1] == 'b') {
                    s = MatchBalance<Counting>(ms, s, p + 2);
                    if (!s) return nullptr;
                    p += 4;
                    continue;
                }
                if (p[1] == 'f') {
                    p += 2;
                    if (p == ms.patternEnd || *p != '[')
                        luaL_error(ms.L, "missing `[' after `%%f' in pattern");
                    const char* classEnd = ClassEnd(ms, p);
                    Meter<Counting>(ms, 2 * (classEnd - p));
                    /* the subject's edges count as the byte 0 */
                    int previous = (s == ms.subjectStart) ? 0 : Byte(s[-1]);
                    int current = (s < ms.subjectEnd) ? Byte(*s) : 0;
                    if (MatchesSet(previous, p, classEnd - 1) || !MatchesSet(current, p, classEnd - 1))
                        return nullptr;
                    p = classEnd;
                    continue;
                }
                if (LuaCharClass::IsDigit(p[1])) {
                    s = MatchBackReference<Counting>(ms, s, p[1]);
                    if (!s) return nullptr;
                    p += 2;
                    continue;
                }
                break;
            default:
                break;
        }
        /* a single-character class, perhaps with a quantifier */
        const char* classEnd = ClassEnd(ms, p);
        if (*p == '[') Meter<Counting>(ms, classEnd - p); /* reading the set and testing one byte */
        bool matched = s < ms.subjectEnd && MatchesSingle(Byte(*s), p, classEnd);
        char quantifier = (classEnd < ms.patternEnd) ? *classEnd : '\0';
        switch (quantifier) {
            case '?':
                if (matched) {
                    Poll<Counting>(ms);
                    const char* result = Match<Counting>(ms, s + 1, classEnd + 1);
                    if (result) return result;
                }
                p = classEnd + 1;
                continue;
            case '*':
                return MaxExpand<Counting>(ms, s, p, classEnd);
            case '+':
                return matched ? MaxExpand<Counting>(ms, s + 1, p, classEnd) : nullptr;
            case '-':
                return MinExpand<Counting>(ms, s, p, classEnd);
            default:
                if (!matched) return nullptr;
                s++;
                p = classEnd;
                continue;
        }
    }
}

/*
** Match from the outside, metered or not. Callers ask CountingInstructions
** once and again after anything that may set or clear a hook (Lua code that
** gsub calls); the matcher itself runs Lua code only in a count hook.
*/
inline const char* MatchFrom(MatchState& ms, bool counting, const char* s, const char* p) {
    return counting ? Match<true>(ms, s, p) : Match<false>(ms, s, p);
}

/* Pushes capture i; without explicit captures, capture 0 is the whole match [s, e). */
void PushCapture(MatchState& ms, int i, const char* s, const char* e) {
    if (i >= ms.level) {
        if (i == 0)
            lua_pushlstring(ms.L, s, static_cast<size_t>(e - s));
        else
            luaL_error(ms.L, "invalid capture index");
        return;
    }
    ptrdiff_t length = ms.capture[i].length;
    if (length == kCaptureUnfinished) luaL_error(ms.L, "unfinished capture");
    if (length == kCapturePosition)
        lua_pushnumber(ms.L, static_cast<lua_Number>(ms.capture[i].start - ms.subjectStart + 1));
    else
        lua_pushlstring(ms.L, ms.capture[i].start, static_cast<size_t>(length));
}

/* Pushes every capture, or the whole match when s is given and there are none. */
int PushCaptures(MatchState& ms, const char* s, const char* e) {
    int count = (ms.level == 0 && s) ? 1 : ms.level;
    luaL_checkstack(ms.L, count, "too many captures");
    for (int i = 0; i < count; i++) PushCapture(ms, i, s, e);
    return count;
}

/*
** What the first character of any match of a pattern must be, when the
** pattern says so: its first item, after any opening captures, is a single
** character class that must match once (no "*", "-" or "?"), or a %b whose
** first character is fixed. A start where that character does not match is
** a start where Match fails, so the scanning loops skip it without calling
** Match. Anything else, and a first item that is malformed (which Match
** reports at the first start it tries), lets every start be tried.
*/
class StartTest {
public:
    /* sets longer than this are tested at every start by Match itself */
    static constexpr ptrdiff_t kLongestSkippingSet = 32;

    /* the test of an anchored pattern, which has one start only: every start may match */
    StartTest() = default;
    StartTest(const char* p, const char* patternEnd) {
        while (p < patternEnd && *p == '(') {
            if (p + 1 < patternEnd && p[1] == ')') return; /* a position capture: leave it to Match */
            p++;
        }
        if (p == patternEnd) return;
        const char* classEnd = p + 1;
        switch (*p) {
            case ')':
            case '.':
                return;
            case '$':
                if (p + 1 == patternEnd) return;
                break;
            case kEscape:
                if (p + 1 == patternEnd) return;
                if (p[1] == 'b') {
                    if (patternEnd - p < 4) return;
                    kind_ = Literal;
                    literal_ = p[2];
                    return;
                }
                if (p[1] == 'f' || LuaCharClass::IsDigit(p[1])) return;
                classEnd = p + 2;
                break;
            case '[': {
                const char* q = p + 1;
                if (q < patternEnd && *q == '^') q++;
                do { /* as ClassEnd, but a malformed set gives up instead of raising */
                    if (q == patternEnd) return;
                    if (*q++ == kEscape && q < patternEnd) q++;
                } while (q == patternEnd || *q != ']');
                classEnd = q + 1;
                break;
            }
            default:
                break;
        }
        if (classEnd < patternEnd && (*classEnd == '*' || *classEnd == '-' || *classEnd == '?')) return;
        item_ = p;
        itemEnd_ = classEnd;
        if (*p == kEscape) {
            if (EscapedClass(Byte(p[1])).kind == EscapedClass::Itself) {
                kind_ = Literal; /* an escaped character that names no class stands for itself */
                literal_ = p[1];
            } else {
                kind_ = Single;
                members_ = ClassMembers(p, classEnd);
            }
            return;
        }
        if (*p == '[') {
            /* a long set costs its length at every byte tested: leave those starts to Match, which meters it */
            if (classEnd - p <= kLongestSkippingSet) {
                kind_ = Single;
                members_ = ClassMembers(p, classEnd);
            }
            return;
        }
        kind_ = Literal;
        literal_ = *p;
    }

    /*
    ** The work of a scan from `from' to `to' in the steps of the matcher's
    ** meter: a memchr over the bytes, or one test of the class per byte.
    */
    long long Cost(const char* from, const char* to) const {
        if (kind_ == Literal) return (to - from) / kBytesComparedPerStep;
        if (kind_ == Single) return (to - from) * (itemEnd_ - item_);
        return 0;
    }

    /* the first start in [s, end] where a match may begin, or null when there is none */
    const char* NextStart(const char* s, const char* end) const {
        switch (kind_) {
            case Literal: {
                if (s >= end) return nullptr;
                return static_cast<const char*>(std::memchr(s, static_cast<unsigned char>(literal_),
                                                            static_cast<size_t>(end - s)));
            }
            case Single:
                for (; s < end; s++) {
                    if (members_.Has(Byte(*s))) return s;
                }
                return nullptr;
            default:
                return s;
        }
    }

private:
    enum Kind { Anywhere, Literal, Single } kind_ = Anywhere;
    char literal_ = 0;
    const char* item_ = nullptr;
    const char* itemEnd_ = nullptr;
    ByteSet members_{}; /* for Single: the bytes the item matches */
};

/* The characters that make find use the matcher instead of a plain search. */
bool HasMagicCharacters(const char* p, size_t length) {
    for (size_t i = 0; i < length; i++) {
        switch (p[i]) {
            case '^': case '$': case '*': case '+': case '?':
            case '.': case '(': case '[': case '%': case '-':
                return true;
            default:
                break;
        }
    }
    return false;
}

/*
** First occurrence of needle in haystack, or null; the empty needle is found
** at once. Each place where the first byte matches costs a comparison of up
** to the whole needle, which is metered: a long needle of repeated bytes in
** a subject of the same bytes makes the search quadratic.
*/
template <bool Counting>
const char* FindPlain(lua_State* L, WorkMeter& work, const char* haystack, size_t haystackLength,
                      const char* needle, size_t needleLength) {
    if (needleLength == 0) return haystack;
    if (needleLength > haystackLength) return nullptr;
    const char* last = haystack + (haystackLength - needleLength); /* last possible start */
    const char* at = haystack;
    const long long stepsPerCandidate = 1 + static_cast<long long>(needleLength) / kBytesComparedPerStep;
    while (at <= last) {
        const void* first = std::memchr(at, needle[0], static_cast<size_t>(last - at) + 1);
        if (!first) return nullptr;
        at = static_cast<const char*>(first);
        if constexpr (Counting)
            work.Add(stepsPerCandidate);
        else if (stepsPerCandidate > 1 && __builtin_expect(CountingInstructions(L), 0))
            ChargeInstructions(L, 1); /* a hook set by a signal handler; short needles cost linear time */
        if (std::memcmp(at + 1, needle + 1, needleLength - 1) == 0) return at;
        at++;
    }
    return nullptr;
}

int StringFind(lua_State* L) {
    size_t subjectLength, patternLength;
    const char* subject = luaL_checklstring(L, 1, &subjectLength);
    const char* pattern = luaL_checklstring(L, 2, &patternLength);
    long long init = RelativePosition(OptPosition(L, 3, 1), subjectLength) - 1;
    if (init < 0)
        init = 0;
    else if (init > static_cast<long long>(subjectLength))
        init = static_cast<long long>(subjectLength);

    if (lua_toboolean(L, 4) || !HasMagicCharacters(pattern, patternLength)) {
        WorkMeter work(L);
        const char* haystack = subject + init;
        const size_t haystackLength = subjectLength - static_cast<size_t>(init);
        const char* found = CountingInstructions(L)
                                ? FindPlain<true>(L, work, haystack, haystackLength, pattern, patternLength)
                                : FindPlain<false>(L, work, haystack, haystackLength, pattern, patternLength);
        work.Flush();
        if (found) {
            lua_pushnumber(L, static_cast<lua_Number>(found - subject + 1));
            lua_pushnumber(L, static_cast<lua_Number>(found - subject + patternLength));
            return 2;
        }
    } else {
        MatchState ms(L, subject, subjectLength, pattern, patternLength);
        bool anchored = (*pattern == '^'); /* a pattern with magic characters is not empty */
        const char* p = anchored ? pattern + 1 : pattern;
        bool counting = CountingInstructions(L);
        const StartTest test = anchored ? StartTest() : StartTest(p, ms.patternEnd);
        /* every start from init to the end of the subject inclusive, or init alone */
        for (const char* start = subject + init;; start++) {
            if (!anchored) {
                const char* from = start;
                start = test.NextStart(start, ms.subjectEnd);
                if (counting) ms.work.Add(test.Cost(from, start ? start : ms.subjectEnd));
                if (!start) break;
            }
            ms.level = 0;
            counting = counting || CountingInstructions(L); /* a hook set by a signal handler */
            const char* end = MatchFrom(ms, counting, start, p);
            if (end) {
                ms.work.Flush();
                lua_pushnumber(L, static_cast<lua_Number>(start - subject + 1));
                lua_pushnumber(L, static_cast<lua_Number>(end - subject));
                return PushCaptures(ms, nullptr, nullptr) + 2;
            }
            if (anchored || start == ms.subjectEnd) break;
        }
        ms.work.Flush();
    }
    lua_pushnil(L);
    return 1;
}

/*
** The iterator of gfind: upvalues are the subject, the pattern and the next
** start offset. The subject and the pattern are pushed first: a count hook
** that runs while the matcher works may replace the upvalues, and the
** strings must live until the iterator returns.
*/
int GfindNext(lua_State* L) {
    lua_settop(L, 0);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, lua_upvalueindex(2));
    const char* subject = lua_tostring(L, 1);
    size_t subjectLength = lua_strlen(L, 1);
    const char* pattern = lua_tostring(L, 2);
    size_t patternLength = lua_strlen(L, 2);
    MatchState ms(L, subject, subjectLength, pattern, patternLength);
    size_t offset = static_cast<size_t>(lua_tonumber(L, lua_upvalueindex(3)));
    if (offset > subjectLength) return 0; /* finished: stays finished */
    bool counting = CountingInstructions(L);
    StartTest test(pattern, ms.patternEnd);
    for (; offset <= subjectLength; offset++) {
        const char* start = test.NextStart(subject + offset, ms.subjectEnd);
        if (counting) ms.work.Add(test.Cost(subject + offset, start ? start : ms.subjectEnd));
        if (!start) break;
        offset = static_cast<size_t>(start - subject);
        ms.level = 0;
        counting = counting || CountingInstructions(L); /* a hook set by a signal handler */
        const char* end = MatchFrom(ms, counting, start, pattern);
        if (end) {
            ms.work.Flush();
            size_t next = static_cast<size_t>(end - subject);
            if (end == start) next++; /* an empty match: move on by one at least */
            lua_pushnumber(L, static_cast<lua_Number>(next));
            lua_replace(L, lua_upvalueindex(3));
            return PushCaptures(ms, start, end);
        }
    }
    /* no further match: park the offset past the end */
    ms.work.Flush();
    lua_pushnumber(L, static_cast<lua_Number>(subjectLength + 1));
    lua_replace(L, lua_upvalueindex(3));
    return 0;
}

int StringGfind(lua_State* L) {
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    lua_settop(L, 2);
    lua_pushnumber(L, 0);
    lua_pushcclosure(L, GfindNext, 3);
    return 1;
}

/* Appends capture `index` (already checked) of the current match. */
void AddCapture(MatchState& ms, luaL_Buffer* buffer, int index) {
    const Capture& capture = ms.capture[index];
    if (capture.length == kCapturePosition) {
        /* the number goes through the interpreter's own number-to-text rule */
        lua_pushnumber(ms.L, static_cast<lua_Number>(capture.start - ms.subjectStart + 1));
        luaL_addvalue(buffer);
    } else {
        luaL_addlstring(buffer, capture.start, static_cast<size_t>(capture.length));
    }
}

/* A replacement string: %1..%9 insert captures, "%" before anything else quotes it. */
void AddReplacementText(MatchState& ms, luaL_Buffer* buffer, const char* text, size_t length) {
    const char* end = text + length;
    while (text < end) {
        const char* escape = static_cast<const char*>(std::memchr(text, kEscape, static_cast<size_t>(end - text)));
        if (!escape) {
            luaL_addlstring(buffer, text, static_cast<size_t>(end - text));
            return;
        }
        luaL_addlstring(buffer, text, static_cast<size_t>(escape - text));
        text = escape + 1;
        if (text == end) {
            /* Lua 5.0 quotes the string's terminating zero here; keep its result */
            luaL_putchar(buffer, '\0');
            return;
        }
        if (LuaCharClass::IsDigit(*text))
            AddCapture(ms, buffer, CheckCaptureIndex(ms, *text));
        else
            luaL_putchar(buffer, *text);
        text++;
    }
}

/* A replacement function: called with the captures; a string or number result replaces the match. */
void AddReplacementCall(MatchState& ms, luaL_Buffer* buffer, const char* s, const char* e) {
    lua_State* L = ms.L;
    lua_pushvalue(L, 3);
    int count = PushCaptures(ms, s, e);
    lua_call(L, count, 1);
    if (lua_isstring(L, -1))
        luaL_addvalue(buffer);
    else
        lua_pop(L, 1); /* any other result deletes the match */
}

int StringGsub(lua_State* L) {
    size_t subjectLength, patternLength;
    const char* subject = luaL_checklstring(L, 1, &subjectLength);
    const char* pattern = luaL_checklstring(L, 2, &patternLength);
    long long maxReplacements = OptPosition(L, 4, static_cast<long long>(subjectLength) + 1);
    luaL_argcheck(L, lua_gettop(L) >= 3 && (lua_isstring(L, 3) || lua_isfunction(L, 3)), 3,
                  "string or function expected");
    bool anchored = patternLength > 0 && *pattern == '^';
    MatchState ms(L, subject, subjectLength, pattern, patternLength);
    const char* p = anchored ? pattern + 1 : pattern;

    /* a number replacement becomes its text once, here, instead of at every match */
    const char* replacement = nullptr;
    size_t replacementLength = 0;
    if (lua_isstring(L, 3)) {
        replacement = lua_tostring(L, 3);
        replacementLength = lua_strlen(L, 3);
    }

    /*
    ** The subject's text between matches is copied in one piece when the
    ** next replacement (or the end) is reached: `copied' is where the text
    ** not yet in the buffer begins. Without any match the result is the
    ** subject itself, which is then neither copied nor interned again.
    */
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    const char* s = subject;
    const char* copied = subject;
    long long count = 0;
    bool counting = CountingInstructions(L);
    const StartTest test = anchored ? StartTest() : StartTest(p, ms.patternEnd);
    while (count < maxReplacements) {
        if (!anchored) {
            const char* start = test.NextStart(s, ms.subjectEnd);
            if (counting) ms.work.Add(test.Cost(s, start ? start : ms.subjectEnd));
            if (!start) break;
            s = start;
        }
        ms.level = 0;
        counting = counting || CountingInstructions(L); /* a hook set by a signal handler */
        const char* e = MatchFrom(ms, counting, s, p);
        if (e) {
            count++;
            luaL_addlstring(&buffer, copied, static_cast<size_t>(s - copied));
            if (replacement)
                AddReplacementText(ms, &buffer, replacement, replacementLength);
            else {
                AddReplacementCall(ms, &buffer, s, e);
                counting = CountingInstructions(L);
            }
            copied = e > s ? e : s; /* after an empty match the byte at s is kept */
        }
        if (e && e > s)
            s = e;
        else if (s < ms.subjectEnd)
            s++;
        else
            break;
        if (anchored) break;
    }
    ms.work.Flush();
    if (count == 0) {
        lua_pushvalue(L, 1); /* the subject, a string since luaL_checklstring */
    } else {
        luaL_addlstring(&buffer, copied, static_cast<size_t>(ms.subjectEnd - copied));
        luaL_pushresult(&buffer);
    }
    lua_pushnumber(L, static_cast<lua_Number>(count));
    return 2;
}

/*
** string.format
*/

/* One formatted item fits in this: widths and precisions have two digits at most. */
constexpr size_t kMaxItem = 512;
/* "%", flags, width, precision and the conversion together */
constexpr ptrdiff_t kMaxFormat = 20;
constexpr char kFormatFlags[] = "-+ #0";

struct FormatItem {
    char cFormat[kMaxFormat + 4]; /* the item as a C format, NUL-terminated */
    bool hasPrecision;
    bool plain; /* no flags, width or precision */
};

bool IsFormatFlag(char c) { return c != '\0' && std::strchr(kFormatFlags, c) != nullptr; }

/*
** Reads flags, width and precision from `at` (just after the "%") and returns
** where the conversion letter should be; it may be `end`, which the caller
** reports as an invalid option.
*/
const char* ScanFormat(lua_State* L, const char* at, const char* end, FormatItem& item) {
    const char* p = at;
    while (p < end && IsFormatFlag(*p)) p++;
    if (p < end && LuaCharClass::IsDigit(*p)) p++; /* width: two digits at most */
    if (p < end && LuaCharClass::IsDigit(*p)) p++;
    item.hasPrecision = false;
    if (p < end && *p == '.') {
        p++;
        item.hasPrecision = true;
        if (p < end && LuaCharClass::IsDigit(*p)) p++; /* precision: two digits at most */
        if (p < end && LuaCharClass::IsDigit(*p)) p++;
    }
    if (p < end && LuaCharClass::IsDigit(*p)) luaL_error(L, "invalid format (width or precision too long)");
    if (p - at + 2 > kMaxFormat) luaL_error(L, "invalid format (too long)");
    item.plain = (p == at);
    size_t length = static_cast<size_t>(p - at);
    item.cFormat[0] = '%';
    std::memcpy(item.cFormat + 1, at, length);
    item.cFormat[length + 1] = (p < end) ? *p : '\0';
    item.cFormat[length + 2] = '\0';
    return p;
}

/*
** The integer conversions: truncated toward zero and reduced modulo 2^32
** (see the top of the file). fmod is exact, so the result is exact too.
*/
uint32_t CheckInteger32(lua_State* L, int arg) {
    lua_Number value = luaL_checknumber(L, arg);
    if (!std::isfinite(value)) luaL_argerror(L, arg, "number has no integer representation");
    double reduced = std::fmod(std::trunc(value), 4294967296.0);
    if (reduced < 0) reduced += 4294967296.0;
    return static_cast<uint32_t>(reduced);
}

int CheckSignedInteger32(lua_State* L, int arg) {
    int64_t value = CheckInteger32(L, arg);
    if (value > 2147483647) value -= 4294967296LL;
    return static_cast<int>(value);
}

/* Decimal text of value, written backwards from the end of `digits`; returns its start. */
char* FormatDecimal(int value, char* end) {
    char* p = end;
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = '-';
    return p;
}

/* %q: a string literal that reads back as the same bytes. */
void AddQuoted(lua_State* L, luaL_Buffer* buffer, int arg) {
    size_t length;
    const char* s = luaL_checklstring(L, arg, &length);
    luaL_putchar(buffer, '"');
    for (size_t i = 0; i < length; i++) {
        switch (s[i]) {
            case '"':
            case '\\':
            case '\n':
                luaL_putchar(buffer, '\\');
                luaL_putchar(buffer, s[i]);
                break;
            case '\0':
                luaL_addlstring(buffer, "\\000", 4);
                break;
            default:
                luaL_putchar(buffer, s[i]);
                break;
        }
    }
    luaL_putchar(buffer, '"');
}

/* %s: a long string without precision goes in whole; otherwise as C's %s makes it. */
void AddFormattedString(lua_State* L, luaL_Buffer* buffer, int arg, const FormatItem& item) {
    size_t length;
    const char* s = luaL_checklstring(L, arg, &length);
    if (!item.hasPrecision && length >= 100) {
        lua_pushvalue(L, arg);
        luaL_addvalue(buffer);
        return;
    }
    if (item.plain) {
        /* what C's %s gives: the text up to the first zero byte */
        const void* zero = std::memchr(s, '\0', length);
        luaL_addlstring(buffer, s, zero ? static_cast<size_t>(static_cast<const char*>(zero) - s) : length);
        return;
    }
    char formatted[kMaxItem];
    std::snprintf(formatted, sizeof formatted, item.cFormat, s);
    luaL_addlstring(buffer, formatted, std::strlen(formatted));
}

int StringFormat(lua_State* L) {
    size_t formatLength;
    const char* format = luaL_checklstring(L, 1, &formatLength);
    const char* end = format + formatLength;
    int arg = 1;
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    while (format < end) {
        const char* percent = static_cast<const char*>(std::memchr(format, '%', static_cast<size_t>(end - format)));
        if (!percent) {
            luaL_addlstring(&buffer, format, static_cast<size_t>(end - format));
            break;
        }
        luaL_addlstring(&buffer, format, static_cast<size_t>(percent - format));
        format = percent + 1;
        if (format < end && *format == '%') {
            luaL_putchar(&buffer, '%');
            format++;
            continue;
        }
        if (end - format >= 2 && LuaCharClass::IsDigit(format[0]) && format[1] == '$')
            return luaL_error(L, "obsolete option (d$) to `format'");
        arg++;
        FormatItem item;
        format = ScanFormat(L, format, end, item);
        if (format == end) return luaL_error(L, "invalid option to `format'");
        char formatted[kMaxItem];
        switch (*format++) {
            case 'd':
            case 'i': {
                int value = CheckSignedInteger32(L, arg);
                if (item.plain) {
                    char* digitsEnd = formatted + sizeof formatted;
                    char* digits = FormatDecimal(value, digitsEnd);
                    luaL_addlstring(&buffer, digits, static_cast<size_t>(digitsEnd - digits));
                    continue;
                }
                std::snprintf(formatted, sizeof formatted, item.cFormat, value);
                break;
            }
            case 'c': {
                int value = CheckSignedInteger32(L, arg);
                std::snprintf(formatted, sizeof formatted, item.cFormat, value);
                break;
            }
            case 'o':
            case 'u':
            case 'x':
            case 'X': {
                unsigned int value = CheckInteger32(L, arg);
                std::snprintf(formatted, sizeof formatted, item.cFormat, value);
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'g':
            case 'G': {
                lua_Number value = luaL_checknumber(L, arg);
                std::snprintf(formatted, sizeof formatted, item.cFormat, static_cast<double>(value));
                break;
            }
            case 'q':
                AddQuoted(L, &buffer, arg);
                continue;
            case 's':
                AddFormattedString(L, &buffer, arg, item);
                continue;
            default:
                return luaL_error(L, "invalid option to `format'");
        }
        /* strlen, not the length snprintf reports: Lua 5.0 drops a %c of 0 this way */
        luaL_addlstring(&buffer, formatted, std::strlen(formatted));
    }
    luaL_pushresult(&buffer);
    return 1;
}

const luaL_reg kStringFunctions[] = {
    {"len", StringLen},
    {"sub", StringSub},
    {"lower", StringLower},
    {"upper", StringUpper},
    {"char", StringChar},
    {"rep", StringRep},
    {"byte", StringByte},
    {"format", StringFormat},
    {"dump", StringDump},
    {"find", StringFind},
    {"gfind", StringGfind},
    {"gsub", StringGsub},
    {nullptr, nullptr},
};

}  // namespace

LUALIB_API int luaopen_string(lua_State* L) {
    luaL_openlib(L, LUA_STRLIBNAME, kStringFunctions, 0);
    MarkBuiltin(L, "len", BUILTIN_STRLEN);
    MarkBuiltin(L, "byte", BUILTIN_STRBYTE);
    MarkOwnErrorsOnly(L, kStringFunctions);
    return 1;
}
