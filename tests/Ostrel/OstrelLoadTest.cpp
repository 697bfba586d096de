// OstrelLoadTest.cpp: loading text from streams and files, the stream importer and
// import through the file service.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../Platform/TempFolder.h"
#include "Lua/lua.h"
#include "Ostrel/OstrelSave.h"
#include "OstrelTestSupport.h"
#include "Platform/VirtualFiles.h"

namespace {

// A memory stream that records the size of every read asked of it, and can be made
// to deliver fewer bytes than its length promises or to throw.
class RecordingStream : public DataStream {
public:
    // promised sets the length the stream reports; 0 means the true length of the text.
    explicit RecordingStream(std::string text, unsigned promised = 0)
        : m_text(std::move(text)), m_length(promised != 0 ? promised : static_cast<unsigned>(m_text.size())) {
    }

    unsigned Read(void* buffer, unsigned count) override {
        // The request is noted before the possible exception, so a failing read is recorded as
        // well.
        reads.push_back(count);
        if (throwOnRead) {
            throw std::runtime_error("device gone");
        }
        // m_position grows by delivered bytes, at most what is available, so it cannot pass the
        // end and the unsigned subtraction cannot wrap.
        const unsigned available = static_cast<unsigned>(m_text.size()) - m_position;
        const unsigned delivered = std::min(count, available);
        m_text.copy(static_cast<char*>(buffer), delivered, m_position);
        m_position += delivered;
        // The position advances by what was asked, as a stream over a shrunken file would.
        m_reported += count;
        return delivered;
    }
    unsigned Write(const void*, unsigned) override { return 0; }
    // The count of requested bytes is capped at the promised length, because the last request may
    // ask for more than is left.
    unsigned GetPos() const override { return std::min(m_reported, m_length); }
    unsigned GetLen() const override { return m_length; }

    std::vector<unsigned> reads;
    bool throwOnRead = false;

private:
    std::string m_text;
    unsigned m_length;
    unsigned m_position = 0;
    unsigned m_reported = 0;
};

// A memory stream holding text, at position 0.
struct TextStream : MemoryStream {
    explicit TextStream(const std::string& text) {
        Open(0, STREAM_MODE_READWRITE);
        Write(text.data(), static_cast<unsigned>(text.size()));
        // Writing moved the position to the end of the text, so it is set back for the reader.
        SetPos(0);
    }
};

class LoadTest : public OstrelFixture {
protected:
    // The stream is gone when this returns; what the chunk returned remains on the state's stack
    // for the caller to remove.
    bool Load(const std::string& text) {
        TextStream stream(text);
        return OstrelSave::LoadLua(ostrel, stream);
    }
};

TEST_F(LoadTest, RunsTheTextAndKeepsItsResultsOnTheStack) {
    const int top = lua_gettop(L());
    EXPECT_TRUE(Load("x = 4 y = 'why'\nreturn x + 1, 'two'"));
    EXPECT_EQ(Eval("x .. y"), "4why");
    // Unlike RunString, a load leaves the results in place: x + 1 = 5 and 'two' raise the stack by
    // 2, and the caller has to drop them, as done below.
    ASSERT_EQ(lua_gettop(L()), top + 2);
    EXPECT_EQ(lua_tonumber(L(), -2), 5);
    EXPECT_STREQ(lua_tostring(L(), -1), "two");
    lua_settop(L(), top);

    // An empty text is a valid chunk: it succeeds, returns nothing and reports nothing.
    EXPECT_TRUE(Load(""));
    EXPECT_EQ(lua_gettop(L()), top);
    EXPECT_TRUE(printed.empty());
    EXPECT_TRUE(alerts.empty());
}

TEST_F(LoadTest, CompileErrorGoesToPrintAndChangesNothing) {
    Run("kept = 1");
    const int top = lua_gettop(L());
    // The error is on the second line, which the message gives as ":2:". The assignment on the
    // first line must not take effect, because nothing runs until everything compiles.
    EXPECT_FALSE(Load("kept = 2\nthis is not lua"));
    EXPECT_EQ(Eval("kept"), "1");
    EXPECT_TRUE(alerts.empty());
    // One message: chunk name, line and the compiler's text, then print's line feed.
    EXPECT_NE(printed.find("MemoryStream"), std::string::npos) << printed;
    EXPECT_NE(printed.find(":2:"), std::string::npos) << printed;
    EXPECT_EQ(printed.back(), '\n');
    // The first line feed is also the last character, so the message is a single line.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1);
    EXPECT_EQ(lua_gettop(L()), top);

    // The message is text, not a format.
    printed.clear();
    TextStream formatLike("= =");
    // The stream name becomes part of the message. If the message were used as a format, these
    // directives would be interpreted; they must come out unchanged.
    formatLike.SetStreamName("%s%d%n");
    EXPECT_FALSE(OstrelSave::LoadLua(ostrel, formatLike));
    EXPECT_NE(printed.find("%s%d%n"), std::string::npos) << printed;
}

TEST_F(LoadTest, RunErrorGoesToAlertAndKeepsEarlierAssignments) {
    const int top = lua_gettop(L());
    // Calling a nil value fails at run time on the second line, so the first assignment stands and
    // the third is not reached. Such errors go to alert, while compile errors go to print.
    EXPECT_FALSE(Load("before = true\nundefined_function()\nafter = true"));
    EXPECT_EQ(Eval("before"), "true");
    EXPECT_EQ(Eval("after"), "nil");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("undefined_function"), std::string::npos) << alerts[0];
    EXPECT_TRUE(printed.empty());
    EXPECT_EQ(lua_gettop(L()), top);
}

