// OstrelSave.cpp: the saved-state text writer.
//
// The writer walks tables with lua_next and writes each entry as Lua source: the
// globals as assignments, nested tables as constructors. It keeps the traditional text
// of this format wherever that text reads back to the saved values (key forms, entry
// order, brackets, "%0.0f"/"%0.5f" numbers, "..." and [[...]] strings, indentation),
// and writes other text only where the traditional one would lose or change data:
// strings of any length and bytes, exact numbers, keys of every writable type, cycles,
// tables shaped so deep or wide that the compiler could not read them back.
//
// The walk runs inside one protected call, so a save override that raises an error,
// memory running out or a misbehaving stream end in a false result; around it, the
// host-call boundary applies the state's instruction budget to whatever script code an
// override or a metamethod runs. The collector is held off while the walk runs: the
// writer creates no objects, and a collection could run script code (__gc) that
// changes the tables being walked. Text goes out through a bounded buffer, never as a
// whole. Loading is in OstrelLoad.cpp, the block container in OstrelParcel.cpp, the
// texts of single values in OstrelSaveText.cpp.
#include "Ostrel/OstrelSave.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Lua/lua.h"
#include "Ostrel/LuaExtension.h"
#include "Ostrel/OstrelInternal.h"
#include "Ostrel/OstrelSaveText.h"
#include "Platform/Diag.h"
#include "Platform/VirtualFiles.h"

const char* const OstrelSave::MetaSaveOverride = "_metasave_override";
const char* const OstrelSave::BLOCK_NAME = "Ostrel Parcel";

namespace {

using OstrelSaveText::IsLuaName;

// At most this many tabs of indentation, however deep.
constexpr unsigned kMaxIndent = 255;
// Tables nested deeper than this are refused: the compiler reads nested constructors
// recursively and shares its level count (about 200) with native calls, so the text
// keeps well inside that limit, also when it is loaded by a script that loads files.
constexpr unsigned kMaxNesting = 100;
// The compiler gives one function fewer than 250 registers. Open constructors hold one
// register each, plus their keys and the list items not yet stored; the writer keeps
// an estimate of that count below this budget.
constexpr int kRegisterBudget = 240;
// List items that a constructor keeps in registers before it stores them.
constexpr std::size_t kListItemsPerStore = 32;
// Stream positions are 32-bit.
constexpr std::uint64_t kMaxTextBytes = 0xFFFFFFFFull;
constexpr std::size_t kBufferSize = 64 * 1024;
// Shared tables are written once per place, and sharing can make that text far larger
// than the state: a chain of tables each holding the next twice doubles it with every
// link. No entry takes fewer than 16 bytes of interpreter memory (an array slot), so a
// state of M bytes holds at most M / 16 entries; the writer writes at most twice that
// and a million more, and takes a state that needs more for sharing without end.
constexpr std::uint64_t kBytesPerEntry = 8;
constexpr std::uint64_t kSharedEntries = std::uint64_t(1) << 20;

// Pairs of name and type never written, at any depth.
bool IsSkipped(const char* name, std::size_t length, int type) {
    const std::string_view text(name, length);
    switch (type) {
    case LUA_TSTRING:
        return text == "_VERSION";
    case LUA_TNUMBER:
        return text == "PI";
    case LUA_TTABLE: {
        static constexpr std::string_view kTables[] = {"_LOADED", "_G", "coroutine", "arg",  "table",
                                                       "io",      "os", "string",    "math", "debug"};
        for (std::string_view skipped : kTables) {
            if (text == skipped) {
                return true;
            }
        }
        return false;
    }
    default:
        return false;
    }
}

// A table in the metatable under the key (at its index) is a bound variable.
bool IsBoundVariable(lua_State* L, int metatable, int key) {
    lua_pushvalue(L, key);
    lua_rawget(L, metatable);
    const bool bound = lua_istable(L, -1);
    lua_pop(L, 1);
    return bound;
}

// A key of a written entry: a number, a string or a boolean. A string's bytes belong to
// the table that holds the key (the collector is held off while the writer runs).
struct Key {
    int type = LUA_TNIL;
    double number = 0;
    const char* text = nullptr;
    std::size_t length = 0;

