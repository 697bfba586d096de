/*
** Lua50ChunkTest.cpp: Lua 5.0's precompiled chunks. The chunks its luac
** wrote (tests/Lua/lua50-chunks: 64-bit, 32-bit and stripped, with their
** sources and what Lua 5.0 printed) load and print the same, also laid out
** for other machines and after a dump by this interpreter; truncated,
** damaged and forged chunks are refused with a message, never run.
**
** Chunk50 is this test's own model of a 5.0 chunk, written from the
** format's description: Parse reads one, Write writes it in any layout
** (byte order, widths of size_t, Instruction and numbers), so that
** fixtures can be laid out anew and forged functions built from lists of
** instructions.
*/
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"

#ifndef OSTREL_LUA50_CHUNKS
#error "OSTREL_LUA50_CHUNKS must name the folder of the Lua 5.0 chunks"
#endif

namespace {

/* ------------------------------------------------------------------ the model */

struct Layout {
    bool bigEndian = false;
    // Widths are in bytes. The defaults describe a little-endian 64-bit machine, and Layout stays
    // an aggregate, so {true, 4, 4, 8} fills the fields in this order.
    int sizeWidth = 8;
    int instructionWidth = 8;
    // A width of 4 selects a float; with any other value the numbers are written and read as
    // 8-byte doubles, while the header carries the value itself.
    int numberWidth = 8;
};

// The type decides which field counts: number for LUA_TNUMBER, text for LUA_TSTRING. Any other
// type is written as its bare type byte, which suits nil and also lets a boolean constant be
// forged.
struct Constant {
    int type; /* LUA_TNIL, LUA_TNUMBER or LUA_TSTRING (anything else is forged) */
    double number;
    std::string text;
};

// start and end count instructions of the owning function. In a function of one instruction the
// range 0 to 2 is refused as reaching past the code, and 1 to 0 as ending before it starts.
struct LocalVar {
    std::string name;
    int start;
    int end;
};

// The defaults make a function acceptable once it has valid code: the debug lists may stay empty,
// and maxStack 4 gives registers 0 to 3, so register 4 is the first one outside the frame.
struct Function {
    bool hasSource = true;
    std::string source = "=forged";
    int lineDefined = 0;
    int nups = 0, numParams = 0, isVararg = 0, maxStack = 4;
    std::vector<int> lines;
    std::vector<LocalVar> locals;
    std::vector<std::string> upvalueNames;
    std::vector<Constant> constants;
    std::vector<Function> functions;
    // Held in 64 bits whatever the layout, so that a word with bits above the 32nd can be forged.
    // At an instruction width of 4 those upper bits are dropped on writing.
    std::vector<std::uint64_t> code;
};

/* 5.0's encoding: opcode in bits 0..5, C 6..14, B 15..23, A 24..31, Bx = B:C */
// clang-format off
enum Op50 {
    // The position of a name is its opcode number, from MOVE at 0 to CLOSURE at 34, so the order
    // must not change. 35 is therefore the first unknown opcode.
    MOVE, LOADK, LOADBOOL, LOADNIL, GETUPVAL, GETGLOBAL, GETTABLE, SETGLOBAL, SETUPVAL, SETTABLE, NEWTABLE,
    SELF, ADD, SUB, MUL, DIV, POW, UNM, NOT, CONCAT, JMP, EQ, LT, LE, TEST, CALL, TAILCALL, RETURN, FORLOOP,
    TFORLOOP, TFORPREP, SETLIST, SETLISTO, CLOSE, CLOSURE
};
// clang-format on
std::uint64_t ABC(int op, int a, int b, int c) {
    // The operands are widened before shifting and are not masked: a value too large for its field
    // spills into the next one. ABC(RETURN, 0, 1, 0) gives 27 + (1 << 15) = 32795.
    return static_cast<std::uint64_t>(op) | static_cast<std::uint64_t>(c) << 6 |
           static_cast<std::uint64_t>(b) << 15 | static_cast<std::uint64_t>(a) << 24;
}
// bx takes the 18 bits that B and C share, so it starts at bit 6 like C and must stay below
// 262144.
std::uint64_t ABx(int op, int a, int bx) {
    return static_cast<std::uint64_t>(op) | static_cast<std::uint64_t>(bx) << 6 |
           static_cast<std::uint64_t>(a) << 24;
}
// Signed operands are stored with an excess of 131071, so -2 becomes 131069 and 0 becomes 131071.
// For jumps the distance counts from the following instruction: 1 skips one instruction, -1
// repeats the jump itself.
std::uint64_t AsBx(int op, int a, int sbx) {
    return ABx(op, a, sbx + 131071);
}
/* RK operand naming constant k */
int K(int k) {
    // Operands below 250 name registers. B and C have 9 bits, at most 511, so 261 is the highest
    // constant that can be named this way.
    return 250 + k;
}

// Every multi-byte value goes through Unsigned, which makes it the one place where byte order is
// applied. The other methods only choose the width and the order of the fields.
class ChunkWriter {
public:
    explicit ChunkWriter(const Layout& layout) : layout(layout) {}

