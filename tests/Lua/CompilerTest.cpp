/*
** CompilerTest.cpp: what the script cases cannot show about the compiler:
** limits that must end in errors instead of crashes, compilation under
** memory exhaustion, and precompiled chunks (round trip, and rejection of
** truncated, corrupted and forged input).
*/
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Lua/LuaCall.h"
#include "Lua/LuaObject.h"
#include "Lua/LuaOpcodes.h"
#include "Lua/LuaState.h"
#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"
#include "RuntimeCountingHooks.h"

using namespace RuntimeTest;

namespace {

// The room is reserved up front because the limit cases ask for 100000 copies and more. A count of
// 0 gives an empty string; a negative one must not be passed, as the cast would turn it into a
// huge size.
std::string Repeat(const std::string& piece, int count) {
    std::string out;
    out.reserve(piece.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

/* compile only; "" on success, else the message */
std::string CompileError(lua_State* L, const std::string& source) {
    int top = lua_gettop(L);
    int status = luaL_loadbuffer(L, source.data(), source.size(), "=test");
    // The message is copied into a std::string before the stack is cut back, because the text
    // belongs to the Lua state and may be collected once its value is popped.
    std::string message = status == 0 ? "" : lua_tostring(L, -1);
    // EXPECT is used rather than ASSERT because this function returns a value, and a fatal
    // assertion can only return from a void function.
    EXPECT_TRUE(status == 0 || status == LUA_ERRSYNTAX) << message;
    lua_settop(L, top);
    return message;
}

class CompilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        L = lua_open();
        ASSERT_NE(L, nullptr);
        luaopen_base(L);
        luaopen_string(L);
        luaopen_table(L);
        lua_settop(L, 0);
    }
    void TearDown() override { lua_close(L); }

    lua_State* L = nullptr;
};

// One source text that must fail to compile. The text is held as a function, so the large strings
// are built one at a time when their case runs and are freed after it.
struct LimitCase {
    const char* name;
    std::function<std::string()> source;
    const char* expected; /* part of the message */
};

TEST_F(CompilerTest, LimitsEndInErrorsAndTheStateStaysUsable) {
    const int deep = 100000;
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i)
        names.push_back("v" + std::to_string(i));
    // The lambdas capture by reference, so `deep' and `names' must outlive this list. Cases with a
    // numbered limit go one past it: 201 locals, 101 parameters, 33 upvalues. The nesting cases go
    // to 100000 levels, which would exhaust the native stack if the parser recursed without a
    // check.
    const std::vector<LimitCase> cases = {
        {"parentheses", [&] { return "x = " + Repeat("(", deep) + "1" + Repeat(")", deep); },
         "too many syntax levels"},
        {"constructors", [&] { return "x = " + Repeat("{", deep) + Repeat("}", deep); },
         "too many syntax levels"},
        {"blocks", [&] { return Repeat("do ", deep) + Repeat("end ", deep); }, "too many syntax levels"},
        {"ifs", [&] { return Repeat("if x then ", deep) + Repeat("end ", deep); }, "too many syntax levels"},
        {"functions",
         [&] { return "return " + Repeat("function() return ", deep) + "1" + Repeat(" end", deep); },
         "too many syntax levels"},
        {"unary minus", [&] { return "x = " + Repeat("- ", deep) + "1"; }, "too many syntax levels"},
        {"not", [&] { return "x = " + Repeat("not ", deep) + "1"; }, "too many syntax levels"},
        {"power chain", [&] { return "x = " + Repeat("2 ^ ", deep) + "2"; }, "too many syntax levels"},
        {"concat chain", [&] { return "x = " + Repeat("a .. ", deep) + "a"; }, "too many syntax levels"},
        {"assignment targets", [&] { return "local a; " + Repeat("a, ", 1 << 18) + "a = nil"; },
         "function or expression too complex"},
        {"locals", [&] { return Repeat("local a; ", 201); }, "too many local variables (limit=200)"},
        {"locals in one statement", [&] { return "local a" + Repeat(", a", 200); },
         "too many local variables (limit=200)"},
        {"parameters", [&] { return "function f(p" + Repeat(", p", 100) + ") end"; },
         "too many parameters (limit=100)"},
        {"upvalues",
         [&] {
             std::string s;
             // The locals v0 to v32 make 33 variables, and the inner function names each of them
             // once, which is one upvalue above the limit of 32.
             for (int i = 0; i < 33; ++i)
                 s += "local " + names[i] + " = " + std::to_string(i) + "\n";
             s += "return function() return " + names[0];
             for (int i = 1; i < 33; ++i)
                 s += " + " + names[i];
             return s + " end";
         },
         "too many upvalues (limit=32)"},
        {"registers", [&] { return "f(1" + Repeat(", 1", 300) + ")"; }, "function or expression too complex"},
    };
    for (const LimitCase& c : cases) {
        std::string message = CompileError(L, c.source());
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
        // The same state serves the whole list, so running a small chunk after each failure shows
        // that the abandoned compilation left nothing behind that disturbs the next one.
        EXPECT_EQ(EvalLua(L, "local t = {1, 2} return t[1] + t[2]"), "3") << c.name;
    }
}