    bool IsName() const { return type == LUA_TSTRING && IsLuaName(text, length); }
};

Key ReadKey(lua_State* L, int index) {
    Key key;
    key.type = lua_type(L, index);
    switch (key.type) {
    case LUA_TNUMBER:
        key.number = lua_tonumber(L, index);
        if (key.number == 0) {
            key.number = 0; // -0 and 0 are the same key
        }
        break;
    case LUA_TSTRING:
        key.text = lua_tostring(L, index);
        key.length = lua_strlen(L, index);
        break;
    case LUA_TBOOLEAN:
        key.number = lua_toboolean(L, index);
        break;
    default:
        key.type = LUA_TNIL; // tables, functions and the rest cannot be written as keys
        break;
    }
    return key;
}

void PushKey(lua_State* L, const Key& key) {
    switch (key.type) {
    case LUA_TNUMBER:
        lua_pushnumber(L, key.number);
        break;
    case LUA_TSTRING:
        lua_pushlstring(L, key.text, key.length);
        break;
    case LUA_TBOOLEAN:
        lua_pushboolean(L, key.number != 0);
        break;
    default:
        lua_pushnil(L);
        break;
    }
}

// The text of a key inside brackets: the exact number, the quoted string, true or false.
void AppendKeyText(std::string& out, const Key& key) {
    switch (key.type) {
    case LUA_TNUMBER: {
        char text[OstrelSaveText::kNumberTextSize];
        out.append(text, OstrelSaveText::NumberText(key.number, text));
        break;
    }
    case LUA_TSTRING:
        OstrelSaveText::AppendString(out, key.text, key.length, false);
        break;
    default:
        out.append(key.number != 0 ? "true" : "false");
        break;
    }
}

// The runtime's atoi, which the traditional writer applies to key texts: blanks, a
// sign, digits; beyond the range of long it saturates, and the result is cut to 32 bits.
std::int32_t TraditionalAtoi(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    const std::uint64_t limit = negative ? (std::uint64_t(1) << 63) : (std::uint64_t(1) << 63) - 1;
    std::uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const unsigned digit = static_cast<unsigned>(*text - '0');
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    const std::uint64_t bits = negative ? ~value + 1 : value;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

// The first key decides a table's order: a key whose text (as the interpreter writes
// it) starts with a digit makes it a numeric table.
bool StartsWithDigit(const Key& key) {
    if (key.type == LUA_TNUMBER) {
        return key.number >= 0 && std::isfinite(key.number);
    }
    return key.type == LUA_TSTRING && key.length != 0 && key.text[0] >= '0' && key.text[0] <= '9';
}

// A key in a list to be sorted, with the text it is sorted by.
struct SortedKey {
    Key key;
    char numberText[32];

    explicit SortedKey(const Key& k) : key(k) {
        numberText[0] = '\0';
        if (k.type == LUA_TNUMBER) {
            // The interpreter's own text of a number.
            std::snprintf(numberText, sizeof numberText, "%.14g", k.number);
        }
    }
    const char* Text(std::size_t& length) const {
        switch (key.type) {
        case LUA_TSTRING:
            length = key.length;
            return key.text;
        case LUA_TNUMBER:
            length = std::strlen(numberText);
            return numberText;
        default:
            length = key.number != 0 ? 4 : 5;
            return key.number != 0 ? "true" : "false";
        }
    }
};

// Byte order of the texts (unsigned), then numbers before strings before booleans, then
// by value: a total order, so sorted text is the same on every save.
bool TextOrder(const SortedKey& a, const SortedKey& b) {
    std::size_t lengthA = 0, lengthB = 0;
    const char* textA = a.Text(lengthA);
    const char* textB = b.Text(lengthB);
    const int byBytes = std::memcmp(textA, textB, std::min(lengthA, lengthB));
    if (byBytes != 0) {
        return byBytes < 0;
    }
    if (lengthA != lengthB) {
        return lengthA < lengthB;
    }
    if (a.key.type != b.key.type) {
        return a.key.type == LUA_TNUMBER || (a.key.type == LUA_TSTRING && b.key.type == LUA_TBOOLEAN);
    }
    return a.key.number < b.key.number;
}

// Output through a bounded buffer; the first failure stops all further output.
class TextSink {
public:
    explicit TextSink(DataStream& stream) : m_stream(stream), m_buffer(new char[kBufferSize]) {}

    void Put(const char* data, std::size_t length) {
        if (length > kBufferSize - m_used) {
            Flush();
            if (length >= kBufferSize) {
                WriteOut(data, length);
                return;
            }
        }
        std::memcpy(m_buffer.get() + m_used, data, length);
        m_used += length;
    }
    void Put(const std::string& text) { Put(text.data(), text.size()); }
    void Put(char c) {
        if (m_used == kBufferSize) {
            Flush();
        }
        m_buffer[m_used++] = c;
    }
    void Flush() {
        const std::size_t used = m_used;
        m_used = 0;
        WriteOut(m_buffer.get(), used);
    }

    bool Failed() const { return m_failure != nullptr; }
    const char* Failure() const { return m_failure; }

private:
    void WriteOut(const char* data, std::size_t length) {
        if (m_failure != nullptr || length == 0) {
            return;
        }
        if (m_total + length > kMaxTextBytes) {
            m_failure = "the text would exceed 4 GiB";
            return;
        }
        m_total += length;
        try {
            if (m_stream.Write(data, static_cast<unsigned>(length)) != length) {
                m_failure = "the stream did not take the text";
            }
        } catch (const std::exception&) {
            m_failure = "the stream failed";
        }
    }

    DataStream& m_stream;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_used = 0;
    std::uint64_t m_total = 0;
    const char* m_failure = nullptr;
};

// What an entry's value is to the writer.
enum class ValueKind {
    Skipped, // not written: another type, a skipped name, a bound variable
    Scalar,  // boolean, number, string
    Table,   // a table not on the current path
    Cycle,   // a table on the current path: rebuilt by an assignment afterwards
};

// Where the walk started, which decides how paths are named.
enum class RootKind {
    Globals,  // SaveLua: the root is the globals table, its entries are statements
    Entry,    // SaveLuaVar: the root is the one entry, written as a statement
    Contents, // WriteLuaTableContents: the root has no name
};

struct TableScan;

// One table on the current path: the table and the key under which its holder has it.
struct PathStep {
    const void* table;
    Key key;
};

class Writer {
public:
    Writer(lua_State* L, DataStream& stream, bool indent, bool sortKeys)
        : L(L), m_sink(stream), m_indent(indent), m_sortKeys(sortKeys),
          m_entryBudget(static_cast<std::uint64_t>(lua_getgccount(L)) * 1024 / kBytesPerEntry +
                        kSharedEntries) {}

    // SaveLua: the globals as the root; holder is the current table of the state.
    void SaveGlobals(int holder);
    // SaveLuaVar: the entry key (at its index) of the table holder; false when not written.
    bool SaveEntry(int holder, int key);
    // WriteLuaTableContents: the entries of the table under key (at its index) in
    // holder; false when that is no table.
    bool SaveContents(int holder, int key);

    // Flushes; true when every byte went out and nothing failed.
    bool Finish() {
        m_sink.Flush();
        if (m_failure.empty() && m_sink.Failed()) {
            m_failure = m_sink.Failure();
        }
        return m_failure.empty();
    }
    const std::string& Failure() const { return m_failure; }

private:
    bool Stopped() const { return !m_failure.empty() || m_sink.Failed(); }
    void Fail(const std::string& why) {
        if (m_failure.empty()) {
            m_failure = why;
        }
    }

    void Indent(unsigned depth) {
        if (m_indent) {
            static const std::string tabs(kMaxIndent, '\t');
            m_sink.Put(tabs.data(), std::min(depth, kMaxIndent));
        }
    }

    ValueKind Classify(int metatable, int key, const Key& k, int value, std::size_t* ancestor);
    void WriteEntry(int holder, int metatable, int key, int value, unsigned depth, std::size_t position);
    void WriteKeyPart(const Key& key, unsigned depth, std::size_t position);
    void WriteScalar(int value);
    void WriteTableValue(int holder, int key, const Key& k, int value, unsigned depth, std::size_t position);
    bool TryOverride(int holder, int key, int table);
    void WriteContents(int table, unsigned depth, std::size_t registersBefore);
    TableScan Scan(int table, int metatable);
    unsigned Height(int table, unsigned limit, std::size_t& budget);
    bool ListFits(int table, unsigned depth, std::size_t items);
    void WriteList(int table, int metatable, unsigned depth, std::size_t count);
    bool WriteTraditional(int table, int metatable, unsigned depth, const TableScan& scan);
    void WriteMended(int table, int metatable, unsigned depth, const TableScan& scan);
    void WriteRest(int table, int metatable, unsigned depth, bool skipNumbers, std::size_t positionalCount);
    void WriteSorted(int table, int metatable, unsigned depth, std::vector<SortedKey>& keys);

    std::string PathText(std::size_t steps) const;
    void AppendSegment(std::string& out, std::size_t parentSteps, const Key& key) const;
    void RecordCycle(const Key& key, std::size_t ancestor);
    void EmitFixups();

    lua_State* L;
    TextSink m_sink;
    bool m_indent;
    bool m_sortKeys;
    RootKind m_rootKind = RootKind::Globals;
    // How the text names the globals table: getfenv(), or a local of the text's first
    // line when the saved text itself assigns the global getfenv.
    std::string m_rootReference = "getfenv()";
    std::vector<PathStep> m_path;
    std::vector<std::string> m_fixups;
    // Registers that the open constructors hold where the current table's entries
    // start, and the list items of the current table still waiting in registers.
    std::size_t m_registers = 0;
    std::size_t m_listPending = 0;
    // Entries still to be written: every entry of the state once, and a generous
    // allowance for tables written once per place where they are shared.
    std::uint64_t m_entryBudget;
    std::string m_failure;
    std::string m_scratch;
};

ValueKind Writer::Classify(int metatable, int key, const Key& k, int value, std::size_t* ancestor) {
    const int type = lua_type(L, value);
    if (k.type == LUA_TNIL ||
        (type != LUA_TBOOLEAN && type != LUA_TNUMBER && type != LUA_TSTRING && type != LUA_TTABLE)) {
        return ValueKind::Skipped;
    }
    if (k.type == LUA_TSTRING && IsSkipped(k.text, k.length, type)) {
        return ValueKind::Skipped;
    }
    if (metatable != 0 && IsBoundVariable(L, metatable, key)) {
        return ValueKind::Skipped;
    }
    if (type != LUA_TTABLE) {
        return ValueKind::Scalar;
    }
    const void* table = lua_topointer(L, value);
    for (std::size_t i = 0; i < m_path.size(); ++i) {
        if (m_path[i].table == table) {
            *ancestor = i;
            return ValueKind::Cycle;
        }
    }
    return ValueKind::Table;
}

void Writer::WriteKeyPart(const Key& key, unsigned depth, std::size_t position) {
    if (position != 0) {
        return; // a list item: its place gives it its key
    }
    m_scratch.clear();
    if (key.IsName()) {
        m_scratch.append(key.text, key.length);
    } else {
        // Statements name other globals through the globals table.
        if (depth == 0) {
            m_scratch.append(m_rootReference);
        }
        m_scratch.push_back('[');
        AppendKeyText(m_scratch, key);
        m_scratch.push_back(']');
    }
    m_scratch.append(" = ", 3);
    m_sink.Put(m_scratch);
}

void Writer::WriteScalar(int value) {
    switch (lua_type(L, value)) {
    case LUA_TBOOLEAN:
        if (lua_toboolean(L, value)) {
            m_sink.Put("true", 4);
        } else {
            m_sink.Put("false", 5);
        }
        break;
    case LUA_TNUMBER: {
        char text[OstrelSaveText::kNumberTextSize];
        m_sink.Put(text, OstrelSaveText::NumberText(lua_tonumber(L, value), text));
        break;
    }
    default: {
        m_scratch.clear();
        OstrelSaveText::AppendString(m_scratch, lua_tostring(L, value), lua_strlen(L, value), true);
        m_sink.Put(m_scratch);
        break;
    }
    }
}

void Writer::WriteEntry(int holder, int metatable, int key, int value, unsigned depth, std::size_t position) {
    const Key k = ReadKey(L, key);
    std::size_t ancestor = 0;
    const ValueKind kind = Classify(metatable, key, k, value, &ancestor);
    if (kind == ValueKind::Skipped) {
        return;
    }
    if (m_entryBudget-- == 0) {
        Fail("tables are shared so often that writing them once per place would not end");
        return;
    }
    if (kind == ValueKind::Cycle) {
        RecordCycle(k, ancestor);
        if (depth == 0) {
            EmitFixups(); // a global that holds the globals, or the entry itself
        }
        return;
    }
    Indent(depth);
    WriteKeyPart(k, depth, position);
    if (kind == ValueKind::Scalar) {
        WriteScalar(value);
    } else {
        WriteTableValue(holder, key, k, value, depth, position);
        if (Stopped()) {
            return;
        }
    }
    if (depth > 0) {
        m_sink.Put(",\n", 2);
    } else {
        m_sink.Put('\n');
        EmitFixups();
    }
}

bool Writer::TryOverride(int holder, int key, int table) {
    const int base = lua_gettop(L);
    lua_pushvalue(L, table);
    if (!lua_getmetatable(L, -1)) {
        lua_settop(L, base);
        return false;
    }
    lua_pushstring(L, OstrelSave::MetaSaveOverride);
    lua_rawget(L, -2);
    if (!lua_iscfunction(L, -1)) {
        lua_settop(L, base);
        return false;
    }
    const lua_CFunction function = lua_tocfunction(L, -1);
    // From the top down: the key, the holding table, the function, the metatable and
    // the entry's table.
    lua_pushvalue(L, holder);
    lua_pushvalue(L, key);
    try {
        function(L);
    } catch (const std::exception& error) {
        Fail(std::string("the save override failed: ") + error.what());
        return true;
    }
    if (lua_gettop(L) < base) {
        // It took values that it did not own: nothing below can be trusted any more.
        Fail("the save override removed values below its own");
        return true;
    }
    bool written = false;
    if (lua_gettop(L) > base && lua_isstring(L, -1)) {
        const char* text = lua_tostring(L, -1);
        m_sink.Put(text, lua_strlen(L, -1));
        written = true;
    }
    lua_settop(L, base);
    return written;
}

void Writer::WriteTableValue(int holder, int key, const Key& k, int value, unsigned depth,
                             std::size_t position) {
    if (TryOverride(holder, key, value) || Stopped()) {
        return;
    }
    if (depth + 1 > kMaxNesting) {
        Fail("tables nest deeper than " + std::to_string(kMaxNesting) + " levels at " +
             PathText(m_path.size()));
        return;
    }
    // This constructor's register, and at its holder the key or the list items before it.
    const std::size_t saved = m_registers, savedPending = m_listPending;
    std::size_t held = 1;
    if (position != 0) {
        held += (position - 1) % kListItemsPerStore;
    } else if (depth > 0 || !k.IsName()) {
        held += 1 + m_listPending;
    }
    m_sink.Put(" \n", 2);
    Indent(depth);
    m_sink.Put("{\n", 2);
    m_path.push_back(PathStep{lua_topointer(L, value), k});
    WriteContents(value, depth + 1, saved + held);
    m_path.pop_back();
    m_registers = saved;
    m_listPending = savedPending;
    if (Stopped()) {
        return;
    }
    Indent(depth);
    m_sink.Put('}');
}

// What one pass over a table tells the writer before it writes the table.
struct TableScan {
    bool empty = true;
    bool firstIsDigit = false; // the first key's text starts with a digit: a numeric table
    bool allNames = true;      // every key is a string that is a Lua name
    bool allList = true;       // every key is a number of 1..n with a written value
    std::size_t keys = 0;
    std::size_t producing = 0; // entries that give text or an assignment after it
    std::size_t writtenNumbers = 0;
    bool numbersAreList = true; // ... and they are whole numbers from 1 up
    double largestNumber = 0;
    bool producingOther = false; // a string or boolean key gives text

    bool NumbersFormList() const {
        return writtenNumbers != 0 && numbersAreList && largestNumber == static_cast<double>(writtenNumbers);
    }
};

TableScan Writer::Scan(int table, int metatable) {
    TableScan scan;
    bool haveFirst = false;
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        const int key = lua_gettop(L) - 1, value = lua_gettop(L);
        const Key k = ReadKey(L, key);
        scan.empty = false;
        ++scan.keys;
        if (!haveFirst && (k.type == LUA_TNUMBER || k.type == LUA_TSTRING)) {
            haveFirst = true;
            scan.firstIsDigit = StartsWithDigit(k);
        }
        if (!k.IsName()) {
            scan.allNames = false;
        }
        std::size_t ancestor = 0;
        const ValueKind kind = Classify(metatable, key, k, value, &ancestor);
        const bool written = kind == ValueKind::Scalar || kind == ValueKind::Table;
        if (kind != ValueKind::Skipped) {
            ++scan.producing;
            if (k.type != LUA_TNUMBER) {
                scan.producingOther = true;
            }
        }
        if (k.type == LUA_TNUMBER && written) {
            ++scan.writtenNumbers;
            if (!(k.number >= 1 && k.number == std::floor(k.number))) {
                scan.numbersAreList = false;
            }
            scan.largestNumber = std::max(scan.largestNumber, k.number);
        }
        if (k.type != LUA_TNUMBER || !written) {
            scan.allList = false;
        }
        lua_pop(L, 1);
    }
    scan.allList = scan.allList && scan.NumbersFormList();
    return scan;
}

// The deepest nesting below the table at index table, counting it as 1; stops
// counting at limit. Tables on the path are cycles, not nesting.
unsigned Writer::Height(int table, unsigned limit, std::size_t& budget) {
    if (limit == 0 || budget == 0 || !lua_checkstack(L, 4)) {
        return limit; // assume the worst
    }
    --budget;
    const int top = lua_gettop(L);
    m_path.push_back(PathStep{lua_topointer(L, table), Key()});
    unsigned deepest = 0;
    lua_pushnil(L);
    while (deepest + 1 < limit && lua_next(L, table) != 0) {
        if (lua_istable(L, -1)) {
            const void* child = lua_topointer(L, -1);
            bool onPath = false;
            for (const PathStep& step : m_path) {
                onPath = onPath || step.table == child;
            }
            if (!onPath) {
                deepest = std::max(deepest, Height(lua_gettop(L), limit - 1, budget));
            }
        }
        lua_pop(L, 1);
    }
    lua_settop(L, top);
    m_path.pop_back();
    return deepest + 1;
}

// Whether the table may be written as a list of n items at this depth: the list
// items waiting in registers, with two registers per level for everything below, must
// fit the budget (then every table below fits too, as a list or with keys).
bool Writer::ListFits(int table, unsigned depth, std::size_t items) {
    const std::size_t listCost = m_registers + std::min(items, kListItemsPerStore) + 2;
    const unsigned worstBelow = depth < kMaxNesting ? kMaxNesting - depth : 0;
    if (listCost + 2 * static_cast<std::size_t>(worstBelow) <= static_cast<std::size_t>(kRegisterBudget)) {
        return true;
    }
    if (listCost > static_cast<std::size_t>(kRegisterBudget)) {
        return false;
    }
    const unsigned room = static_cast<unsigned>((kRegisterBudget - listCost) / 2);
    std::size_t budget = 100000;
    const int top = lua_gettop(L);
    const unsigned height = Height(table, room + 2, budget);
    lua_settop(L, top);
    return height <= room;
}

void Writer::WriteContents(int table, unsigned depth, std::size_t registersBefore) {
    if (!lua_checkstack(L, 12)) {
        Fail("the interpreter stack is full");
        return;
    }
    m_registers = registersBefore;
    m_listPending = 0;
    if (m_registers + 2 > static_cast<std::size_t>(kRegisterBudget)) {
        Fail("tables nest too deeply for the compiler at " + PathText(m_path.size()));
        return;
    }
    const int base = lua_gettop(L);
    const int metatable = lua_getmetatable(L, table) ? lua_gettop(L) : 0;
    const TableScan scan = Scan(table, metatable);
    if (scan.empty) {
        lua_settop(L, base);
        return;
    }
    if (scan.allNames) {
        // The traditional text keeps every entry: names in their order.
        WriteRest(table, metatable, depth, false, 0);
    } else if (depth > 0 && scan.allList && ListFits(table, depth, scan.writtenNumbers)) {
        WriteList(table, metatable, depth, scan.writtenNumbers);
    } else if (!WriteTraditional(table, metatable, depth, scan)) {
        WriteMended(table, metatable, depth, scan);
    }
    lua_settop(L, base);
}

void Writer::WriteList(int table, int metatable, unsigned depth, std::size_t count) {
    const int top = lua_gettop(L);
    for (std::size_t i = 1; i <= count && !Stopped(); ++i) {
        lua_pushnumber(L, static_cast<double>(i));
        lua_pushvalue(L, -1);
        lua_rawget(L, table);
        WriteEntry(table, metatable, top + 1, top + 2, depth, i);
        lua_settop(L, top);
    }
    // The last items wait in registers while keyed entries follow.
    m_listPending = count % kListItemsPerStore;
}

// The text that the traditional writer gives this table, when it reads back to the
// same entries: then it is written exactly so (keys, order, brackets, duplicates).
// Returns false, having written nothing, when that text would lose or change entries.
bool Writer::WriteTraditional(int table, int metatable, unsigned depth, const TableScan& scan) {
    struct Yield {
        Key key;
        std::string text;
    };
    std::vector<Yield> yields;
    yields.reserve(scan.keys);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        const Key k = ReadKey(L, -2);
        if (k.type == LUA_TNUMBER || k.type == LUA_TSTRING) {
            Yield yield{k, std::string()};
            if (k.type == LUA_TSTRING) {
                yield.text.assign(k.text, k.length);
            } else {
                yield.text = SortedKey(k).numberText;
            }
            yields.push_back(std::move(yield));
        }
        lua_pop(L, 1);
    }
    if (yields.empty()) {
        return false;
    }
    // The entries it would write: a name, the key the name addresses, list or not.
    struct Planned {
        std::string name;
        Key key;
        bool bracket;
    };
    std::vector<Planned> plan;
    bool bracket = false;
    const bool numeric = StartsWithDigit(yields[0].key);
    if (numeric) {
        std::vector<std::int32_t> integers;
        integers.reserve(yields.size());
        for (const Yield& yield : yields) {
            integers.push_back(TraditionalAtoi(yield.text.c_str()));
        }
        std::sort(integers.begin(), integers.end());
        bracket = false;
        for (std::size_t i = 0; i < integers.size(); ++i) {
            bracket = bracket || integers[i] != static_cast<std::int64_t>(i) + 1;
        }
        for (std::int32_t integer : integers) {
            plan.push_back(Planned{std::to_string(integer), Key(), bracket});
        }
    } else {
        if (m_sortKeys) {
            std::sort(yields.begin(), yields.end(), [](const Yield& a, const Yield& b) {
                return std::lexicographical_compare(
                    a.text.begin(), a.text.end(), b.text.begin(), b.text.end(), [](char x, char y) {
                        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                    });
            });
        }
        bracket = m_sortKeys;
        for (const Yield& yield : yields) {
            plan.push_back(Planned{yield.text, Key(), bracket});
        }
    }
    // Each name addresses a key by the variable-name rule; strings point into the plan,
    // which stays put from here on.
    for (Planned& planned : plan) {
        char* end = nullptr;
        const unsigned number = lua_str2ulong(planned.name.c_str(), &end, 10);
        if (end != nullptr && *end == '\0') {
            planned.key.type = LUA_TNUMBER;
            planned.key.number = number;
        } else {
            planned.key.type = LUA_TSTRING;
            planned.key.text = planned.name.data();
            planned.key.length = planned.name.size();
        }
    }