    // Writes the header, then the main function with everything nested in it. Assigning to out
    // first discards the result of an earlier call, so one writer can serve several functions.
    std::string Write(const Function& main) {
        out = "\033Lua";
        out += static_cast<char>(0x50);
        out += static_cast<char>(layout.bigEndian ? 0 : 1);
        // The width of int is fixed at 4 because Int writes four bytes in every layout.
        out += static_cast<char>(4);
        out += static_cast<char>(layout.sizeWidth);
        out += static_cast<char>(layout.instructionWidth);
        // The widths in bits of the opcode, A, B and C fields. They add up to 32 and must agree
        // with the shifts in ABC.
        out += "\x06\x08\x09\x09";
        out += static_cast<char>(layout.numberWidth);
        // The test number has to be in the layout's own byte order and width, since a reader
        // compares it with its own value to detect a foreign number format.
        Number(31415926.535897932);
        FunctionBody(main);
        return out;
    }

private:
    // Emits the low width bytes of value and drops the rest. 0x0102 at width 4 becomes 00 00 01 02
    // in big-endian order (shifts 24, 16, 8, 0) and 02 01 00 00 in little-endian order.
    void Unsigned(std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) {
            int shift = layout.bigEndian ? 8 * (width - 1 - i) : 8 * i;
            out += static_cast<char>((value >> shift) & 0xFF);
        }
    }
    void Int(int value) { Unsigned(static_cast<std::uint32_t>(value), 4); }
    // The bits are copied into an integer so that numbers follow the layout's byte order like
    // everything else. Narrowing to float rounds, so tests with a width of 4 should use values
    // such as 1.5 that a float holds exactly.
    void Number(double value) {
        if (layout.numberWidth == 4) {
            float narrow = static_cast<float>(value);
            std::uint32_t bits;
            std::memcpy(&bits, &narrow, 4);
            Unsigned(bits, 4);
        } else {
            std::uint64_t bits;
            std::memcpy(&bits, &value, 8);
            Unsigned(bits, 8);
        }
    }
    // The stored size includes the closing NUL: "name" is written with size 5. An empty string has
    // size 1, which keeps it apart from size 0, the mark of an absent string.
    void String(const std::string& s) {
        Unsigned(s.size() + 1, layout.sizeWidth);
        out += s;
        out += '\0';
    }
    // The order of the fields is the format itself and must match ChunkParser::FunctionBody step
    // for step. The list counts come from the vectors, so a forged function can contradict itself
    // only between lists, such as two line entries for one instruction.
    void FunctionBody(const Function& f) {
        if (f.hasSource)
            String(f.source);
        else
            Unsigned(0, layout.sizeWidth);
        Int(f.lineDefined);
        // These four take one byte each, so values above 255 would be cut to their low eight bits.
        for (int b : {f.nups, f.numParams, f.isVararg, f.maxStack})
            out += static_cast<char>(b);
        Int(static_cast<int>(f.lines.size()));
        for (int line : f.lines)
            Int(line);
        Int(static_cast<int>(f.locals.size()));
        for (const LocalVar& v : f.locals) {
            String(v.name);
            Int(v.start);
            Int(v.end);
        }
        Int(static_cast<int>(f.upvalueNames.size()));
        for (const std::string& name : f.upvalueNames)
            String(name);
        Int(static_cast<int>(f.constants.size()));
        for (const Constant& k : f.constants) {
            out += static_cast<char>(k.type);
            if (k.type == LUA_TNUMBER)
                Number(k.number);
            if (k.type == LUA_TSTRING)
                String(k.text);
        }
        // Nested functions come before the code of the function that holds them, each a complete
        // body of its own, so the recursion follows the nesting depth.
        Int(static_cast<int>(f.functions.size()));
        for (const Function& nested : f.functions)
            FunctionBody(nested);
        Int(static_cast<int>(f.code.size()));
        for (std::uint64_t i : f.code)
            Unsigned(i, layout.instructionWidth);
    }

    Layout layout;
    std::string out;
};

std::string Write(const Function& main, const Layout& layout = Layout()) {
    return ChunkWriter(layout).Write(main);
}

/* reads a well-formed 5.0 chunk (the fixtures) into the model */
class ChunkParser {
public:
    // Only a reference to the bytes is kept, so the string must outlive the parser.
    explicit ChunkParser(const std::string& bytes) : in(bytes) {}