TEST_F(LoadTest, FailingPrintOrAlertMakesTheLoadFailWithoutEscaping) {
    const int top = lua_gettop(L());
    // The load reports through the script's own globals, which a script may replace. First each
    // one fails, then both are missing; the load must still return false and keep the stack level.
    Run("print = function() error('print broke') end");
    EXPECT_FALSE(Load("= ="));
    Run("_ALERT = function() error('alert broke') end");
    EXPECT_FALSE(Load("error('run')"));
    Run("print = nil _ALERT = nil");
    EXPECT_FALSE(Load("= ="));
    EXPECT_FALSE(Load("error('run')"));
    EXPECT_EQ(lua_gettop(L()), top);
    EXPECT_TRUE(Load("fine = 1"));
}

TEST_F(LoadTest, EndlessTextStopsAtTheInstructionBudget) {
    ostrel.SetInstructionBudget(100000);
    EXPECT_FALSE(Load("while true do end"));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("instruction budget exhausted"), std::string::npos) << alerts[0];
    // The exhausted budget must not carry over: a later load runs normally.
    EXPECT_TRUE(Load("after = 1"));
}

TEST_F(LoadTest, StateTakesTheStreamNameOnlyWhenItHasNone) {
    TextStream named("x = 1");
    named.SetStreamName("saves/slot1.lua");
    ASSERT_TRUE(OstrelSave::LoadLua(ostrel, named));
    // The fixture's state already has the name "test", which the stream's name must not replace.
    EXPECT_STREQ(ostrel.GetName(), "test");

    // This state is separate from the fixture's, so it needs an alert callback of its own to catch
    // the message.
    Ostrel unnamed("");
    TextStream again("error('where')");
    again.SetStreamName("saves/slot1.lua");
    std::string alert;
    unnamed.SetOnAlert([&alert](const char* text) { alert = text; });
    EXPECT_FALSE(OstrelSave::LoadLua(unnamed, again));
    EXPECT_STREQ(unnamed.GetName(), "saves/slot1.lua");
    // The stream's name is the chunk name.
    EXPECT_NE(alert.find("saves/slot1.lua"), std::string::npos) << alert;
}

TEST_F(LoadTest, ReadsInPiecesOf2048AndStopsWhereTheStreamEnds) {
    std::string text = "x = 0\n-- ";
    // The rest of the 5000 characters extends the comment, so the text still compiles while it
    // spans several reads.
    text.resize(5000, 'a');
    RecordingStream stream(text);
    ASSERT_TRUE(OstrelSave::LoadLua(ostrel, stream));
    // 2048 + 2048 + 904 = 5000: the last request asks for just the remainder, and no further read
    // follows.
    EXPECT_EQ(stream.reads, (std::vector<unsigned>{2048, 2048, 904}));

    // A stream that promises 10000 bytes but holds 20: only the bytes read are text.
    RecordingStream shortStream("short = 'complete'\n", 10000);
    EXPECT_TRUE(OstrelSave::LoadLua(ostrel, shortStream));
    EXPECT_EQ(Eval("short"), "complete");
    // The first read gets the whole text and the second gets 0 bytes. That ends the loading
    // although the position is still far from the promised 10000.
    EXPECT_EQ(shortStream.reads.size(), 2u);

    RecordingStream broken("x = 1");
    broken.throwOnRead = true;
    printed.clear();
    EXPECT_FALSE(OstrelSave::LoadLua(ostrel, broken));
    // An exception from the stream is reported through print, like a compile error, and does not
    // reach the caller.
    EXPECT_NE(printed.find("device gone"), std::string::npos) << printed;
}