    // Read it back in the mind: what key does each written entry get, and is it its own?
    const int top = lua_gettop(L);
    std::size_t position = 0, listItems = 0;
    std::vector<std::string> seen;
    for (const Planned& planned : plan) {
        PushKey(L, planned.key);
        lua_pushvalue(L, -1);
        lua_rawget(L, table);
        std::size_t ancestor = 0;
        const ValueKind kind = Classify(metatable, top + 1, planned.key, top + 2, &ancestor);
        lua_settop(L, top);
        if (kind == ValueKind::Skipped) {
            continue;
        }
        if (kind == ValueKind::Cycle) {
            return false;
        }
        const bool startsWithDigit =
            !planned.name.empty() && planned.name[0] >= '0' && planned.name[0] <= '9';
        if (depth == 0 && startsWithDigit) {
            return false; // a list item or [k] is no statement
        }
        if (startsWithDigit && !planned.bracket) {
            // A list item: its key is its place. Only numeric tables keep list items;
            // a table whose first key is a name never turns number keys into places.
            if (!numeric) {
                return false;
            }
            ++listItems;
            if (planned.key.type != LUA_TNUMBER || planned.key.number != static_cast<double>(++position)) {
                return false;
            }
        } else if (startsWithDigit) {
            if (planned.key.type != LUA_TNUMBER) {
                return false; // [1abc] or [0.5] does not read back as that key
            }
        } else if (!planned.key.IsName()) {
            return false; // written unquoted, so it must be a name
        }
        std::string encoded(1, static_cast<char>(planned.key.type));
        if (planned.key.type == LUA_TNUMBER) {
            encoded.append(reinterpret_cast<const char*>(&planned.key.number), sizeof(double));
        } else {
            encoded.append(planned.key.text, planned.key.length);
        }
        seen.push_back(std::move(encoded));
    }
    std::sort(seen.begin(), seen.end());
    const std::size_t distinct =
        static_cast<std::size_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
    if (distinct != scan.producing) {
        return false;
    }
    if (listItems != 0 && !ListFits(table, depth, listItems)) {
        return false;
    }