    // Returns the main function and stores the header's layout in the caller's object, ready to be
    // handed to Write. The checks are EXPECTs: a mismatch is reported but parsing goes on.
    Function Parse(Layout* layout) {
        EXPECT_EQ(in.compare(0, 5, "\033Lua\x50"), 0);
        at = 5;
        layout->bigEndian = Byte() == 0;
        EXPECT_EQ(Byte(), 4);
        layout->sizeWidth = Byte();
        layout->instructionWidth = Byte();
        // Skips the four instruction field widths; the model keeps instructions as plain words and
        // has no place for them.
        at += 4;
        layout->numberWidth = Byte();
        // The member must be set before the first Number call, because Unsigned and Number take
        // byte order and width from it.
        this->layout = *layout;
        Number();
        Function main = FunctionBody();
        // The body has to end exactly at the end of the input, which shows that no field was read
        // with a wrong width.
        EXPECT_EQ(at, in.size());
        return main;
    }

private:
    // The cast keeps bytes from 0x80 up positive; sign extension would spoil the values that
    // Unsigned puts together. at() throws std::out_of_range when the input runs out.
    int Byte() { return static_cast<unsigned char>(in.at(at++)); }
    // The reverse of ChunkWriter::Unsigned. Each byte is widened before the shift, which can reach
    // 56 and would overflow an int.
    std::uint64_t Unsigned(int width) {
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) {
            int shift = layout.bigEndian ? 8 * (width - 1 - i) : 8 * i;
            value |= static_cast<std::uint64_t>(Byte()) << shift;
        }
        return value;
    }
    int Int() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(Unsigned(4))); }
    // Widening a float to double is exact, so writing the number again at width 4 yields the same
    // bits.
    double Number() {
        if (layout.numberWidth == 4) {
            std::uint32_t bits = static_cast<std::uint32_t>(Unsigned(4));
            float narrow;
            std::memcpy(&narrow, &bits, 4);
            return narrow;
        }
        std::uint64_t bits = Unsigned(8);
        double value;
        std::memcpy(&value, &bits, 8);
        return value;
    }
    // Returns false for an absent string (size 0) and leaves *s as it was. Otherwise the NUL is
    // left out of *s but still stepped over: size 5 gives four characters and moves at by five.
    bool String(std::string* s) {
        std::size_t size = static_cast<std::size_t>(Unsigned(layout.sizeWidth));
        if (size == 0)
            return false;
        *s = in.substr(at, size - 1);
        at += size;
        return true;
    }
    Function FunctionBody() {
        Function f;
        // When the source is absent, f.source keeps its default text; hasSource is what tells the
        // writer to emit size 0.
        f.hasSource = String(&f.source);
        f.lineDefined = Int();
        f.nups = Byte();
        f.numParams = Byte();
        f.isVararg = Byte();
        f.maxStack = Byte();
        // Here and in the loops below, the count is read once, in the loop's initializer, ahead of
        // the entries. A zero or negative count reads no entries.
        for (int n = Int(); n > 0; --n)
            f.lines.push_back(Int());
        for (int n = Int(); n > 0; --n) {
            LocalVar v;
            String(&v.name);
            v.start = Int();
            v.end = Int();
            f.locals.push_back(v);
        }
        for (int n = Int(); n > 0; --n) {
            std::string name;
            String(&name);
            f.upvalueNames.push_back(name);
        }
        for (int n = Int(); n > 0; --n) {
            Constant k{Byte(), 0, ""};
            if (k.type == LUA_TNUMBER)
                k.number = Number();
            if (k.type == LUA_TSTRING)
                String(&k.text);
            f.constants.push_back(k);
        }
        for (int n = Int(); n > 0; --n)
            f.functions.push_back(FunctionBody());
        for (int n = Int(); n > 0; --n)
            f.code.push_back(Unsigned(layout.instructionWidth));
        return f;
    }

    const std::string& in;
    std::size_t at = 0;
    Layout layout;
};

/* ------------------------------------------------------------------ running */

std::string ReadFile(const std::string& path) {
    // Binary mode keeps the bytes as they are on every platform. A file that cannot be opened
    // yields an empty string, which callers use to notice that it is absent.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::string FixturePath(const std::string& name) {
    return std::string(OSTREL_LUA50_CHUNKS) + "/" + name;
}

// CaptureEach is a plain C function without access to the test object, so its target is global. It
// points to the running test's output from SetUp until TearDown and must be set whenever a script
// can print.
std::string* g_output = nullptr;

/* _PRINT and io.write both land in g_output, as standard output would have them */
int CaptureEach(lua_State* L) {
    for (int i = 1; i <= lua_gettop(L); ++i) {
        // The length is asked for separately so that text with embedded zeros is appended
        // completely. Arguments that are neither strings nor numbers give a null text and are
        // skipped.
        std::size_t length = lua_strlen(L, i);
        const char* text = lua_tostring(L, i);
        if (text != nullptr)
            g_output->append(text, length);
    }
    return 0;
}

int StringWriter(lua_State*, const void* p, size_t size, void* data) {
    static_cast<std::string*>(data)->append(static_cast<const char*>(p), size);
    return 1;
}

// The fixture owns the state L and works through its stack: Load leaves a function on top, Dump
// reads it in place, and RunPrinted or CallWith consumes it. A failed Load leaves nothing behind,
// so many can follow one another on the same state.
class Lua50Chunks : public ::testing::Test {
protected:
    void SetUp() override {
        L = Open();
        ASSERT_NE(L, nullptr);
        g_output = &output;
    }

