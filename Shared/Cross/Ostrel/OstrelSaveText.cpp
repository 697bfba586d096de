// OstrelSaveText.cpp: number, string and name texts of saved state.
//
// Every number text is checked against the interpreter's own reader (lua_str2number)
// or, for expressions, evaluated here with the same double operations that the
// compiler's constant folding or the virtual machine performs, so a text is only ever
// chosen when it reads back bit for bit. Expressions use only integers that the reader
// reads exactly (at most 2^53) and the operators * and /, which need no library.
#include "Ostrel/OstrelSaveText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "Lua/lua.h"

namespace OstrelSaveText {
namespace {

const double kTwo53 = 9007199254740992.0; // every integer up to here reads exactly
const char* const kTwo53Text = "9007199254740992";

// Reads the unsigned text the way the compiler does.
bool ReadsExactly(const char* text, double value) {
    char* end = nullptr;
    const double read = lua_str2number(text, &end);
    return end != nullptr && *end == '\0' && end != text && read == value;
}

// Decimal digits of an integer below 2^64, into out; returns the length.
std::size_t UnsignedText(std::uint64_t value, char* out) {
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = digits[count - 1 - i];
    }
    out[count] = '\0';
    return count;
}

// The digits and decimal exponent of magnitude rounded to significant digits:
// magnitude ~ 0.d1d2d3... x 10^(exponent + 1), digits without leading zeros.
struct DecimalDigits {
    char digits[32];
    std::size_t count = 0;
    int exponent = 0; // of the first digit
};

bool RoundToDigits(double magnitude, int significant, DecimalDigits& out) {
    char text[64];
    const std::to_chars_result result =
        std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific, significant - 1);
    if (result.ec != std::errc()) {
        return false;
    }
    *result.ptr = '\0';
    out.count = 0;
    const char* p = text;
    for (; *p != '\0' && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') {
            out.digits[out.count++] = *p;
        }
    }
    out.exponent = *p == 'e' ? std::atoi(p + 1) : 0;
    return out.count != 0;
}

// Adds delta (-2..2) to the digit string as an integer of the same length; false when
// the length would change.
bool NudgeDigits(DecimalDigits& d, int delta) {
    int carry = delta;
    for (std::size_t i = d.count; i-- > 0 && carry != 0;) {
        int digit = d.digits[i] - '0' + carry;
        carry = 0;
        while (digit < 0) {
            digit += 10;
            --carry;
        }
        while (digit > 9) {
            digit -= 10;
            ++carry;
        }
        d.digits[i] = static_cast<char>('0' + digit);
    }
    return carry == 0 && d.digits[0] != '0';
}

// Plain positional text of the digits (no exponent), into out; returns the length, or
// 0 when it does not fit.
std::size_t PlainText(const DecimalDigits& d, char* out, std::size_t room) {
    std::size_t length = 0;
    auto put = [&](char c) {
        if (length + 1 < room) {
            out[length] = c;
        }
        ++length;
    };
    if (d.exponent < 0) {
        std::size_t last = d.count;
        while (last > 1 && d.digits[last - 1] == '0') {
            --last;
        }
        put('0');
        put('.');
        for (int i = -1; i > d.exponent; --i) {
            put('0');
        }
        for (std::size_t i = 0; i < last; ++i) {
            put(d.digits[i]);
        }
    } else {
        const std::size_t integerDigits = static_cast<std::size_t>(d.exponent) + 1;
        for (std::size_t i = 0; i < integerDigits; ++i) {
            put(i < d.count ? d.digits[i] : '0');
        }
        // Drop trailing zeros of the fraction; a fraction of zeros is no fraction.
        std::size_t last = d.count;
        while (last > integerDigits && d.digits[last - 1] == '0') {
            --last;
        }
        if (last > integerDigits) {
            put('.');
            for (std::size_t i = integerDigits; i < last; ++i) {
                put(d.digits[i]);
            }
        }
    }
    if (length + 1 > room) {
        return 0;
    }
    out[length] = '\0';
    return length;
}

// A candidate text: kept when it is shorter than the best so far.
struct Best {
    char text[kNumberTextSize];
    std::size_t length = 0;
    void Offer(const char* candidate, std::size_t candidateLength) {
        if (candidateLength != 0 && candidateLength < kNumberTextSize &&
            (length == 0 || candidateLength < length)) {
            std::memcpy(text, candidate, candidateLength + 1);
            length = candidateLength;
        }
    }
};

