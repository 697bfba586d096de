// OstrelImportTest.cpp: script import through the host's import callback, once per name.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Lua/lua.h"
#include "Ostrel/Ostrel.h"
#include "OstrelTestSupport.h"

namespace {

// Hands out its text three bytes at a time and counts the living importers.
class PieceImporter : public Ostrel::Importer {
public:
    // The counter goes up here and down in the destructor, so it shows whether the importers
    // handed to the state have been deleted.
    PieceImporter(std::string text, int& alive) : m_text(std::move(text)), m_alive(alive) { ++m_alive; }
    ~PieceImporter() override { --m_alive; }
    void Read(const char*& data, unsigned& size) override {
        // The last piece may be shorter, and after it the size is 0, which marks the end: a text
        // of 7 bytes comes as 3, 3, 1 and 0. The pointers lead into m_text and stay valid while
        // the importer lives.
        const std::size_t piece = std::min<std::size_t>(3, m_text.size() - m_position);
        data = m_text.data() + m_position;
        size = static_cast<unsigned>(piece);
        m_position += piece;
    }

private:
    std::string m_text;
    std::size_t m_position = 0;
    int& m_alive;
};

// Fails at the first read, after the callback has already returned an importer, so the error
// arises while the text is being loaded and not while it is being opened.
class ThrowingImporter : public Ostrel::Importer {
public:
    void Read(const char*&, unsigned&) override { throw std::runtime_error("disk on fire"); }
};

// Scripts by name; every request is recorded.
class ImportTest : public OstrelFixture {
protected:
    ImportTest() {
        // The name is recorded before the lookup, so requests for unknown scripts count too; those
        // get null. An importer that is returned belongs to the state, which has to delete it.
        ostrel.SetOnImport([this](const char* name) -> Ostrel::Importer* {
            requests.push_back(name);
            const auto script = scripts.find(name);
            return script == scripts.end() ? nullptr : new PieceImporter(script->second, alive);
        });
    }
    // The base fixture, with its state, still exists at this point. A count of 0 therefore means
    // that each importer was deleted during the test, not when the state closed.
    ~ImportTest() override { EXPECT_EQ(alive, 0); }

    // The import record of name, as text ("none" when there is none).
    std::string Record(const char* name, bool numberKey = false) {
        lua_pushstring(L(), "_ImportTable");
        lua_rawget(L(), LUA_REGISTRYINDEX);
        // Number and string keys are separate entries in a Lua table, so the caller chooses which
        // of the two to look up.
        if (numberKey) {
            lua_pushnumber(L(), std::stod(name));
        } else {
            lua_pushstring(L(), name);
        }
        lua_rawget(L(), -2);
        const std::string record = lua_isnumber(L(), -1) ? lua_tostring(L(), -1) : "none";
        // The text has been copied into a std::string by now; popping the record and the table
        // earlier could let its memory go.
        lua_pop(L(), 2);
        return record;
    }

