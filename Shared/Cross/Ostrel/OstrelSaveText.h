// OstrelSaveText.h: the texts of single values in saved state (numbers, strings, names).
//
// Numbers are read back by the interpreter's own decimal reader, which accepts no
// sign and no exponent and is not correctly rounded, so the text of a number is chosen
// by asking that reader: the traditional "%0.0f" / "%0.5f" text where it reads back to
// the same double, otherwise the shortest decimal that does, otherwise an expression of
// integers that evaluates exactly (a quotient, or a product or quotient of powers of
// two). Nothing here needs more than the base library at load time. Strings keep every
// byte. Internal to the library: not part of its interface.
#ifndef OSTREL_OSTRELSAVETEXT_H
#define OSTREL_OSTRELSAVETEXT_H

#include <cstddef>
#include <string>

namespace OstrelSaveText {

// Room for the longest number text (a subnormal as a chain of quotients).
constexpr std::size_t kNumberTextSize = 640;

// Writes the text of value into out (kNumberTextSize bytes, NUL-terminated) and returns
// its length. Infinities and NaN become 1/0, -1/0 and 0/0; -0 becomes 0/-1.
std::size_t NumberText(double value, char* out);

// True when text, read by the interpreter's number reader (with a leading minus taken
// as a negation), is exactly value. For tests and the writer's own checks.
bool ReadsBackAs(const char* text, double value);

// Appends the constructor text of a string: "..." when it holds no backslash and no
// double quote (line feeds as \n), else [[...]] when allowLong and that reads back
// unchanged, else "..." with \\, \", \n and zero bytes escaped.
void AppendString(std::string& out, const char* text, std::size_t length, bool allowLong);

// A Lua name ([A-Za-z_][A-Za-z0-9_]*) that is no reserved word.
bool IsLuaName(const char* text, std::size_t length);

} // namespace OstrelSaveText

#endif