// The shortest plain decimal that the reader reads back as magnitude: correctly rounded
// decimals of increasing length and their near neighbours (the reader may be off by a
// few units in the last place).
void OfferDecimal(double magnitude, Best& best) {
    char text[kNumberTextSize];
    // The shortest decimal that a correctly rounding reader takes back, first.
    const std::to_chars_result shortest =
        std::to_chars(text, text + sizeof text - 1, magnitude, std::chars_format::fixed);
    int firstLength = 1;
    if (shortest.ec == std::errc()) {
        *shortest.ptr = '\0';
        if (ReadsExactly(text, magnitude)) {
            best.Offer(text, static_cast<std::size_t>(shortest.ptr - text));
            return;
        }
        std::size_t significant = 0;
        bool leading = true;
        for (const char* p = text; *p != '\0'; ++p) {
            if (*p >= '1' && *p <= '9') {
                leading = false;
            }
            if (!leading && *p >= '0' && *p <= '9') {
                ++significant;
            }
        }
        firstLength = significant != 0 && significant <= 17 ? static_cast<int>(significant) : 1;
    }
    static const int kNudges[] = {0, 1, -1, 2, -2};
    for (int significant = firstLength; significant <= 17; ++significant) {
        DecimalDigits rounded;
        if (!RoundToDigits(magnitude, significant, rounded)) {
            return;
        }
        for (int nudge : kNudges) {
            DecimalDigits candidate = rounded;
            if (nudge != 0 && !NudgeDigits(candidate, nudge)) {
                continue;
            }
            const std::size_t length = PlainText(candidate, text, sizeof text);
            if (length != 0 && (best.length == 0 || length < best.length) && ReadsExactly(text, magnitude)) {
                best.Offer(text, length);
                return;
            }
        }
    }
}

// p/q from the continued fraction of magnitude, both at most 2^53 (so both read
// exactly), where the correctly rounded quotient is magnitude: 1/3, 7/10, 1/1000000.
void OfferQuotient(double magnitude, Best& best) {
    if (!(magnitude >= 1.0 / kTwo53 && magnitude <= kTwo53)) {
        return;
    }
    int exponent = 0;
    const double fraction = std::frexp(magnitude, &exponent); // magnitude = fraction * 2^exponent
    // magnitude = mantissa / 2^shift exactly, with a 53-bit mantissa.
    unsigned __int128 numerator = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    int shift = 53 - exponent;
    unsigned __int128 denominator = 1;
    if (shift >= 0) {
        denominator <<= shift;
    } else {
        numerator <<= -shift;
    }
    const unsigned __int128 limit = static_cast<std::uint64_t>(kTwo53);
    unsigned __int128 p0 = 0, p1 = 1, q0 = 1, q1 = 0; // convergents h(n-2), h(n-1), k(n-2), k(n-1)
    while (denominator != 0) {
        const unsigned __int128 term = numerator / denominator;
        if (term > limit) {
            return; // every later convergent is beyond the limit
        }
        const unsigned __int128 rest = numerator % denominator;
        const unsigned __int128 p2 = term * p1 + p0;
        const unsigned __int128 q2 = term * q1 + q0;
        if (p2 > limit || q2 > limit) {
            return;
        }
        const double p = static_cast<double>(static_cast<std::uint64_t>(p2));
        const double q = static_cast<double>(static_cast<std::uint64_t>(q2));
        if (q2 > 1 && p / q == magnitude) {
            char text[64];
            std::size_t length = UnsignedText(static_cast<std::uint64_t>(p2), text);
            text[length++] = '/';
            length += UnsignedText(static_cast<std::uint64_t>(q2), text + length);
            best.Offer(text, length);
            return;
        }
        p0 = p1;
        p1 = p2;
        q0 = q1;
        q1 = q2;
        numerator = denominator;
        denominator = rest;
    }
}

// magnitude = m * 2^e written as m*2^a*2^b... or m/2^a/2^b..., with every factor at
// most 2^53: each step is exact (multiplying or dividing by a power of two loses nothing
// while the result is a double), so this text always reads back.
void OfferPowersOfTwo(double magnitude, Best& best) {
    int exponent = 0;
    const double fraction = std::frexp(magnitude, &exponent);
    std::uint64_t mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    int power = exponent - 53; // magnitude = mantissa * 2^power
    while ((mantissa & 1) == 0 && mantissa != 0) {
        mantissa >>= 1;
        ++power;
    }
    // Fold what fits of a positive power into the mantissa itself.
    while (power > 0 && mantissa <= static_cast<std::uint64_t>(kTwo53) / 2) {
        mantissa <<= 1;
        --power;
    }
    char text[kNumberTextSize];
    std::size_t length = UnsignedText(mantissa, text);
    const char op = power >= 0 ? '*' : '/';
    int remaining = power >= 0 ? power : -power;
    double value = static_cast<double>(mantissa);
    while (remaining > 0) {
        const int step = remaining >= 53 ? 53 : remaining;
        remaining -= step;
        const double factor = std::ldexp(1.0, step);
        char factorText[24];
        const std::size_t factorLength =
            step == 53 ? std::strlen(std::strcpy(factorText, kTwo53Text))
                       : UnsignedText(static_cast<std::uint64_t>(1) << step, factorText);
        if (length + 1 + factorLength + 1 > sizeof text) {
            return;
        }
        text[length++] = op;
        std::memcpy(text + length, factorText, factorLength + 1);
        length += factorLength;
        value = op == '*' ? value * factor : value / factor;
    }
    if (value == magnitude) {
        best.Offer(text, length);
    }
}