/* how many instructions of the function on top of the stack have opcode op */
int CountOpcode(lua_State* L, OpCode op) {
    // The cast is unchecked: the value on top must be a Lua function, not a C function. It must
    // also be counted before lua_pcall, which removes it from the stack.
    const Proto* p = static_cast<ScriptClosure*>(ClosureValue(L->top - 1))->p;
    int count = 0;
    // Operand words are counted like instructions, since the opcode is read from each word of the
    // code; that is how OP_EXTRAARG can be counted.
    for (int pc = 0; pc < p->sizeCode; ++pc)
        count += GetOpCode(p->code[pc]) == op;
    return count;
}

/*
** Past what Bx can name, constants and list items take the long forms;
** up to it, the code is the ordinary one. A list of distinct numbers
** 1..items has constants 0..items-1, and its last SETLIST names item
** `items' less one.
*/
TEST_F(CompilerTest, LongFormsOnlyWhereBxCannotNameTheOperand) {
    struct Case {
        int items;
        int longLoads;
        int longLists;
    };
    // With MaxBx + 1 items the last constant is number MaxBx, which still fits. With MaxBx + 2 one
    // constant and one list store fall outside. With MaxBx + 40 the constants MaxBx + 1 to MaxBx +
    // 39 do, which makes 39 long loads.
    const Case cases[] = {
        {OpLayout::MaxBx + 1, 0, 0},
        {OpLayout::MaxBx + 2, 1, 1},
        {OpLayout::MaxBx + 40, 39, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.items);
        std::string source = "return {";
        for (int i = 1; i <= c.items; ++i)
            source += std::to_string(i) + ",";
        source += "}";
        ASSERT_EQ(luaL_loadbuffer(L, source.data(), source.size(), "=list"), 0) << lua_tostring(L, -1);
        EXPECT_EQ(CountOpcode(L, OP_LOADKX), c.longLoads);
        // A long load and a long list store each carry one operand word, so the third case expects
        // 39 + 2 = 41 of them.
        EXPECT_EQ(CountOpcode(L, OP_EXTRAARG), c.longLoads + c.longLists);
        EXPECT_EQ(CountOpcode(L, OP_SETLISTX), c.longLists);
        // Short and long loads together must equal the number of items: no constant is loaded
        // twice or left out at the border between the two forms.
        EXPECT_EQ(CountOpcode(L, OP_LOADK) + c.longLoads, c.items);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
        EXPECT_EQ(luaL_getn(L, -1), c.items);
        // The items probed are the first, the one whose constant is the last that Bx can name, and
        // the final one, so a wrong index on either side of the border shows up in the values.
        for (int i : {1, OpLayout::MaxBx + 1, c.items}) {
            lua_rawgeti(L, -1, i);
            EXPECT_EQ(lua_tonumber(L, -1), i);
            lua_pop(L, 1);
        }
        lua_settop(L, 0);
    }
}

