// OstrelValuesTest.cpp: typed reading and writing by name, the conversions of the free
// accessor functions, decimal-text integers and wide text.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"
#include "OstrelTestSupport.h"

namespace {

using ValuesTest = OstrelFixture;

// No test here writes 42, so reading it back proves that the getter supplied the value.
int ConstantGetter(lua_State* L) {
    lua_pushnumber(L, 42);
    return 1;
}

const Ostrel::LuaFunc kConstant = {ConstantGetter, 0, nullptr};

// What each integer reader makes of one script value: the result, or "fail".
struct IntegerCase {
    const char* value; // script expression
    // Results are kept as text so that a column can hold a number, a truth value or "fail".
    const char* asLong;
    const char* asULong;
    const char* asBool;
};

std::string LongResult(Ostrel& ostrel) {
    // The 77 is a marker. A reader that reports failure must leave it in place; if the value has
    // changed, the result is "touched", which matches no expected column.
    long out = 77;
    return OstrelGetLong(ostrel, "v", out) ? std::to_string(out) : (out == 77 ? "fail" : "touched");
}
std::string ULongResult(Ostrel& ostrel) {
    unsigned long out = 77;
    return OstrelGetULong(ostrel, "v", out) ? std::to_string(out) : (out == 77 ? "fail" : "touched");
}
std::string BoolResult(Ostrel& ostrel) {
    // Starting from false, a failed read that still stores true shows up as "touched".
    bool out = false;
    if (!OstrelGetBool(ostrel, "v", out)) {
        return out ? "touched" : "fail";
    }
    return out ? "true" : "false";
}

TEST_F(ValuesTest, IntegerAndBooleanReadersFollowTheThirtyTwoBitRules) {
    // 2147483647, or 2^31 - 1, is the upper limit for the unsigned reader too, so 2147483648 fails
    // in both and negative values fail in the unsigned one. Fractions, NaN and infinity are
    // rejected, not rounded. The Boolean reader accepts real Booleans and the numbers 0 and 1, so
    // 2 fails there.
    const IntegerCase cases[] = {
        {"2.5", "fail", "fail", "fail"},
        {"-2147483648", "-2147483648", "fail", "fail"},
        {"2147483647", "2147483647", "2147483647", "fail"},
        {"2147483648", "fail", "fail", "fail"},
        {"3000000000", "fail", "fail", "fail"},
        {"-1", "-1", "fail", "fail"},
        {"0", "0", "0", "false"},
        {"1", "1", "1", "true"},
        {"2", "2", "2", "fail"},
        {"'12'", "12", "12", "fail"}, // a string that converts
        {"'abc'", "fail", "fail", "fail"},
        {"true", "fail", "fail", "true"},
        {"false", "fail", "fail", "false"},
        {"0/0", "fail", "fail", "fail"},
        {"1/0", "fail", "fail", "fail"},
        {"{}", "fail", "fail", "fail"},
    };
    for (const IntegerCase& c : cases) {
        Run(std::string("v = ") + c.value);
        EXPECT_EQ(LongResult(ostrel), c.asLong) << c.value;
        EXPECT_EQ(ULongResult(ostrel), c.asULong) << c.value;
        EXPECT_EQ(BoolResult(ostrel), c.asBool) << c.value;
        // The int reader has no column of its own. Both variables start at 5, so after a failure
        // they still agree if neither was written.
        int asInt = 5;
        long asLong = 5;
        EXPECT_EQ(OstrelGetInt(ostrel, "v", asInt), OstrelGetLong(ostrel, "v", asLong)) << c.value;
        EXPECT_EQ(static_cast<long>(asInt), asLong) << c.value;
    }
    // A reader that left its looked-up value on the stack would raise this count.
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(ValuesTest, NumberAndBooleanLookups) {
    Run("n = 1  s = '12.5'  word = 'abc'  b = true");
    double number = -1;
    EXPECT_TRUE(ostrel.GetNumber("s", number));
    EXPECT_EQ(number, 12.5);
    number = -1;
    EXPECT_FALSE(ostrel.GetNumber("word", number));
    EXPECT_FALSE(ostrel.GetNumber("missing", number));
    // Both failed lookups, one on text that is no number and one on a missing name, must leave the
    // variable alone.
    EXPECT_EQ(number, -1);

    bool flag = false;
    // The member function wants a real Boolean and rejects the number 1, which the free
    // OstrelGetBool accepts.
    EXPECT_FALSE(ostrel.GetBoolean("n", flag));
    EXPECT_TRUE(ostrel.GetBoolean("b", flag));
    EXPECT_TRUE(flag);

    float single = 0;
    Run("f = 0.1");
    EXPECT_TRUE(OstrelGetFloat(ostrel, "f", single));
    // The script holds 0.1 in double precision. The float reader rounds it to the nearest float,
    // which is 0.1f, while the double reader must return it unchanged.
    EXPECT_EQ(single, 0.1f);
    double twice = 0;
    EXPECT_TRUE(OstrelGetDouble(ostrel, "f", twice));
    EXPECT_EQ(twice, 0.1);
}

TEST_F(ValuesTest, TextLookupsCopyWithTheTerminatorOnlyWhenItFits) {
    Run("s = 'hello'  n = 12  t = {}");
    char buffer[8] = "xxxxxxx";
    // 'hello' takes 5 characters and a terminator. Size 5 is one short and must leave the buffer
    // as it was, without a cut-off copy; size 6 is just enough.
    EXPECT_FALSE(ostrel.GetString("s", buffer, 5));
    EXPECT_STREQ(buffer, "xxxxxxx");
    EXPECT_TRUE(ostrel.GetString("s", buffer, 6));
    EXPECT_STREQ(buffer, "hello");
    EXPECT_TRUE(OstrelGetString(ostrel, "n", buffer, 8));
    EXPECT_STREQ(buffer, "12");

    std::string text = "untouched";
    EXPECT_FALSE(ostrel.GetString("t", text));
    EXPECT_EQ(text, "untouched");
    Run("z = 'a\\0b'");
    EXPECT_TRUE(OstrelGetString(ostrel, "z", text));
    // The expected text is built with its length, 3, because a plain literal would end at the zero
    // byte. The std::string reader must keep what follows that byte.
    EXPECT_EQ(text, std::string("a\0b", 3));
}

TEST_F(ValuesTest, WritesReplaceOtherTypesButNeverFunctionsUserdataOrBoundVariables) {
    Run("f = print  s = 'text'");
    lua_pushstring(L(), "u");
    // The scripts here have no means of making userdata, so it comes from the C interface.
    // lua_settable then pops the key and the value and leaves the globals on top.
    lua_newuserdata(L(), 4);
    lua_settable(L(), LUA_GLOBALSINDEX);
    ostrel.BindConstant("bound", kConstant);

    for (const char* name : {"f", "u", "bound"}) {
        // The setters report nothing, so an unchanged type is the sign that the three writes were
        // ignored.
        const Ostrel::LuaType before = ostrel.GetType(name);
        ostrel.SetNumber(name, 5);
        ostrel.SetString(name, "x");
        ostrel.SetBoolean(name, true);
        EXPECT_EQ(ostrel.GetType(name), before) << name;
    }
    double number = 0;
    EXPECT_TRUE(ostrel.GetNumber("bound", number)); // read through its getter
    EXPECT_EQ(number, 42);

    // A plain value gives way to any other plain type: s goes from text to number, to Boolean and
    // back to text.
    ostrel.SetNumber("s", 5);
    EXPECT_EQ(ostrel.GetType("s"), Ostrel::LUATYPE_NUMBER);
    ostrel.SetBoolean("s", false);
    EXPECT_EQ(Eval("s"), "false");
    OstrelSetString(ostrel, "s", std::string("back"));
    EXPECT_EQ(Eval("s"), "back");
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(ValuesTest, EmptyNamesAndEmptyStrings) {
    ostrel.SetString("e", "");
    EXPECT_EQ(ostrel.GetType("e"), Ostrel::LUATYPE_STRING);
    EXPECT_EQ(Eval("e == ''"), "true");

    ostrel.SetString("", "ignored");
    ostrel.SetString(nullptr, "ignored");
    ostrel.SetString("n", nullptr);
    // Under an empty name a write would land on the number key 0, as the SetNumber call below
    // does, so nil shows that SetString dropped it.
    EXPECT_EQ(Eval("_G[0]"), "nil");
    EXPECT_EQ(ostrel.GetType("n"), Ostrel::LUATYPE_NIL);

    ostrel.SetNumber("", 9); // the empty name is the number key 0
    EXPECT_EQ(Eval("_G[0]"), "9");
}

TEST_F(ValuesTest, HostIntegersKeepTheThirtyTwoBitValueRules) {
    OstrelSetInt(ostrel, "i", -7);
    // 5000000000 - 4294967296 = 705032704, which is the value checked below.
    OstrelSetLong(ostrel, "l", 5000000000L); // wraps to its low 32 bits
    OstrelSetULong(ostrel, "u", 4294967295UL);
    // One full turn of 2^32 falls away and 5 remains, while 4294967295 just fits and stays
    // positive.
    OstrelSetULong(ostrel, "w", 4294967296UL + 5);
    OstrelSetBool(ostrel, "b", true);
    OstrelSetFloat(ostrel, "f", 0.5f);
    OstrelSetDouble(ostrel, "d", 0.25);
    EXPECT_EQ(Eval("i"), "-7");
    EXPECT_EQ(Eval("l"), "705032704");
    EXPECT_EQ(Eval("u"), "4294967295");
    EXPECT_EQ(Eval("w"), "5");
    EXPECT_EQ(Eval("b"), "true");
    // 0.5 and 0.25 are exact in binary, so the sum prints without rounding noise.
    EXPECT_EQ(Eval("f + d"), "0.75");
}

TEST_F(ValuesTest, BigNumberSafeIntegersAreDecimalText) {
    // The value is written as a signed 32-bit number, so 4294967295 becomes the text -1. Reading
    // takes it modulo 2^32 and gets 4294967295 again.
    OstrelSetULongBigNumberSafe(ostrel, "u", 4294967295UL);
    EXPECT_EQ(Eval("u"), "-1");
    unsigned long unsignedValue = 0;
    EXPECT_TRUE(OstrelGetULongBigNumberSafe(ostrel, "u", unsignedValue));
    EXPECT_EQ(unsignedValue, 4294967295UL);

    OstrelSetLongBigNumberSafe(ostrel, "l", -5L);
    OstrelSetIntBigNumberSafe(ostrel, "i", INT_MIN);
    EXPECT_EQ(Eval("l"), "-5");
    EXPECT_EQ(Eval("i"), "-2147483648");

    Run("big = 3000000000");
    // 3000000000 lies above 2^31 - 1, where the ordinary reader stops; the decimal-text reader
    // covers the full unsigned range.
    EXPECT_FALSE(OstrelGetULong(ostrel, "big", unsignedValue));
    EXPECT_TRUE(OstrelGetULongBigNumberSafe(ostrel, "big", unsignedValue));
    EXPECT_EQ(unsignedValue, 3000000000UL);

    // Read the way atoi reads, modulo 2^32.
    struct {
        const char* text;
        long value;
    } const texts[] = {{"  -12abc", -12}, {"+7", 7}, {"abc", 0}, {"", 0}, {"4294967297", 1}, {"\t\n 3", 3}};
    // Leading white space and a sign are accepted, and reading stops at the first character that
    // is no digit, so "  -12abc" gives -12. Text without digits succeeds with 0. 4294967297 is
    // 2^32 + 1 and gives 1.
    for (const auto& t : texts) {
        ostrel.SetString("t", t.text);
        long value = 99;
        EXPECT_TRUE(OstrelGetLongBigNumberSafe(ostrel, "t", value)) << t.text;
        EXPECT_EQ(value, t.value) << t.text;
        int intValue = 99;
        EXPECT_TRUE(OstrelGetIntBigNumberSafe(ostrel, "t", intValue));
        EXPECT_EQ(intValue, t.value) << t.text;
    }
    Run("t = {}");
    long untouched = 99;
    // A table has no text to read, so unlike "abc" it is a failure and the variable keeps its
    // value.
    EXPECT_FALSE(OstrelGetLongBigNumberSafe(ostrel, "t", untouched));
    EXPECT_EQ(untouched, 99);
}

TEST_F(ValuesTest, WideTextIsStoredAsUtf8AndReadBack) {
    // The characters cover UTF-8 sequences of one, two, three and four bytes.
    const std::wstring text = L"Gr\u00fc\u00dfe \u20ac \U0001D11E";
    OstrelSetWString(ostrel, "w", text);
    std::string bytes;
    ASSERT_TRUE(ostrel.GetString("w", bytes));
    // The literal is split because an e directly after \x9f would be read as another hex digit of
    // the escape.
    EXPECT_EQ(bytes, "Gr\xc3\xbc\xc3\x9f"
                     "e \xe2\x82\xac \xf0\x9d\x84\x9e");

    std::wstring back;
    EXPECT_TRUE(OstrelGetWString(ostrel, "w", back));
    EXPECT_EQ(back, text);

    // The buffer must hold every unit and the terminator.
    const unsigned units = static_cast<unsigned>(text.size()) + 1;
    std::wstring buffer(units, L'x');
    // One unit short, the read fails and sets the first unit to zero, so the buffer reads as empty
    // text and not as a partial copy.
    EXPECT_FALSE(OstrelGetWString(ostrel, "w", &buffer[0], units - 1));
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_TRUE(OstrelGetWString(ostrel, "w", &buffer[0], units));
    EXPECT_EQ(std::wstring(buffer.c_str()), text);
}

TEST_F(ValuesTest, WideTextFailures) {
    // The Lua escape \255 is the byte 0xFF, which cannot occur in valid UTF-8.
    Run("s = 'ab'  bad = 'a\\255b'  t = {}");
    wchar_t one[1] = {L'x'};
    // Two bytes are below the limit of 4 * 1, so this text gets as far as conversion and fails
    // there for want of room.
    EXPECT_FALSE(OstrelGetWString(ostrel, "s", one, 1));
    wchar_t buffer[8] = L"xxxxxxx";
    EXPECT_FALSE(OstrelGetWString(ostrel, "t", buffer, 8));
    EXPECT_EQ(buffer[0], L'x'); // untouched: no text
    EXPECT_FALSE(OstrelGetWString(ostrel, "bad", buffer, 8));
    EXPECT_EQ(buffer[0], L'\0'); // invalid UTF-8

    // A text of 4 * size bytes or more fails before any conversion.
    Run("four = 'abcd'");
    wchar_t wide[2] = {L'x', L'x'};
    // Four bytes reach 4 * 1, so the call fails at the length check and the buffer keeps its x.
    EXPECT_FALSE(OstrelGetWString(ostrel, "four", wide, 1));
    EXPECT_EQ(wide[0], L'x');

    // The std::wstring reader converts into 4096 units at most.
    std::wstring out = L"old";
    // 4096 letters and a terminator need 4097 units, one too many; 4095 letters fill the 4096
    // exactly. On failure the std::wstring keeps its old content, whereas a plain buffer is
    // emptied when conversion fails.
    ostrel.SetString("long", std::string(4096, 'a').c_str());
    EXPECT_FALSE(OstrelGetWString(ostrel, "long", out));
    EXPECT_EQ(out, L"old");
    ostrel.SetString("long", std::string(4095, 'a').c_str());
    EXPECT_TRUE(OstrelGetWString(ostrel, "long", out));
    EXPECT_EQ(out.size(), 4095u);

    // Text that does not convert stores the empty string; null stores nothing.
    const wchar_t invalid[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    // 0xD800 is half of a surrogate pair and has no UTF-8 form. The valid letters around it are
    // dropped as well.
    OstrelSetWString(ostrel, "w", invalid);
    EXPECT_EQ(Eval("w == ''"), "true");
    // Nothing is stored, so w still holds the empty string from the call before.
    OstrelSetWString(ostrel, "w", static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(Eval("w == ''"), "true");
    // Long text goes through the heap buffer.
    OstrelSetWString(ostrel, "w", std::wstring(300, L'\u00e9'));
    std::string bytes;
    ASSERT_TRUE(ostrel.GetString("w", bytes));
    // U+00E9 takes two bytes in UTF-8, so 300 of them make 600.
    EXPECT_EQ(bytes.size(), 600u);
}

int FailingGetter(lua_State* L) {
    lua_pushstring(L, "getter failed");
    // lua_error raises the value on top of the stack and does not return here; the return
    // statement only satisfies the signature.
    return lua_error(L);
}

// A native function that reads a bound variable through the host interface, with the
// globals as its current table.
int ReadThroughHost(lua_State* L) {
    // A native function starts with its arguments alone on its stack, and here it gets none.
    // Without this push there would be no table on top, which is fatal for an accessor.
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    double value = 0;
    // The getter raises its error inside this call, so control leaves through GetNumber for the
    // script's pcall and the return below is not reached.
    Ostrel::GetOstrel(L)->GetNumber("failing", value);
    return 0;
}

TEST_F(ValuesTest, AScriptErrorPassingThroughAnAccessorReachesItsProtectedCall) {
    const Ostrel::LuaFunc failing = {FailingGetter, 0, nullptr};
    const Ostrel::LuaFunc reader = {ReadThroughHost, 0, nullptr};
    ostrel.BindConstant("failing", failing);
    ostrel.RegisterCFunc("reader", reader);
    Run("ok, message = pcall(reader)");
    // If the accessor swallowed the error and merely reported failure, reader would return
    // normally and ok would be true.
    EXPECT_EQ(Eval("ok"), "false");
    EXPECT_EQ(Eval("message"), "getter failed");
    EXPECT_EQ(lua_gettop(L()), 1);
}

using ValuesDeathTest = OstrelFixture;

TEST_F(ValuesDeathTest, EveryAccessNeedsATableOnTop) {
    // The number hides the globals underneath. It stays in place for the three checks, since each
    // fatal call happens in a child process, and the message must quote the name that was asked
    // for.
    lua_pushnumber(L(), 1);
    double number;
    EXPECT_DEATH(ostrel.GetNumber("x", number), "LUA -- ostrel 'x'");
    EXPECT_DEATH(ostrel.SetString("y", "v"), "LUA -- ostrel 'y'");
    EXPECT_DEATH(ostrel.GetType("z"), "LUA -- ostrel 'z'");
}

} // namespace
