// DiagTest.cpp: fatal diagnostics end the process with their location and message,
// handlers receive exactly what was formatted, and null handlers restore standard
// error.
#include "Platform/Diag.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Checks the diagnostics in two ways. Where the process must end, the call runs in a death test's
// child process and its standard error is matched against a regular expression. Elsewhere a
// handler hands the result back to the test: CollectTrace appends to g_traces, and ThrowFatal
// throws. Handlers and g_traces outlast a single test, so the fixture's TearDown resets them.
std::vector<std::string> g_traces;
void CollectTrace(const char* message) {
    g_traces.push_back(message);
}

// Carries a fatal handler's arguments out to the test, as copies that stay valid after the stack
// unwinds.
struct FatalCaught {
    std::string file;
    int line;
    std::string message;
};
// Throwing is what brings control back to the test, since DiagFatal aborts once a handler returns.
void ThrowFatal(const char* file, int line, const char* message) {
    throw FatalCaught{file, line, message};
}

// The HANDLED prefix tells this output from the built-in FATAL line.
void PrintAndReturn(const char* file, int line, const char* message) {
    std::fprintf(stderr, "HANDLED %s %d %s\n", file, line, message);
}

class DiagTest : public ::testing::Test {
protected:
    // The threadsafe style runs the test program afresh for the child instead of only forking.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void TearDown() override {
        // Null puts the standard error output back, so no handler leaks into the next test.
        DiagSetTraceHandler(nullptr);
        DiagSetFatalHandler(nullptr);
        g_traces.clear();
    }
};

TEST_F(DiagTest, FatalWritesLocationAndMessageThenAborts) {
    EXPECT_EXIT(
        {
            DiagSetLocation("Shared/Cross/Ostrel/Ostrel.cpp", 217);
            DiagFatal("LUA -- ostrel '%s'", "units.scout");
        },
        ::testing::KilledBySignal(SIGABRT),
        "FATAL Shared/Cross/Ostrel/Ostrel.cpp:217: LUA -- ostrel 'units.scout'\n");
}

// A handler cannot keep the process alive by returning: its line appears and SIGABRT still
// follows. The parentheses are escaped because the expected text is a regular expression.
TEST_F(DiagTest, FatalHandlerThatReturnsIsFollowedByAbort) {
    EXPECT_EXIT(
        {
            DiagSetFatalHandler(PrintAndReturn);
            DiagSetLocation("LuaHooks.cpp", 9);
            DiagFatal("LUA -- Fatal error (%d)", 1);
        },
        ::testing::KilledBySignal(SIGABRT), "HANDLED LuaHooks.cpp 9 LUA -- Fatal error \\(1\\)");
}

TEST_F(DiagTest, FatalHandlerGetsFullMessageAndLocationIsUsedOnce) {
    DiagSetFatalHandler(ThrowFatal);
    // 3000 characters, to show that the message reaches the handler uncut.
    std::string longName(3000, 'n');
    try {
        DiagSetLocation("LuaBinding.cpp", 88);
        DiagFatal("LUA -- ostrel '%s'", longName.c_str());
        FAIL() << "DiagFatal returned";
    } catch (const FatalCaught& caught) {
        EXPECT_EQ(caught.file, "LuaBinding.cpp");
        EXPECT_EQ(caught.line, 88);
        EXPECT_EQ(caught.message, "LUA -- ostrel '" + longName + "'");
    }
    // No location was set for this one: the previous must not be reused.
    try {
        DiagFatal("LUA -- ref");
        FAIL() << "DiagFatal returned";
    } catch (const FatalCaught& caught) {
        EXPECT_EQ(caught.file, "?");
        EXPECT_EQ(caught.line, 0);
        EXPECT_EQ(caught.message, "LUA -- ref");
    }
}

TEST_F(DiagTest, TraceReachesHandlerAndReturns) {
    DiagSetTraceHandler(CollectTrace);
    std::string longName(1000, 'x');
    DiagTrace("LUAGAMEDATA -- Could not find %s", "tank.lua");
    DiagTrace("LUAGAMEDATA -- Could not Load %s", longName.c_str());
    ASSERT_EQ(g_traces.size(), 2u);
    // The handler receives the bare text, with no prefix or line break added.
    EXPECT_EQ(g_traces[0], "LUAGAMEDATA -- Could not find tank.lua");
    EXPECT_EQ(g_traces[1], "LUAGAMEDATA -- Could not Load " + longName);
}

TEST_F(DiagTest, NullTraceHandlerRestoresStandardError) {
    DiagSetTraceHandler(CollectTrace);
    DiagSetTraceHandler(nullptr);
    ::testing::internal::CaptureStderr();
    DiagTrace("note %d", 7);
    std::string written = ::testing::internal::GetCapturedStderr();
    // Unlike the handler, standard error gets a line break after the message.
    EXPECT_EQ(written, "note 7\n");
    EXPECT_TRUE(g_traces.empty());
}

// The anchors ^ and $ make the FATAL line the whole output, so a HANDLED line from the replaced
// handler would fail the match.
TEST_F(DiagTest, NullFatalHandlerRestoresStandardError) {
    EXPECT_EXIT(
        {
            DiagSetFatalHandler(PrintAndReturn);
            DiagSetFatalHandler(nullptr);
            DiagSetLocation("a.cpp", 1);
            DiagFatal("plain");
        },
        ::testing::KilledBySignal(SIGABRT), "^FATAL a.cpp:1: plain\n$");
}

} // namespace