// "%0.<precision>f" of magnitude into out (kNumberTextSize bytes); false when it does
// not fit.
bool FixedText(double magnitude, int precision, char* out) {
    const std::to_chars_result result =
        std::to_chars(out, out + kNumberTextSize - 1, magnitude, std::chars_format::fixed, precision);
    if (result.ec != std::errc()) {
        return false;
    }
    *result.ptr = '\0';
    return true;
}

// The text of a positive finite magnitude, into out (after any sign); returns its length.
std::size_t MagnitudeText(double magnitude, char* out) {
    // The traditional texts, wherever the reader takes them back unchanged.
    // (to_chars with a precision writes what printf writes with it, faster.)
    if (magnitude == std::floor(magnitude)) {
        if (magnitude < kTwo53) {
            return UnsignedText(static_cast<std::uint64_t>(magnitude), out);
        }
        if (FixedText(magnitude, 0, out) && ReadsExactly(out, magnitude)) {
            return std::strlen(out);
        }
    } else if (FixedText(magnitude, 5, out) && ReadsExactly(out, magnitude)) {
        return std::strlen(out);
    }
    Best best;
    OfferDecimal(magnitude, best);
    OfferQuotient(magnitude, best);
    if (best.length == 0 || best.length > 40) {
        OfferPowersOfTwo(magnitude, best);
    }
    if (best.length == 0) {
        // Cannot happen (the powers of two always evaluate exactly); the traditional
        // text is still a number.
        const int length = std::snprintf(out, kNumberTextSize, "%0.5f", magnitude);
        return length > 0 ? static_cast<std::size_t>(length) : 0;
    }
    std::memcpy(out, best.text, best.length + 1);
    return best.length;
}

constexpr std::string_view kReservedWords[] = {
    "and",   "break", "do",  "else", "elseif", "end",    "false", "for",  "function", "if",   "in",
    "local", "nil",   "not", "or",   "repeat", "return", "then",  "true", "until",    "while"};

bool IsNameStart(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsNameChar(unsigned char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9');
}

// Where [[...]] gives the text back unchanged: no line feed (the first would be
// dropped, and the writer's \n would not be decoded), no zero byte, nothing that
// opens a nested level or closes early.
bool LongFormReadsBack(const char* text, std::size_t length) {
    if (length != 0 && text[length - 1] == ']') {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\0') {
            return false;
        }
        if ((c == '[' || c == ']') && i + 1 < length && text[i + 1] == c) {
            return false;
        }
    }
    return true;
}

void AppendQuoted(std::string& out, const char* text, std::size_t length) {
    out.push_back('"');
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c != '\\' && c != '"' && c != '\n' && c != '\0') {
            continue;
        }
        out.append(text + start, i - start);
        start = i + 1;
        switch (c) {
        case '\n':
            out.append("\\n", 2);
            break;
        case '\0':
            // \ddd reads up to three digits: pad when a digit follows.
            if (i + 1 < length && text[i + 1] >= '0' && text[i + 1] <= '9') {
                out.append("\\000", 4);
            } else {
                out.append("\\0", 2);
            }
            break;
        default:
            out.push_back('\\');
            out.push_back(c);
            break;
        }
    }
    out.append(text + start, length - start);
    out.push_back('"');
}

} // namespace

bool ReadsBackAs(const char* text, double value) {
    if (text[0] == '-') {
        return ReadsExactly(text + 1, -value);
    }
    return ReadsExactly(text, value);
}

std::size_t NumberText(double value, char* out) {
    if (std::isnan(value)) {
        std::strcpy(out, "0/0");
        return 3;
    }
    if (std::isinf(value)) {
        std::strcpy(out, value > 0 ? "1/0" : "-1/0");
        return value > 0 ? 3 : 4;
    }
    if (value == 0) {
        // The compiler folds the literal -0 into the constant 0; a division made at
        // run time keeps the sign.
        std::strcpy(out, std::signbit(value) ? "0/-1" : "0");
        return std::signbit(value) ? 4 : 1;
    }
    if (value < 0) {
        out[0] = '-';
        return 1 + MagnitudeText(-value, out + 1);
    }
    return MagnitudeText(value, out);
}

void AppendString(std::string& out, const char* text, std::size_t length, bool allowLong) {
    bool needsEscape = false;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '\\' || text[i] == '"') {
            needsEscape = true;
            break;
        }
    }
    if (needsEscape && allowLong && LongFormReadsBack(text, length)) {
        out.append("[[", 2);
        out.append(text, length);
        out.append("]]", 2);
        return;
    }
    AppendQuoted(out, text, length);
}

bool IsLuaName(const char* text, std::size_t length) {
    if (length == 0 || !IsNameStart(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!IsNameChar(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    // Reserved words are small letters only, two to eight of them.
    if (length < 2 || length > 8 || text[0] < 'a' || text[0] > 'w') {
        return true;
    }
    const std::string_view name(text, length);
    for (std::string_view word : kReservedWords) {
        if (name == word) {
            return false;
        }
    }
    return true;
}

} // namespace OstrelSaveText