/* a reader that hands out its text a few bytes at a time */
struct PieceReader {
    // Not owned: the string must stay alive and unchanged during the load, because the blocks
    // handed out point straight into it.
    const std::string* text;
    // Offset of the next byte to hand out; it never passes the end of the text, so the subtraction
    // in ReadPiece cannot wrap.
    std::size_t at;
    // Largest block size. It must be above 0, as an empty block means the end of the source.
    std::size_t piece;
};
// Follows the reader protocol of lua_load: a null block with size 0 ends the source. Ten bytes in
// pieces of 3 come out as 3, 3, 3 and 1, and the fifth call returns null.
const char* ReadPiece(lua_State*, void* data, size_t* size) {
    PieceReader* r = static_cast<PieceReader*>(data);
    std::size_t left = r->text->size() - r->at;
    *size = left < r->piece ? left : r->piece;
    const char* block = r->text->data() + r->at;
    r->at += *size;
    return *size == 0 ? nullptr : block;
}

/*
** The scanner reads names and strings straight from the reader's block
** when they lie wholly in it, byte by byte otherwise: a source handed out
** in pieces of every size gives the same results and the same messages.
*/
TEST_F(CompilerTest, SourceReadInPiecesCompilesAsAWhole) {
    // The tokens are chosen to be cut by small pieces: a name of 24 characters, escapes, a long
    // string over two lines, and several number formats. The sum prints as 1e+20 because the other
    // terms are too small to show beside 100000000000000000000.
    const std::string program =
        "local longer_name_than_a_piece = 'a string' .. \"with \\\"escapes\\\"\\n\" .. [[long\nstring]]\n"
        "local t = { field = 1, ['key'] = \"value\", other_field = 'x' }\n"
        "local n = 12 + 0.5 + 3. + 25\t\t\t* 2 + 100000000000000000000 - 1000\n"
        "return longer_name_than_a_piece .. t.field .. t.key .. t.other_field .. n\n";
    const std::vector<std::string> broken = {"x = 'unfinished\ny = 1", "local a = \"one\" \"two\"",
                                             "return name_at_the_end +", "x = 'fine' = 2", "x = 3..4",
                                             "x = 12e3"};
    // A piece of 1 splits every longer token, 64 leaves some whole and cuts others, and 100000
    // hands out each text in one block.
    for (std::size_t piece : {1u, 2u, 3u, 7u, 64u, 100000u}) {
        std::string results;
        for (const std::string* text :
             {&program, &broken[0], &broken[1], &broken[2], &broken[3], &broken[4], &broken[5]}) {
            // A new reader for each text, since `at' moves forward and is not reset.
            PieceReader reader{text, 0, piece};
            int status = lua_load(L, ReadPiece, &reader, "=pieces");
            if (status == 0) status = lua_pcall(L, 0, 1, 0);
            // Each text adds "status:value|", so one comparison covers the seven texts in order.
            // Status 0 is the program's result, and 3 is a syntax error with its message.
            results += std::to_string(status) + ":" + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?") + "|";
            lua_settop(L, 0);
        }
        EXPECT_EQ(results,
                  "0:a stringwith \"escapes\"\nlong\nstring1valuex1e+20|"
                  "3:pieces:1: unfinished string near `'unfinished'|"
                  "3:pieces:1: unexpected symbol near `\"two\"'|"
                  "3:pieces:1: unexpected symbol near `<eof>'|"
                  "3:pieces:1: unexpected symbol near `='|"
                  "3:pieces:1: ambiguous syntax (decimal point x string concatenation) near `3..'|"
                  "3:pieces:1: malformed number near `12e3'|")
            << "pieces of " << piece;
    }
}

TEST_F(CompilerTest, NestingBelowTheLimitCompiles) {
    EXPECT_EQ(EvalLua(L, ("return " + Repeat("(", 150) + "7" + Repeat(")", 150)).c_str()), "7");
    EXPECT_EQ(EvalLua(L, ("local t = " + Repeat("{", 150) + Repeat("}", 150) + " return type(t)").c_str()),
              "table");
    /* 200 locals and 32 upvalues are allowed */
    EXPECT_EQ(CompileError(L, Repeat("local a; ", 200)), "");
    std::string upvalues;
    for (int i = 0; i < 32; ++i)
        upvalues += "local u" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    upvalues += "return (function() return u0";
    for (int i = 1; i < 32; ++i)
        upvalues += " + u" + std::to_string(i);
    // The sum 0 + 1 + ... + 31 is 496, so a wrong result would also reveal an upvalue bound to the
    // wrong local.
    EXPECT_EQ(EvalLua(L, (upvalues + " end)()").c_str()), "496");
}