    position = 0;
    for (const Planned& planned : plan) {
        if (Stopped()) {
            break;
        }
        PushKey(L, planned.key);
        lua_pushvalue(L, -1);
        lua_rawget(L, table);
        const bool listItem =
            !planned.bracket && !planned.name.empty() && planned.name[0] >= '0' && planned.name[0] <= '9';
        std::size_t itemPosition = 0;
        if (listItem) {
            // Only written entries take places (skipped ones are not in the text).
            std::size_t ancestor = 0;
            if (Classify(metatable, top + 1, planned.key, top + 2, &ancestor) != ValueKind::Skipped) {
                itemPosition = ++position;
            }
        } else {
            m_listPending = position % kListItemsPerStore;
        }
        WriteEntry(table, metatable, top + 1, top + 2, depth, itemPosition);
        lua_settop(L, top);
    }
    return true;
}

// The text for tables whose traditional text would lose entries: every key written
// from the key itself. With sortKeys the choice between a numeric and a keyed table
// depends on the keys only, never on the order in which the table yields them, so the
// same values always give the same text.
void Writer::WriteMended(int table, int metatable, unsigned depth, const TableScan& scan) {
    const bool numeric = m_sortKeys ? scan.producing != 0 && !scan.producingOther && scan.writtenNumbers != 0
                                    : scan.firstIsDigit;
    if (numeric && depth > 0 && scan.NumbersFormList() && ListFits(table, depth, scan.writtenNumbers)) {
        WriteList(table, metatable, depth, scan.writtenNumbers);
        if (!Stopped()) {
            WriteRest(table, metatable, depth, false, scan.writtenNumbers);
        }
    } else if (numeric) {
        std::vector<SortedKey> numbers;
        lua_pushnil(L);
        while (lua_next(L, table) != 0) {
            if (lua_type(L, -2) == LUA_TNUMBER) {
                numbers.emplace_back(ReadKey(L, -2));
            }
            lua_pop(L, 1);
        }
        std::sort(numbers.begin(), numbers.end(),
                  [](const SortedKey& a, const SortedKey& b) { return a.key.number < b.key.number; });
        WriteSorted(table, metatable, depth, numbers);
        if (!Stopped()) {
            WriteRest(table, metatable, depth, true, 0);
        }
    } else {
        WriteRest(table, metatable, depth, false, 0);
    }
}