    std::map<std::string, std::string> scripts;
    std::vector<std::string> requests;
    int alive = 0;
};

TEST_F(ImportTest, ANameRunsOnce) {
    scripts["lib"] = "count = (count or 0) + 1";
    Run("import('lib') import('lib')");
    EXPECT_EQ(Eval("count"), "1");
    EXPECT_EQ(requests, std::vector<std::string>{"lib"});
    // 303 is what the record holds once the import has finished; a later test sees 101 while it is
    // still under way.
    EXPECT_EQ(Record("lib"), "303");

    scripts["LIB"] = "upper = true";
    Run("import('LIB')"); // names differ by case: another import
    EXPECT_EQ(Eval("upper"), "true");
    EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(ImportTest, ALeadingByteOrderMarkIsSkipped) {
    // The importer hands out three bytes at a time: the mark is the whole first piece.
    scripts["marked.lua"] = "\xEF\xBB\xBFvalue = 7\n";
    scripts["late.lua"] = "late = 1\n\xEF\xBB\xBF";
    Run("import('marked.lua')");
    // To Lua's reader an empty piece means the end of the text. If the skipped mark were passed on
    // as one, the chunk would be empty and value would be nil.
    EXPECT_EQ(Eval("value"), "7");
    // Anywhere else it is what it is: text that does not compile.
    EXPECT_FALSE(ostrel.RunString("import('late.lua')", false));
    // The whole text is compiled before any of it runs, so even the valid first line has no
    // effect.
    EXPECT_EQ(Eval("late"), "nil");
}

TEST_F(ImportTest, ACycleRunsEachScriptOnce) {
    scripts["a"] =
        "order = (order or '') .. 'a1 ' before = true import('b') after = true order = order .. 'a2 '";
    scripts["b"] = "order = order .. 'b ' import('a') sawBefore = before sawAfter = after";
    // Script a writes 'a1 ', sets before and imports b. When b imports a, the record of a already
    // exists, so the call returns at once; b sees before set and after still nil. Then a goes on
    // and writes 'a2 '.
    Run("import('a')");
    EXPECT_EQ(Eval("order"), "a1 b a2 ");
    EXPECT_EQ(Eval("sawBefore"), "true");
    EXPECT_EQ(Eval("sawAfter"), "nil");
    EXPECT_EQ(Record("a"), "303");
    EXPECT_EQ(Record("b"), "303");
}

TEST_F(ImportTest, TheRecordSaysRunningWhileTheScriptRuns) {
    scripts["probe"] = "probed = true";
    std::string recordDuringImport;
    // Replaces the fixture's callback with one that reads the record at the moment the host is
    // asked, which shows that the record is made before the request.
    ostrel.SetOnImport([this, &recordDuringImport](const char* name) -> Ostrel::Importer* {
        recordDuringImport = Record(name);
        return new PieceImporter(scripts[name], alive);
    });
    Run("import('probe')");
    EXPECT_EQ(recordDuringImport, "101");
}

TEST_F(ImportTest, FailuresReachTheImportingScriptWithTheCallStackAndLeaveNoRecord) {
    scripts["broken"] = "x = = 1";
    scripts["raises"] = "error('inside raises')";
    struct {
        const char* name;
        const char* message;
    } const cases[] = {
        {"missing", "failed to import 'missing', file failed to open"},
        {"broken", "[string \"broken\"]:1:"}, // the compiler's message names the chunk
        {"raises", "inside raises"},
    };
    // The three names fail at different stages: opening, compiling and running. Each must give one
    // alert and take back its record.
    for (const auto& c : cases) {
        alerts.clear();
        EXPECT_FALSE(ostrel.RunString((std::string("import('") + c.name + "')").c_str(), false)) << c.name;
        ASSERT_EQ(alerts.size(), 1u) << c.name;
        EXPECT_NE(alerts[0].find(c.message), std::string::npos) << alerts[0];
        EXPECT_NE(alerts[0].find("\n  "), std::string::npos) << alerts[0]; // call stack lines
        // A record left behind would make the next import of this name return as if the script
        // were running or done.
        EXPECT_EQ(Record(c.name), "none") << c.name;
    }

    // A failed name is tried again.
    const std::size_t before = requests.size();
    scripts["missing"] = "found = true";
    Run("import('missing')");
    // Exactly one more request shows that the host was asked again after the earlier failure.
    EXPECT_EQ(requests.size(), before + 1);
    EXPECT_EQ(Eval("found"), "true");
}

TEST_F(ImportTest, InvalidNamesAndMissingCallbacks) {
    // A table, no argument at all and an empty name are refused with the same message.
    const char* const messages[][2] = {
        {"import({})", "import called without valid parameters"},
        {"import()", "import called without valid parameters"},
        {"import('')", "import called without valid parameters"},
    };
    for (const auto& m : messages) {
        alerts.clear();
        EXPECT_FALSE(ostrel.RunString(m[0], false));
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_NE(alerts[0].find(m[1]), std::string::npos) << alerts[0];
    }

    // An empty callback counts as no callback: the import fails with its own message and leaves no
    // record.
    ostrel.SetOnImport(Ostrel::ImportCallback());
    alerts.clear();
    EXPECT_FALSE(ostrel.RunString("import('any')", false));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("import not set for this state"), std::string::npos) << alerts[0];
    EXPECT_EQ(Record("any"), "none");
}

TEST_F(ImportTest, ANumberNameIsANumberKeyAndReachesTheCallbackAsText) {
    scripts["5"] = "five = true";
    // The argument stays a number as the record's key, while the callback gets the text "5" and
    // finds the script under it.
    Run("import(5)");
    EXPECT_EQ(requests, std::vector<std::string>{"5"});
    EXPECT_EQ(Record("5", true), "303");
    EXPECT_EQ(Record("5"), "none");
}

TEST_F(ImportTest, ExceptionsOfTheHostBecomeScriptErrors) {
    ostrel.SetOnImport([](const char*) -> Ostrel::Importer* { throw std::runtime_error("no such drive"); });
    EXPECT_FALSE(ostrel.RunString("import('x')", false));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("no such drive"), std::string::npos) << alerts[0];

    alerts.clear();
    // Here the exception comes from the importer's Read and no longer from the callback, so the
    // record already exists and has to be removed.
    ostrel.SetOnImport([](const char*) -> Ostrel::Importer* { return new ThrowingImporter; });
    EXPECT_FALSE(ostrel.RunString("import('y')", false));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("disk on fire"), std::string::npos) << alerts[0];
    EXPECT_EQ(Record("y"), "none");
}

TEST_F(ImportTest, AScriptMaySupplyItsOwnLoader) {
    // import calls the global _ImportCallback with the name and runs the function it returns.
    // Replacing that global bypasses the host's callback, so requests stays empty.
    Run("_ImportCallback = function(name) return function() loaded = name end end");
    Run("import('custom')");
    EXPECT_EQ(Eval("loaded"), "custom");
    EXPECT_TRUE(requests.empty());
}

} // namespace