TEST(StreamImporter, HandsOutPiecesOf4096ThenTheEnd) {
    DataStreamHandle handle(new RecordingStream(std::string(10000, 'a')));
    OstrelSave::Importer importer(handle);
    // The importer takes the stream over from the handle, which is empty afterwards and must not
    // be used to reach the stream.
    EXPECT_FALSE(handle.IsValid());
    std::vector<unsigned> sizes;
    const char* data = nullptr;
    unsigned size = 0;
    for (int i = 0; i < 3; ++i) {
        importer.Read(data, size);
        ASSERT_NE(data, nullptr);
        sizes.push_back(size);
    }
    // 4096 + 4096 + 1808 = 10000, so the last piece is shorter than the others.
    EXPECT_EQ(sizes, (std::vector<unsigned>{4096, 4096, 1808}));
    EXPECT_EQ(std::string(data, size), std::string(1808, 'a'));
    importer.Read(data, size);
    // Both outputs must be overwritten at the end, since the variables still hold the previous
    // piece.
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
}

class FileImportTest : public LoadTest {
protected:
    FileImportTest() { VirtualFiles::Mount("SCRIPTS", folder.Path().c_str()); }
    // The body of the destructor runs before the member folder is destroyed, so the mount is
    // removed while its folder still exists.
    ~FileImportTest() override { VirtualFiles::Unmount("SCRIPTS"); }
    TempFolder folder;
};

TEST_F(FileImportTest, LoadsAndSavesThroughPaths) {
    folder.WriteFile("state.lua", "fromFile = 'yes'\n");
    EXPECT_TRUE(OstrelSave::LoadLua(ostrel, "SCRIPTS:state.lua"));
    EXPECT_EQ(Eval("fromFile"), "yes");
    // A missing file and a null path just give false; neither print nor alert is used, unlike for
    // errors in the text itself.
    EXPECT_FALSE(OstrelSave::LoadLua(ostrel, "SCRIPTS:missing.lua"));
    EXPECT_FALSE(OstrelSave::LoadLua(ostrel, static_cast<const char*>(nullptr)));
    EXPECT_TRUE(printed.empty());
    EXPECT_TRUE(alerts.empty());
}

TEST_F(FileImportTest, ImportsFilesByPathOncePerName) {
    folder.WriteFile("lib/colors.lua", "count = (count or 0) + 1\n");
    folder.WriteFile("lib/colors", "plain = true\n");
    // This callback would make every import fail, so the imports below succeed only if
    // VirtualFilesOnImport replaces it.
    ostrel.SetOnImport([](const char*) -> Ostrel::Importer* { return nullptr; });
    OstrelSave::VirtualFilesOnImport(ostrel);

    Run("import('SCRIPTS:lib/colors.lua') import('SCRIPTS:lib/colors.lua')");
    EXPECT_EQ(Eval("count"), "1");
    // A second import of the name does not open the file again.
    folder.WriteFile("lib/colors.lua", "count = 100\n");
    Run("import('SCRIPTS:lib/colors.lua')");
    // Reading the changed file would have set count to 100.
    EXPECT_EQ(Eval("count"), "1");
    // No extension is tried for another.
    Run("import('SCRIPTS:lib/colors')");
    EXPECT_EQ(Eval("plain"), "true");
    EXPECT_EQ(Eval("count"), "1");
}

TEST_F(FileImportTest, MissingOrRefusedPathsFailAndAreTriedAgain) {
    OstrelSave::VirtualFilesOnImport(ostrel);
    folder.WriteFile("outside.lua", "escaped = true\n");
    // The mount covers a subfolder, so outside.lua lies one level above its root, where a path
    // with ".." would lead.
    VirtualFiles::Mount("INNER", folder.PathOf("inner").c_str());
    EXPECT_FALSE(ostrel.RunString("import('SCRIPTS:later.lua')", false));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("failed to import 'SCRIPTS:later.lua', file failed to open"), std::string::npos)
        << alerts[0];
    EXPECT_FALSE(ostrel.RunString("import('INNER:../outside.lua')", false));
    // The file exists and would set escaped, so nil shows that the path was refused before its
    // text could run.
    EXPECT_EQ(Eval("escaped"), "nil");
    VirtualFiles::Unmount("INNER");

    // The file appears after the failed attempt. The same name now loads, because the failure left
    // no record of it.
    folder.WriteFile("later.lua", "later = 'found'\n");
    Run("import('SCRIPTS:later.lua')");
    EXPECT_EQ(Eval("later"), "found");
}

} // namespace