// The entries not written yet: with skipNumbers every number key is left out, and the
// list keys 1..positionalCount always are; in byte order of the key texts when sortKeys
// says so, otherwise in the order lua_next gives them.
void Writer::WriteRest(int table, int metatable, unsigned depth, bool skipNumbers,
                       std::size_t positionalCount) {
    auto wanted = [&](int key) {
        if (lua_type(L, key) != LUA_TNUMBER) {
            return true;
        }
        if (skipNumbers) {
            return false;
        }
        const double number = lua_tonumber(L, key);
        return !(number >= 1 && number <= static_cast<double>(positionalCount) &&
                 number == std::floor(number));
    };
    if (m_sortKeys) {
        std::vector<SortedKey> keys;
        lua_pushnil(L);
        while (lua_next(L, table) != 0) {
            if (wanted(lua_gettop(L) - 1)) {
                const Key k = ReadKey(L, -2);
                if (k.type != LUA_TNIL) {
                    keys.emplace_back(k);
                }
            }
            lua_pop(L, 1);
        }
        std::sort(keys.begin(), keys.end(), TextOrder);
        WriteSorted(table, metatable, depth, keys);
        return;
    }
    const int top = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        const int key = lua_gettop(L) - 1, value = lua_gettop(L);
        if (wanted(key)) {
            WriteEntry(table, metatable, key, value, depth, 0);
            if (Stopped()) {
                return;
            }
        }
        lua_settop(L, key);
    }
    lua_settop(L, top);
}