    static lua_State* Open() {
        lua_State* state = lua_open();
        if (state == nullptr)
            return nullptr;
        const lua_CFunction openers[] = {luaopen_base, luaopen_table, luaopen_io, luaopen_string,
                                         luaopen_math};
        for (lua_CFunction open : openers) {
            // Whatever an opener leaves on the stack is dropped at once, so each library starts
            // with an empty stack.
            open(state);
            lua_settop(state, 0);
        }
        lua_register(state, "_PRINT", CaptureEach);
        // Replaces the write field of the io table, so this has to follow luaopen_io, which
        // creates the table. With the table, the key and the function pushed, the table is at
        // index -3.
        lua_pushstring(state, "io");
        lua_gettable(state, LUA_GLOBALSINDEX);
        lua_pushstring(state, "write");
        lua_pushcfunction(state, CaptureEach);
        lua_settable(state, -3);
        lua_settop(state, 0);
        return state;
    }
    void TearDown() override {
        g_output = nullptr;
        lua_close(L);
    }

    /* loads bytes as a chunk; "" or the error message, the function left on the stack on success */
    std::string Load(const std::string& bytes, const char* name = "=forged") {
        int status = luaL_loadbuffer(L, bytes.data(), bytes.size(), name);
        if (status == 0)
            return "";
        EXPECT_EQ(status, LUA_ERRSYNTAX);
        std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
        lua_pop(L, 1);
        // An empty message is replaced so that "" means success and nothing else.
        return message.empty() ? "(empty message)" : message;
    }

    /* a new state: the fixtures set globals of their own */
    void Fresh() {
        lua_close(L);
        L = Open();
        ASSERT_NE(L, nullptr);
    }

    /* runs the function on top; what it printed, or the error */
    std::string RunPrinted() {
        // Clears the output first, so the result belongs to this run alone. An error is added
        // after what was printed before it, so a script that fails halfway can be compared as
        // well.
        output.clear();
        if (lua_pcall(L, 0, 0, 0) != 0) {
            output += std::string("error: ") + lua_tostring(L, -1);
            lua_pop(L, 1);
        }
        return output;
    }

    /* the function on top, dumped by this interpreter (left in place) */
    std::string Dump() {
        std::string chunk;
        EXPECT_EQ(lua_dump(L, StringWriter, &chunk), 1);
        return chunk;
    }

    lua_State* L = nullptr;
    std::string output;
};

/* ------------------------------------------------------------------ fixtures */

const char* const kFixtures[] = {"bigconst", "calls", "closures", "coroutines", "errors",
                                 "globals",  "loops", "ops",      "strings",    "tables"};
const char* const kVariants[] = {".luac", ".32bit.luac", ".stripped.luac"};

// A stripped chunk may have an expected output of its own; if that file is absent or empty, the
// common .out file stands in.
std::string ExpectedOutput(const std::string& name, const std::string& variant) {
    if (variant == ".stripped.luac") {
        std::string stripped = ReadFile(FixturePath(name + ".stripped.out"));
        if (!stripped.empty())
            return stripped;
    }
    return ReadFile(FixturePath(name + ".out"));
}

TEST_F(Lua50Chunks, FixturesPrintWhatLua50Printed) {
    for (const char* name : kFixtures) {
        // The suffix is a std::string because name is a plain pointer, and two character pointers
        // cannot be added.
        for (const std::string variant : kVariants) {
            std::string file = name + variant;
            SCOPED_TRACE(file);
            std::string expected = ExpectedOutput(name, variant);
            // An absent file reads as empty, so without this check a chunk that prints nothing
            // would pass against a missing expectation.
            ASSERT_FALSE(expected.empty());
            Fresh();
            ASSERT_EQ(luaL_loadfile(L, FixturePath(file).c_str()), 0) << lua_tostring(L, -1);
            EXPECT_EQ(RunPrinted(), expected);
        }
        /* and the source, compiled here under the name luac gave it, agrees */
        SCOPED_TRACE(name);
        std::string source = ReadFile(FixturePath(std::string(name) + ".lua"));
        Fresh();
        ASSERT_EQ(Load(source, ("@" + std::string(name) + ".lua").c_str()), "");
        EXPECT_EQ(RunPrinted(), ExpectedOutput(name, ".luac"));
    }
}

TEST_F(Lua50Chunks, EveryLayoutOfTheFixturesLoads) {
    // Numbers stay 8 bytes wide in each layout: a float could round a fixture's constants and so
    // change what it prints.
    const Layout layouts[] = {
        {true, 8, 8, 8},  /* a big-endian 64-bit machine */
        {true, 4, 4, 8},  /* a big-endian 32-bit machine */
        {false, 4, 8, 8}, /* mixed widths */
        {false, 8, 4, 8},
    };
    for (const char* name : kFixtures) {
        for (const std::string variant : {".luac", ".stripped.luac"}) {
            std::string bytes = ReadFile(FixturePath(name + variant));
            Layout original;
            Function main = ChunkParser(bytes).Parse(&original);
            // Must hold before the layouts are tried: only if the model reproduces the file byte
            // for byte can a later failure be put down to the loader and not to the model.
            ASSERT_EQ(Write(main, original), bytes)
                << name << variant << ": the model reads and writes exactly";
            for (const Layout& layout : layouts) {
                SCOPED_TRACE(
                    std::string(name) + variant + (layout.bigEndian ? " big-endian " : " little-endian ") +
                    std::to_string(layout.sizeWidth) + "/" + std::to_string(layout.instructionWidth));
                Fresh();
                ASSERT_EQ(Load(Write(main, layout)), "");
                EXPECT_EQ(RunPrinted(), ExpectedOutput(name, variant));
            }
        }
    }
}