/* a chunk that exercises every kind of constant, nesting, upvalues and debug information */
const char* const kRoundTripSource =
    "local t = {n = nil, yes = true, no = false, pi = 3.25, s = 'text\\0zero'}\n"
    "local function fact(n) if n <= 1 then return 1 end return n * fact(n - 1) end\n"
    "local function va(...) return arg.n end\n"
    "local acc = {}\n"
    "for i = 1, 3 do acc[i] = function() return i * 2 end end\n"
    "for k, v in {10, 20} do acc[k + 3] = v end\n"
    "return tostring(t.yes) .. tostring(t.no) .. t.pi .. string.len(t.s) .. fact(6) .. va(1, nil, 3)"
    " .. acc[1]() .. acc[4] .. acc[5] .. tostring(t.n)\n";

int StringWriter(lua_State*, const void* p, size_t size, void* data) {
    // Appending with an explicit size keeps zero bytes, which a binary chunk contains.
    static_cast<std::string*>(data)->append(static_cast<const char*>(p), size);
    return 0;
}

// Dumps the function on top of the stack and leaves it there; callers rely on this to call the
// function or pop it afterwards.
std::string Dump(lua_State* L) {
    std::string out;
    EXPECT_EQ(lua_dump(L, StringWriter, &out), 1);
    return out;
}

/* load a precompiled chunk; returns the status, the function or message left on the stack */
int LoadBinary(lua_State* L, const std::string& chunk) {
    return luaL_loadbuffer(L, chunk.data(), chunk.size(), "=binary");
}

// Calls the function on top without arguments and turns the outcome into text. A run-time error
// comes back as "error: " and its message, so a test can compare it like a result.
std::string CallToString(lua_State* L) {
    if (lua_pcall(L, 0, 1, 0) != 0)
        return std::string("error: ") + lua_tostring(L, -1);
    std::string result = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
    lua_pop(L, 1);
    return result;
}

// Gives each test the binary form of one compiled program and the result that program must
// produce, both made afresh in the test's own state.
class PrecompiledTest : public CompilerTest {
protected:
    void SetUp() override {
        CompilerTest::SetUp();
        // strlen is enough here: the \0 in the program is a Lua escape of two characters, not a
        // zero byte in the source.
        ASSERT_EQ(luaL_loadbuffer(L, kRoundTripSource, std::strlen(kRoundTripSource), "=roundtrip"), 0);
        // The dump has to come before the call, because the call consumes the function.
        chunk = Dump(L);
        expected = CallToString(L);
        // The pieces are true, false, 3.25, 9 (length of the string with its zero), 720, 3, 6, 10,
        // 20 and nil. The 6 comes from acc[1]: the closures share one loop variable, which ends at
        // 3.
        ASSERT_EQ(expected, "truefalse3.259720361020nil");
    }
    std::string chunk;
    std::string expected;
};

TEST_F(PrecompiledTest, RoundTripKeepsBehaviourAndBytes) {
    ASSERT_EQ(chunk.compare(0, std::strlen(kBinarySignature), kBinarySignature), 0);
    ASSERT_EQ(LoadBinary(L, chunk), 0) << lua_tostring(L, -1);
    // The copy is dumped and popped, which leaves the original for the call below.
    lua_pushvalue(L, -1);
    EXPECT_EQ(Dump(L), chunk); /* the reader rebuilt exactly what was written */
    lua_pop(L, 1);
    EXPECT_EQ(CallToString(L), expected);
    /* debug information survives: a run-time error names the line and the local */
    const char* failing = "local a = 1\nlocal b\nreturn a + b";
    ASSERT_EQ(luaL_loadbuffer(L, failing, std::strlen(failing), "=lines"), 0);
    std::string dumped = Dump(L);
    lua_pop(L, 1);
    ASSERT_EQ(LoadBinary(L, dumped), 0);
    // The chunk name `lines' must come from the dumped bytes, since LoadBinary passes the name
    // `binary'.
    EXPECT_EQ(CallToString(L), "error: lines:3: attempt to perform arithmetic on local `b' (a nil value)");
}