void Writer::WriteSorted(int table, int metatable, unsigned depth, std::vector<SortedKey>& keys) {
    const int top = lua_gettop(L);
    for (const SortedKey& sorted : keys) {
        PushKey(L, sorted.key);
        lua_pushvalue(L, -1);
        lua_rawget(L, table);
        WriteEntry(table, metatable, top + 1, top + 2, depth, 0);
        lua_settop(L, top);
        if (Stopped()) {
            return;
        }
    }
}

// The expression that names the table of m_path[steps - 1].
std::string Writer::PathText(std::size_t steps) const {
    std::string text;
    if (steps == 0) {
        return text;
    }
    switch (m_rootKind) {
    case RootKind::Globals:
        text = m_rootReference;
        break;
    case RootKind::Entry:
        AppendSegment(text, 0, m_path[0].key);
        break;
    case RootKind::Contents:
        text = "(contents)";
        break;
    }
    for (std::size_t i = 1; i < steps; ++i) {
        AppendSegment(text, i, m_path[i].key);
    }
    return text;
}

// Appends how the key leads from the table of m_path[parentSteps - 1] to its entry;
// at the top of the text (no parent, or the globals as parent) that is a variable.
void Writer::AppendSegment(std::string& out, std::size_t parentSteps, const Key& key) const {
    const bool statementLevel = parentSteps == 0 || (parentSteps == 1 && m_rootKind == RootKind::Globals);
    if (statementLevel) {
        out.clear();
    }
    if (key.IsName()) {
        if (!statementLevel) {
            out.push_back('.');
        }
        out.append(key.text, key.length);
        return;
    }
    if (statementLevel) {
        out = m_rootReference;
    }
    out.push_back('[');
    AppendKeyText(out, key);
    out.push_back(']');
}