// Loads a 5.0 chunk, dumps it, loads the dump and dumps again. The second dump must equal the
// first, so nothing is lost or altered on the way, and the function must still print the expected
// output.
TEST_F(Lua50Chunks, ALoadedChunkDumpsAndLoadsAgain) {
    for (const char* name : kFixtures) {
        SCOPED_TRACE(name);
        Fresh();
        ASSERT_EQ(luaL_loadfile(L, FixturePath(std::string(name) + ".luac").c_str()), 0);
        std::string dumped = Dump();
        // Makes sure that the version byte at index 4 exists before it is read below.
        ASSERT_GT(dumped.size(), 5u);
        EXPECT_EQ(dumped.compare(0, 4, "\033Lua"), 0);
        EXPECT_NE(dumped[4], '\x50') << "the dump is in this interpreter's own format";
        lua_pop(L, 1);
        ASSERT_EQ(Load(dumped), "");
        EXPECT_EQ(Dump(), dumped);
        EXPECT_EQ(RunPrinted(), ExpectedOutput(name, ".luac"));
    }
}

TEST_F(Lua50Chunks, EveryTruncationIsRefused) {
    for (const char* file : {"calls.luac", "closures.32bit.luac", "errors.stripped.luac"}) {
        std::string bytes = ReadFile(FixturePath(file));
        ASSERT_FALSE(bytes.empty());
        // Starts at 1 because the leading ESC byte is what marks a chunk as precompiled; an empty
        // buffer would count as empty source text and load.
        for (std::size_t length = 1; length < bytes.size(); ++length) {
            std::string message = Load(bytes.substr(0, length), "=cut");
            // rfind with position 0 can match only at the start, so this tests that the message
            // begins with the prefix.
            ASSERT_EQ(message.rfind("cut: bad binary format (", 0), 0u)
                << file << " at " << length << ": " << message;
        }
        EXPECT_EQ(Load(bytes + '\0', "=cut"), "cut: bad binary format (trailing bytes after the chunk)");
    }
}

// The offsets follow the header as Write lays it out: signature 0 to 3, version 4, byte order 5,
// the widths of int, size_t and Instruction 6 to 8, field widths 9 to 12, number width 13, test
// number from 14. The first byte is left alone, so the text still counts as precompiled.
TEST_F(Lua50Chunks, HeaderFieldsAreChecked) {
    const std::string chunk = ReadFile(FixturePath("calls.32bit.luac"));
    struct Case {
        std::size_t offset;
        char value;
        const char* reason;
    };
    const Case cases[] = {
        {1, 'X', "not a precompiled chunk"},
        {4, '\x51', "version mismatch"},
        {4, '\x4F', "version mismatch"},
        {5, '\x02', "unknown byte order"},
        {5, '\x00', "number format mismatch"}, /* the test number read the other way round */
        {6, '\x08', "size of int is not 4"},
        {7, '\x02', "size of size_t is neither 4 nor 8"},
        {8, '\x02', "size of Instruction is neither 4 nor 8"},
        {9, '\x07', "instruction fields differ from Lua 5.0's"},
        {10, '\x09', "instruction fields differ from Lua 5.0's"},
        {11, '\x08', "instruction fields differ from Lua 5.0's"},
        {12, '\x0A', "instruction fields differ from Lua 5.0's"},
        {13, '\x10', "size of number is neither 4 nor 8"},
        {14 + 6, '\x00', "number format mismatch"},
        {14 + 7, '\x42', "number format mismatch"},
    };
    for (const Case& c : cases) {
        // Each case starts from an intact copy, so a single byte differs and the reason reported
        // belongs to that field.
        std::string bad = chunk;
        bad[c.offset] = c.value;
        EXPECT_EQ(Load(bad), std::string("forged: bad binary format (") + c.reason + ")") << c.offset;
    }
}

/* ------------------------------------------------------------------ forged functions */

Constant Num(double n) {
    return Constant{LUA_TNUMBER, n, ""};
}
Constant Str(const std::string& s) {
    return Constant{LUA_TSTRING, 0, s};
}

/* a main function returning R(0), with two number constants and a string */
Function Main(std::vector<std::uint64_t> code) {
    // Constants 0 and 1 are numbers, 2 is a string and 3 is the first index past the table. The
    // forged cases rely on this, for example when GETGLOBAL is given the number at index 0 as a
    // name.
    Function f;
    f.constants = {Num(1.5), Num(2), Str("name")};
    f.code = std::move(code);
    return f;
}