TEST_F(PrecompiledTest, EveryTruncationIsRejected) {
    // Starts at 1 because an empty input is a valid empty source text, not a cut chunk.
    for (std::size_t length = 1; length < chunk.size(); ++length) {
        int status = LoadBinary(L, chunk.substr(0, length));
        ASSERT_EQ(status, LUA_ERRSYNTAX) << "length " << length;
        // Only the start of the message is compared, as the reason depends on where the cut falls.
        EXPECT_NE(std::strstr(lua_tostring(L, -1), "binary: bad binary format ("), nullptr)
            << lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    EXPECT_EQ(LoadBinary(L, chunk + "x"), LUA_ERRSYNTAX);
    EXPECT_STREQ(lua_tostring(L, -1), "binary: bad binary format (trailing bytes after the chunk)");
    lua_pop(L, 1);
}

TEST_F(PrecompiledTest, HeaderMismatchesAreNamed) {
    const std::size_t afterSignature = std::strlen(kBinarySignature);
    struct Case {
        std::size_t offset;
        const char* reason;
    };
    // The offsets follow the header's layout: signature, version, four size bytes, an int that
    // shows the byte order, then a sample number. One byte is changed per case, so the fields
    // before it still match and the reader gets as far as the one named.
    const Case cases[] = {
        {1, "not a precompiled chunk"},
        {afterSignature, "version mismatch"},
        {afterSignature + 1, "size of int mismatch"},
        {afterSignature + 2, "size of size_t mismatch"},
        {afterSignature + 3, "size of Instruction mismatch"},
        {afterSignature + 4, "size of number mismatch"},
        {afterSignature + 5, "byte order mismatch"},
        {afterSignature + 5 + sizeof(int), "number format mismatch"},
    };
    for (const Case& c : cases) {
        std::string bad = chunk;
        // XOR with a nonzero value changes the byte whatever it was, so the case works with any
        // version or type size.
        bad[c.offset] = static_cast<char>(bad[c.offset] ^ 0x5A);
        ASSERT_EQ(LoadBinary(L, bad), LUA_ERRSYNTAX) << c.reason;
        EXPECT_EQ(std::string(lua_tostring(L, -1)),
                  std::string("binary: bad binary format (") + c.reason + ")");
        lua_pop(L, 1);
    }
}

TEST_F(PrecompiledTest, CorruptedBytesNeverCrashTheReader) {
    /* every byte replaced by several values: the reader accepts or rejects, it never misbehaves */
    const unsigned char replacements[] = {0x00, 0xFF, 0x7F, 0x80, 0x01};
    int rejected = 0;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        for (unsigned char r : replacements) {
            // Writing the same value would leave the chunk intact and test nothing.
            if (static_cast<unsigned char>(chunk[i]) == r)
                continue;
            std::string bad = chunk;
            bad[i] = static_cast<char>(r);
            int status = LoadBinary(L, bad);
            // Either status is fine, since some changes still give a well-formed chunk. An
            // accepted function is popped without being called: this covers the reader, not the
            // execution of altered code.
            ASSERT_TRUE(status == 0 || status == LUA_ERRSYNTAX) << "byte " << i;
            if (status != 0)
                ++rejected;
            lua_pop(L, 1);
        }
    }
    // Guards against a reader that accepts whatever it is given, which would pass the loop above.
    EXPECT_GT(rejected, 0);
}