void Writer::RecordCycle(const Key& key, std::size_t ancestor) {
    if (m_rootKind == RootKind::Contents) {
        Fail("a table holds a table that contains it, which the contents of a table cannot rebuild");
        return;
    }
    std::string fixup = PathText(m_path.size());
    AppendSegment(fixup, m_path.size(), key);
    fixup.append(" = ", 3);
    fixup.append(PathText(ancestor + 1));
    fixup.push_back('\n');
    m_fixups.push_back(std::move(fixup));
}

void Writer::EmitFixups() {
    for (const std::string& fixup : m_fixups) {
        m_sink.Put(fixup);
    }
    m_fixups.clear();
}

void Writer::SaveGlobals(int holder) {
    m_rootKind = RootKind::Globals;
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    const int globals = lua_gettop(L);

    // Text that assigns the global getfenv cannot name the globals through it: it then
    // keeps them in a local first, under a name that no global has.
    lua_pushstring(L, "getfenv");
    lua_pushvalue(L, -1);
    lua_rawget(L, globals);
    const Key getfenvKey = ReadKey(L, -2);
    std::size_t unused = 0;
    const int metatableTop = lua_gettop(L);
    const int metatable = lua_getmetatable(L, globals) ? lua_gettop(L) : 0;
    const bool assignsGetfenv =
        Classify(metatable, metatableTop - 1, getfenvKey, metatableTop, &unused) != ValueKind::Skipped;
    lua_settop(L, globals);
    if (assignsGetfenv) {
        std::string local = "_globals";
        for (;;) {
            lua_pushstring(L, local.c_str());
            lua_rawget(L, globals);
            const bool taken = !lua_isnil(L, -1);
            lua_pop(L, 1);
            if (!taken) {
                break;
            }
            local.push_back('_');
        }
        m_rootReference = local;
        m_sink.Put("local " + local + " = getfenv()\n");
        m_registers = 1;
    }

    // The root itself may be saved by an override: its text is the whole value.
    lua_pushnumber(L, 0); // the key of the root, as the empty name gives it
    const int rootKey = lua_gettop(L);
    if (!TryOverride(holder, rootKey, globals) && !Stopped()) {
        m_path.push_back(PathStep{lua_topointer(L, globals), Key()});
        WriteContents(globals, 0, m_registers);
        m_path.pop_back();
    }
    if (!Stopped()) {
        m_sink.Put('\n');
    }
    lua_settop(L, globals - 1);
}

bool Writer::SaveEntry(int holder, int key) {
    m_rootKind = RootKind::Entry;
    const Key k = ReadKey(L, key);
    if (k.type == LUA_TNIL) {
        return false;
    }
    lua_pushvalue(L, key);
    lua_gettable(L, holder);
    const int value = lua_gettop(L);
    const int metatable = lua_getmetatable(L, holder) ? lua_gettop(L) : 0;
    std::size_t unused = 0;
    const ValueKind kind = Classify(metatable, key, k, value, &unused);
    if (kind == ValueKind::Skipped) {
        return false;
    }
    Indent(0);
    WriteKeyPart(k, 0, 0);
    if (kind == ValueKind::Scalar) {
        WriteScalar(value);
    } else if (!TryOverride(holder, key, value) && !Stopped()) {
        m_path.push_back(PathStep{lua_topointer(L, value), k});
        m_sink.Put(" \n{\n", 4);
        WriteContents(value, 1, k.IsName() ? 1 : 2);
        m_path.pop_back();
        if (!Stopped()) {
            m_sink.Put('}');
        }
    }
    if (!Stopped()) {
        m_sink.Put('\n');
        EmitFixups();
    }
    return true;
}