/* returns the result of calling the function on top with the arguments, as text */
std::string CallWith(lua_State* L, std::vector<double> arguments, bool nilFirst = false) {
    // Consumes the function on top. With nilFirst, nil goes ahead of the other arguments, so
    // CallWith(L, {5}, true) calls it with nil and 5.
    int n = 0;
    if (nilFirst) {
        lua_pushnil(L);
        ++n;
    }
    for (double a : arguments) {
        lua_pushnumber(L, a);
        ++n;
    }
    if (lua_pcall(L, n, 1, 0) != 0) {
        std::string message = std::string("error: ") + lua_tostring(L, -1);
        lua_pop(L, 1);
        return message;
    }
    // Booleans are handled first because lua_tostring gives null for them. Other values that have
    // no text are shown by their type name.
    std::string result = lua_isboolean(L, -1)  ? (lua_toboolean(L, -1) ? "true" : "false")
                         : lua_tostring(L, -1) ? lua_tostring(L, -1)
                                               : lua_typename(L, lua_type(L, -1));
    lua_pop(L, 1);
    return result;
}

TEST_F(Lua50Chunks, TranslationKeepsTheMeaningOfEachForm) {
    /* constants 256..261 are RK operands in 5.0 but not here: loaded through added registers */
    Function big;
    // Each constant equals its own index, so a wrongly translated index shows up directly in the
    // sum.
    for (int i = 0; i < 262; ++i)
        big.constants.push_back(Num(i));
    big.maxStack = 250; /* the most 5.0 allows: the frame grows past it */
    // The comparison holds, so its jump skips the LOADNIL that would otherwise wipe out 256 + 261
    // = 517. Register 249, the last of the frame, then holds a table in which key 259 gives 258,
    // and 517 + 258 = 775.
    big.code = {ABC(ADD, 0, K(256), K(261)),   ABC(EQ, 1, K(260), K(260)), AsBx(JMP, 0, 1),
                ABC(LOADNIL, 0, 0, 0),         ABC(NEWTABLE, 249, 0, 0),   ABC(SETTABLE, 249, K(259), K(258)),
                ABC(GETTABLE, 1, 249, K(259)), ABC(ADD, 0, 0, 1),          ABC(RETURN, 0, 2, 0)};
    ASSERT_EQ(Load(Write(big)), "");
    std::string dumped = Dump();
    EXPECT_EQ(CallWith(L, {}), "775"); /* 256 + 261 + 258 */
    ASSERT_EQ(Load(dumped), "") << "the wider frame survives a dump";
    EXPECT_EQ(CallWith(L, {}), "775");

    /* TEST: `a or b' with the result in another register, and in the tested one */
    Function orOther;
    orOther.numParams = 2;
    orOther.maxStack = 3;
    // TEST with C = 1 copies R0 to R2 if R0 is true, and the jump then skips the MOVE: 3 and 5
    // give 3. For nil it skips the jump instead, and the MOVE fetches the second argument: nil and
    // 5 give 5.
    orOther.code = {ABC(TEST, 2, 0, 1), AsBx(JMP, 0, 1), ABC(MOVE, 2, 1, 0), ABC(RETURN, 2, 2, 0)};
    Function orSame = orOther;
    orSame.code = {ABC(TEST, 0, 0, 1), AsBx(JMP, 0, 1), ABC(MOVE, 0, 1, 0), ABC(RETURN, 0, 2, 0)};
    for (const Function* f : {&orOther, &orSame}) {
        ASSERT_EQ(Load(Write(*f)), "");
        // CallWith consumes the function, so a copy is called first and the original second.
        lua_pushvalue(L, -1);
        EXPECT_EQ(CallWith(L, {3, 5}), "3");
        EXPECT_EQ(CallWith(L, {5}, true), "5");
    }

    /* TFORLOOP: 5.0's C counts one variable less than ours */
    Function loop;
    loop.maxStack = 8;
    // The loop starts at TFORPREP, which jumps over the ADD to TFORLOOP. next yields 10 and 20,
    // the jump of -3 returns to the ADD, and R6 becomes 30. The second call of next yields nil,
    // which skips the jump and reaches the RETURN.
    loop.constants = {Str("next"), Num(0), Num(10), Num(20)};
    /* R0 the table {[10] = 20}, R1 generator, R2 state, R3 key, R4 value; R6 = key + value */
    loop.code = {ABC(NEWTABLE, 0, 0, 0), ABC(SETTABLE, 0, K(2), K(3)),
                 ABx(LOADK, 6, 1),       ABx(GETGLOBAL, 1, 0),
                 ABC(MOVE, 2, 0, 0),     ABC(LOADNIL, 3, 3, 0),
                 AsBx(TFORPREP, 1, 1),   ABC(ADD, 6, 4, 3),
                 ABC(TFORLOOP, 1, 0, 1), AsBx(JMP, 0, -3),
                 ABC(RETURN, 6, 2, 0)};
    ASSERT_EQ(Load(Write(loop)), "");
    EXPECT_EQ(CallWith(L, {}), "30"); /* key 10 + value 20 */

    /* float numbers, as a 5.0 built with them writes */
    Layout floats;
    floats.numberWidth = 4;
    ASSERT_EQ(Load(Write(Main({ABC(ADD, 0, K(0), K(1)), ABC(RETURN, 0, 2, 0)}), floats)), "");
    EXPECT_EQ(CallWith(L, {}), "3.5");
}