TEST_F(PrecompiledTest, ForgedCountsCostNoMoreThanTheInput) {
    /* the code count of the main function follows source, lineDefined and four bytes */
    const std::size_t header = std::strlen(kBinarySignature) + 5 + sizeof(int) + sizeof(lua_Number);
    std::size_t sourceLength;
    // Copied with memcpy because the field may lie at an unaligned address.
    std::memcpy(&sourceLength, chunk.data() + header, sizeof sourceLength);
    // With an 8-byte size_t and a 4-byte int, a source length of 11 would put the count 8 + 11 + 4
    // + 4 = 27 bytes after the header.
    const std::size_t codeCount = header + sizeof(std::size_t) + sourceLength + sizeof(int) + 4;
    std::string forged = chunk.substr(0, codeCount);
    // A positive count of 1073741823 instructions, followed by just 64 bytes. It passes as a size,
    // so the load has to fail for lack of input, and without first reserving gigabytes.
    const int huge = 0x3FFFFFFF;
    forged.append(reinterpret_cast<const char*>(&huge), sizeof huge);
    forged.append(64, '\0');
    int before = lua_getgccount(L);
    ASSERT_EQ(LoadBinary(L, forged), LUA_ERRSYNTAX);
    EXPECT_STREQ(lua_tostring(L, -1), "binary: bad binary format (truncated chunk)");
    lua_pop(L, 1);
    EXPECT_LT(lua_getgccount(L) - before, 64); /* kilobytes */
    /* a string length far beyond the input, and a negative count */
    std::string longString = chunk.substr(0, header);
    // Claims 2^40 bytes, which needs a size_t of more than 40 bits. Nothing follows the length, so
    // the rejection rests on the length itself.
    const std::size_t hugeLength = static_cast<std::size_t>(1) << 40;
    longString.append(reinterpret_cast<const char*>(&hugeLength), sizeof hugeLength);
    ASSERT_EQ(LoadBinary(L, longString), LUA_ERRSYNTAX);
    EXPECT_STREQ(lua_tostring(L, -1), "binary: bad binary format (string too long)");
    lua_pop(L, 1);
    std::string negative = chunk.substr(0, codeCount);
    const int minusOne = -1;
    negative.append(reinterpret_cast<const char*>(&minusOne), sizeof minusOne);
    ASSERT_EQ(LoadBinary(L, negative), LUA_ERRSYNTAX);
    // The message differs from that of a truncated chunk although the input ends here, so the sign
    // is checked before any code is read.
    EXPECT_STREQ(lua_tostring(L, -1), "binary: bad binary format (bad code size)");
    lua_pop(L, 1);
}

/* compiling under every memory budget fails cleanly with LUA_ERRMEM and leaks nothing */
TEST(CompilerMemoryTest, OutOfMemoryWhileCompilingLeavesNoTrace) {
    // The hooks go in before the first state is opened, so that its allocations and releases are
    // counted from the start.
    InstallCountingHooks();
    const std::size_t before = Counters().liveBytes;
    std::string source = "local a, b, c, d = 1, 2, 3, 4\na, b, c, d = d, c, b, a\n";
    source += "local list = {" + Repeat("'item', ", 70) + "}\n";
    source += kRoundTripSource;
    bool succeeded = false;
    int failures = 0;
    // The budget grows by 64 bytes a round until the compilation fits, which moves the point of
    // failure step by step through the scanner, the parser and the code they build.
    for (std::size_t budget = 0; !succeeded; budget += 64) {
        lua_State* L = lua_open();
        ASSERT_NE(L, nullptr);
        luaopen_base(L);
        lua_settop(L, 0);
        // The limit covers the load alone. Opening the state comes before it and is not meant to
        // fail.
        LimitGrowth(budget);
        int status = luaL_loadbuffer(L, source.data(), source.size(), "=memory");
        Unlimit();
        ASSERT_TRUE(status == 0 || status == LUA_ERRMEM)
            << "budget " << budget << ": " << lua_tostring(L, -1);
        succeeded = status == 0;
        if (status == LUA_ERRMEM) {
            EXPECT_STREQ(lua_tostring(L, -1), "not enough memory");
        }
        lua_close(L);
        // Closing the state must bring the live bytes back to the starting value, so memory held
        // by a half-finished compilation shows up here at the budget that caused it.
        ASSERT_EQ(Counters().liveBytes, before) << "budget " << budget;
        // Stops the sweep at 4 MiB, or 65536 rounds, if the compilation never succeeds.
        ASSERT_LT(budget, static_cast<std::size_t>(1) << 22);
        failures += status == LUA_ERRMEM;
    }
    // More than 10 failures means that budgets 0 to 640 were all too small, so the sweep did
    // interrupt the compiler at a range of points.
    EXPECT_GT(failures, 10);
}

} // namespace