bool Writer::SaveContents(int holder, int key) {
    m_rootKind = RootKind::Contents;
    // The name must hold a table, and no bound variable (as GetType tells them).
    if (lua_getmetatable(L, holder)) {
        const bool bound = IsBoundVariable(L, lua_gettop(L), key);
        lua_pop(L, 1);
        if (bound) {
            return false;
        }
    }
    lua_pushvalue(L, key);
    lua_gettable(L, holder);
    const int table = lua_gettop(L);
    if (!lua_istable(L, table)) {
        return false;
    }
    m_path.push_back(PathStep{lua_topointer(L, table), Key()});
    WriteContents(table, 1, 1);
    m_path.pop_back();
    return true;
}

// ---- the protected boundary --------------------------------------------------------------

enum class SaveWhat { Globals, Entry, Contents };

struct SaveCall {
    SaveCall(SaveWhat what, DataStream* stream, bool indent, bool sortKeys)
        : what(what), stream(stream), indent(indent), sortKeys(sortKeys) {}
    SaveWhat what;
    DataStream* stream;
    bool indent;
    bool sortKeys;
    bool written = false; // SaveLuaVar: something was chosen for writing
    bool succeeded = false;
    std::string failure;
};

// Runs in a protected call with (call, current table, key) as arguments; the light
// userdata at index 1 keeps standard functions installed as save overrides from taking
// the writer's values for their arguments.
int ProtectedSave(lua_State* L) {
    SaveCall& call = *static_cast<SaveCall*>(lua_touserdata(L, 1));
    try {
        Writer writer(L, *call.stream, call.indent, call.sortKeys);
        switch (call.what) {
        case SaveWhat::Globals:
            writer.SaveGlobals(2);
            call.written = true;
            break;
        case SaveWhat::Entry:
            call.written = writer.SaveEntry(2, 3);
            break;
        case SaveWhat::Contents:
            call.written = writer.SaveContents(2, 3);
            break;
        }
        call.succeeded = writer.Finish();
        call.failure = writer.Failure();
    } catch (const std::exception& error) {
        call.succeeded = false;
        call.failure = error.what();
    }
    return 0;
}

// Holds the collector off for as long as it lives (see the top of the file).
class CollectorHold {
public:
    explicit CollectorHold(lua_State* L) : L(L), m_threshold(lua_getgcthreshold(L)) {
        lua_setgcthreshold(L, -1);
    }
    ~CollectorHold() {
        // Restoring may collect at once, and a collection may run __gc: protected.
        lua_cpcall(L, Restore, this);
        lua_settop(L, m_top);
    }
    CollectorHold(const CollectorHold&) = delete;
    CollectorHold& operator=(const CollectorHold&) = delete;

private:
    static int Restore(lua_State* L) {
        const CollectorHold& hold = *static_cast<const CollectorHold*>(lua_touserdata(L, 1));
        lua_setgcthreshold(L, hold.m_threshold);
        return 0;
    }
    lua_State* L;
    int m_threshold;
    int m_top = lua_gettop(L);
};

// Runs the save with the current table and, for one entry, the key that name stands for.
bool RunSave(Ostrel& config, SaveCall& call, bool pushKey, const char* name) {
    lua_State* L = config.GetState();
    const int top = lua_gettop(L);
    if (!lua_checkstack(L, 8)) {
        return false;
    }
    CollectorHold hold(L);
    // One host call (the state's instruction budget applies), and inside it a protected
    // call of its own, so that no error of the walk travels on, not even into a script
    // that saves from a native function.
    OstrelDetail::HostCall(L, &OstrelDetail::InternalAccess::Of(config), [&](lua_State* state) {
        lua_pushcfunction(state, ProtectedSave);
        lua_pushlightuserdata(state, &call);
        lua_pushvalue(state, top); // the current table
        int arguments = 2;
        if (pushKey) {
            luax_pushvarname(state, name);
            ++arguments;
        }
        if (lua_pcall(state, arguments, 0, 0) != 0) {
            call.succeeded = false;
            call.failure = lua_isstring(state, -1) ? lua_tostring(state, -1) : "an error without a message";
        }
    });
    lua_settop(L, top);
    if (!call.succeeded && !call.failure.empty()) {
        DiagTrace("LUA -- save: %s", call.failure.c_str());
    }
    return call.succeeded;
}

} // namespace

bool OstrelSave::SaveLua(Ostrel& config, bool indent, bool sortKeys, DataStream& stream) {
    SaveCall call(SaveWhat::Globals, &stream, indent, sortKeys);
    return RunSave(config, call, false, nullptr);
}

bool OstrelSave::SaveLua(Ostrel& config, bool indent, bool sortKeys, const char* path) {
    if (path == nullptr) {
        return false;
    }
    DataStreamHandle handle = VirtualFiles::OpenStream(path, STREAM_MODE_WRITE);
    if (!handle) {
        return false;
    }
    return SaveLua(config, indent, sortKeys, *handle);
}

bool OstrelSave::SaveLuaVar(Ostrel& config, const char* name, bool indent, bool sortKeys,
                            DataStream& stream) {
    if (name == nullptr) {
        return false;
    }
    if (name[0] == '\0') {
        // The empty name is the root: the whole globals table.
        return SaveLua(config, indent, sortKeys, stream);
    }
    SaveCall call(SaveWhat::Entry, &stream, indent, sortKeys);
    const bool succeeded = RunSave(config, call, true, name);
    return succeeded && call.written;
}

bool OstrelSave::WriteLuaTableContents(Ostrel& config, const char* name, bool indent, bool sortKeys,
                                       DataStream& stream) {
    if (name == nullptr) {
        return false;
    }
    SaveCall call(SaveWhat::Contents, &stream, indent, sortKeys);
    const bool succeeded = RunSave(config, call, true, name);
    return succeeded && call.written;
}