struct ForgedCase {
    const char* name;
    Function main;
    const char* reason; /* of "forged: bad binary format (REASON)" */
};

// Takes f by value, so the shared base functions stay unchanged for the other cases.
Function WithCode(Function f, std::vector<std::uint64_t> code) {
    f.code = std::move(code);
    return f;
}

// Each case departs from an accepted function in one respect, mostly by the smallest step over a
// limit, so that the reason expected is the one being tested.
std::vector<ForgedCase> ForgedCases() {
    // RETURN with B = 1 returns B - 1 = 0 values. It closes most of the codes below, so they are
    // not refused merely for lacking a final return.
    const std::uint64_t ret = ABC(RETURN, 0, 1, 0);
    Function base = Main({ret});
    Function manyConstants = base;
    // Together with the three constants of base this makes 260, so index 259 is the last valid one
    // and lies above 255, where a constant has to be loaded by an added instruction.
    for (int i = 0; i < 257; ++i)
        manyConstants.constants.push_back(Num(i));
    Function oneUpvalue;
    // With one upvalue, the CLOSURE that creates this function must be followed by one instruction
    // naming the captured variable; two cases below leave it out or put another instruction there.
    oneUpvalue.nups = 1;
    oneUpvalue.code = {ret};
    Function withClosure = base;
    withClosure.functions = {oneUpvalue};
    // Most cases have four registers, three constants and two instructions. A jump of 1 from
    // instruction 0 aims at 2, past the end, and -2 aims at -1. CALL with B = 5 passes four
    // arguments in R1 to R4, and with C = 6 it wants five results in R0 to R4; R4 is outside the
    // frame.
    std::vector<ForgedCase> cases = {
        {"register past the frame", Main({ABC(MOVE, 4, 0, 0), ret}), "bad code"},
        {"source register past the frame", Main({ABC(MOVE, 0, 4, 0), ret}), "bad code"},
        {"constant past the table", Main({ABx(LOADK, 0, 3), ret}), "bad code"},
        {"global named by a number", Main({ABx(GETGLOBAL, 0, 0), ret}), "bad code"},
        {"RK constant past the table", Main({ABC(ADD, 0, K(3), 0), ret}), "bad code"},
        {"RK register past the frame", Main({ABC(ADD, 0, 0, 4), ret}), "bad code"},
        {"upvalue of a function without", Main({ABC(GETUPVAL, 0, 0, 0), ret}), "bad code"},
        {"jump past the end", Main({AsBx(JMP, 0, 1), ret}), "bad code"},
        {"jump before the start", Main({AsBx(JMP, 0, -2), ret}), "bad code"},
        {"comparison flag 2", Main({ABC(EQ, 2, 0, 0), AsBx(JMP, 0, 0), ret}), "bad code"},
        {"comparison without its jump", Main({ABC(LT, 1, 0, 0), ABC(MOVE, 0, 0, 0), ret}), "bad code"},
        {"test flag 2", Main({ABC(TEST, 0, 0, 2), AsBx(JMP, 0, 0), ret}), "bad code"},
        {"test without its jump", Main({ABC(TEST, 0, 1, 0), ret}), "bad code"},
        {"boolean 2", Main({ABC(LOADBOOL, 0, 2, 0), ret}), "bad code"},
        {"boolean skipping past the end", Main({ABC(LOADBOOL, 0, 1, 1), ret}), "bad code"},
        /* the ADD needs its constant loaded first: a skip would land between the two */
        {"boolean skipping half an instruction",
         WithCode(manyConstants, {ABC(LOADBOOL, 0, 1, 1), ABC(ADD, 0, K(259), 0), ret}), "bad code"},
        {"call arguments past the frame", Main({ABC(CALL, 0, 5, 1), ret}), "bad code"},
        {"call results past the frame", Main({ABC(CALL, 0, 1, 6), ret}), "bad code"},
        {"return values past the frame", Main({ABC(RETURN, 2, 4, 0), ret}), "bad code"},
        {"open call taken by nothing", Main({ABC(CALL, 0, 1, 0), ret}), "bad code"},
        {"open values without an open call", Main({ABC(RETURN, 0, 0, 0)}), "bad code"},
        {"open values taken from above the call", Main({ABC(CALL, 0, 1, 0), ABC(CALL, 1, 0, 1), ret}),
         "bad code"},
        {"tail call taken by nothing", Main({ABC(TAILCALL, 0, 1, 0), ret}), "bad code"},
        {"numeric loop past the frame", Main({AsBx(FORLOOP, 2, -1), ret}), "bad code"},
        {"numeric loop jumping outside", Main({AsBx(FORLOOP, 0, 5), ret}), "bad code"},
        {"generic loop results past the frame", Main({ABC(TFORLOOP, 0, 0, 2), AsBx(JMP, 0, -2), ret}),
         "bad code"},
        {"generic loop without its jump", Main({ABC(TFORLOOP, 0, 0, 0), ret}), "bad code"},
        {"generic loop preparation past the frame", Main({AsBx(TFORPREP, 3, 0), ret}), "bad code"},
        {"list past the frame", Main({ABx(SETLIST, 0, 3), ret}), "bad code"},
        {"concatenation of nothing", Main({ABC(CONCAT, 0, 1, 1), ret}), "bad code"},
        {"closure of a missing function", Main({ABx(CLOSURE, 0, 0), ret}), "bad code"},
        {"closure without its capture", WithCode(withClosure, {ABx(CLOSURE, 0, 0), ret}), "bad code"},
        {"capture that is no capture",
         WithCode(withClosure, {ABx(CLOSURE, 0, 0), ABC(LOADNIL, 0, 0, 0), ret}), "bad code"},
        {"unknown opcode 35", Main({35, ret}), "bad code"},
        {"unknown opcode 63", Main({63, ret}), "bad code"},
        {"no final return", Main({ABC(MOVE, 0, 1, 0)}), "bad code"},
        {"no code at all", Main({}), "bad code"},
    };

    // Builds the cases that alter something other than the code: copies base, applies the change
    // and appends the result. change is auto because each lambda passed in has a type of its own.
    auto with = [&](const char* name, const char* reason, auto change) {
        Function f = base;
        change(f);
        cases.push_back({name, f, reason});
    };
    // One more than the 250 registers that the translation test loads successfully.
    with("frame of 251 registers", "bad stack size", [](Function& f) { f.maxStack = 251; });
    with("more parameters than registers", "bad stack size", [](Function& f) { f.numParams = 5; });
    with("vararg flag 2", "bad vararg flag", [](Function& f) { f.isVararg = 2; });
    with("33 upvalues", "too many upvalues", [](Function& f) { f.nups = 33; });
    // The code has one instruction, so line information must be empty or have one entry; two
    // entries do not match.
    with("line information for part of the code", "bad line information", [](Function& f) {
        f.lines = {1, 2};
    });
    with("local alive past the code", "bad local variable", [](Function& f) { f.locals = {{"x", 0, 2}}; });
    with("local ending before it starts", "bad local variable", [](Function& f) {
        f.locals = {{"x", 1, 0}};
    });
    with("upvalue names without upvalues", "bad upvalue names", [](Function& f) { f.upvalueNames = {"u"}; });
    with("a boolean constant", "bad constant", [](Function& f) {
        f.constants.push_back(Constant{LUA_TBOOLEAN, 0, ""});
    });
    with("functions nested 201 deep", "functions nested too deeply", [](Function& f) {
        // f itself stays unnested until the end because every outer level is copied from it. The
        // 201 rounds wrap the innermost function 201 times, and the outermost wrapper then becomes
        // the main function.
        Function inner = f;
        for (int i = 0; i < 201; ++i) {
            Function outer = f;
            outer.functions = {inner};
            inner = outer;
        }
        f = inner;
    });
    return cases;
}

TEST_F(Lua50Chunks, ForgedFunctionsAreRefused) {
    /* the base of every case is accepted */
    ASSERT_EQ(Load(Write(Main({ABC(RETURN, 0, 1, 0)}))), "");
    // An accepted chunk leaves its function on the stack, while the refused ones below leave
    // nothing.
    lua_pop(L, 1);
    for (const ForgedCase& c : ForgedCases()) {
        for (const Layout& layout : {Layout{}, Layout{true, 4, 4, 8}}) {
            EXPECT_EQ(Load(Write(c.main, layout)),
                      std::string("forged: bad binary format (") + c.reason + ")")
                << c.name;
        }
    }
    /* an instruction word wider than 32 bits, where Instruction has 8 bytes */
    EXPECT_EQ(Load(Write(Main({ABC(RETURN, 0, 1, 0) | std::uint64_t(1) << 40}))),
              "forged: bad binary format (bad code)");
    /* a string without its NUL */
    std::string noNul = Write(Main({ABC(RETURN, 0, 1, 0)}));
    // Finds the string constant together with its NUL; four characters on is the NUL itself.
    // Overwriting it leaves the stored size correct, so only the terminator is wrong.
    std::size_t name = noNul.find(std::string("name") + '\0');
    ASSERT_NE(name, std::string::npos);
    noNul[name + 4] = 'x';
    EXPECT_EQ(Load(noNul), "forged: bad binary format (bad string)");
    /* the main function may have no upvalues */
    Function withUpvalue = Main({ABC(RETURN, 0, 1, 0)});
    // One upvalue is fine for a nested function, so the refusal here comes from its place as the
    // main function and not from the limit on upvalues.
    withUpvalue.nups = 1;
    EXPECT_EQ(Load(Write(withUpvalue)), "forged: bad binary format (main function has upvalues)");
}

} // namespace
