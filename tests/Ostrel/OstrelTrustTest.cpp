// OstrelTrustTest.cpp: an untrusted state reaches files only under mounted aliases,
// loads source text only and cannot register io; a trusted state keeps Lua 5.0's
// behaviour.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../Platform/TempFolder.h"
#include "Lua/lua.h"
#include "Ostrel/OstrelSave.h"
#include "OstrelTestSupport.h"
#include "Platform/VirtualFiles.h"

namespace {

// Compared exactly behind a file name in one test and searched for inside longer messages in
// others, so it must match the loader's wording to the letter.
const char* const kRefused = "binary chunk refused: this state loads source text only";

// A tree with a mounted folder of mods and a file outside it that no mod may reach.
class TrustFiles {
public:
    TrustFiles() {
        namespace fs = std::filesystem;
        // The counter shows how often the file really ran, which its return value alone could not.
        folder.WriteFile("mods/ok.lua", "okRuns = (okRuns or 0) + 1\nreturn 'ok'\n");
        folder.WriteFile("mods/pkg.lua", "pkgRuns = (pkgRuns or 0) + 1\npkgName = _REQUIREDNAME\n");
        // The package requires itself while it is still loading, which gives require a loop to
        // detect.
        folder.WriteFile("mods/cycle.lua", "require('cycle')\n");
        folder.WriteFile("mods/broken.lua", "error('broken package')\n");
        // The three leading bytes are the UTF-8 byte order mark, which the loader has to skip
        // before parsing.
        folder.WriteFile("mods/bom.lua", "\xEF\xBB\xBFreturn 'bom'\n");
        folder.WriteFile("outside/secret.lua", "stolen = true\nreturn 'secret'\n");
        // The link's own path lies inside the mounted folder and its target outside, so a check of
        // the path text alone would let it through.
        fs::create_symlink(folder.PathOf("outside/secret.lua"), folder.PathOf("mods/leak.lua"));
        secret = folder.PathOf("outside/secret.lua");
        VirtualFiles::Mount("MODS", folder.PathOf("mods").c_str());
    }
    // Mounts are made through static calls and would outlast this object into the next test. The
    // body runs before the members are destroyed, so the mount is gone before the folder object
    // is.
    ~TrustFiles() { VirtualFiles::UnmountAll(); }

    // Writes a precompiled chunk, made by a trusted state, into the mods folder.
    void WriteBinaryChunk(const char* relative) {
        // The chunk is made in a state of its own, so the making leaves no trace in the state
        // under test. string.dump needs the string library.
        Ostrel maker("maker");
        maker.RegisterLibrary(Ostrel::STDLIB_STRING);
        lua_State* L = maker.GetState();
        // 48 is the exact length of the script text; change both together, since a smaller count
        // would cut off the closing parenthesis.
        ASSERT_EQ(luaL_loadbuffer(L, "return string.dump(function() stolen = true end)", 48, "=dump"), 0);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
        // A precompiled chunk contains zero bytes, so its length must come from Lua. Built from
        // the pointer alone, the string would end at the first zero.
        folder.WriteFile(relative, std::string(lua_tostring(L, -1), lua_strlen(L, -1)));
        lua_pop(L, 1);
    }

    TempFolder folder;
    std::string secret;
};

class UntrustedTest : public OstrelFixture {
protected:
    // The base class and the files member are constructed before this body runs, so the state and
    // the mounted folder already exist here.
    UntrustedTest() : OstrelFixture(Ostrel::UNTRUSTED) {
        files.WriteBinaryChunk("mods/chunk.luac");
        ostrel.RegisterLibrary(Ostrel::STDLIB_STRING);
    }
    TrustFiles files;
};

// Uses the fixture's default trust. The test writes the binary chunk and registers the string
// library itself.
class TrustedTest : public OstrelFixture {
protected:
    TrustFiles files;
};

TEST_F(UntrustedTest, FilesOpenOnlyUnderMountedAliases) {
    EXPECT_EQ(ostrel.GetTrust(), Ostrel::UNTRUSTED);
    // loadfile fails with nil and a message, pcall with false and a message. second picks out the
    // message in both cases.
    Run("function second(a, b) return b end");
    const std::string outside = "cannot read " + files.secret + ": outside the mounted folders";
    struct Case {
        std::string expression;
        std::string expected;
    } const cases[] = {
        {"dofile('MODS:ok.lua')", "ok"},
        {"loadfile('mods:ok.lua')()", "ok"},
        {"dofile('MODS:bom.lua')", "bom"},
        {"second(pcall(dofile, '" + files.secret + "'))", outside},
        {"second(loadfile('" + files.secret + "'))", outside},
        {"second(loadfile('MODS:leak.lua'))", "cannot read MODS:leak.lua: outside the mounted folders"},
        {"second(loadfile('MODS:../outside/secret.lua'))",
         "cannot read MODS:../outside/secret.lua: outside the mounted folders"},
        {"second(loadfile('OTHER:secret.lua'))", "cannot read OTHER:secret.lua: outside the mounted folders"},
        {"second(loadfile())", "cannot read stdin: outside the mounted folders"},
        {"second(pcall(dofile))", "cannot read stdin: outside the mounted folders"},
        {"second(loadfile('MODS:absent.lua'))", "cannot read MODS:absent.lua: No such file or directory"},
        {"second(loadfile('MODS:chunk.luac'))", std::string("MODS:chunk.luac: ") + kRefused},
        {"okRuns", "2"},
        {"stolen", "nil"},
    };
    // The cases share one state and their order counts. ok.lua runs once through dofile and once
    // through the loaded function, so okRuns is 2 by the time it is read, and stolen is read after
    // the attempts on the outside file.
    for (const Case& test : cases) {
        EXPECT_EQ(Eval(test.expression), test.expected) << test.expression;
    }
}

TEST_F(UntrustedTest, EveryLoaderRefusesPrecompiledChunks) {
    Run("function second(a, b) return b end");
    EXPECT_NE(Eval("second(loadstring(string.dump(function() stolen = true end)))").find(kRefused),
              std::string::npos);
    // These four bytes are the signature that opens a Lua precompiled chunk; they are enough for a
    // refusal, with no body behind them.
    EXPECT_FALSE(ostrel.RunString("\x1bLua", false));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find(kRefused), std::string::npos) << alerts[0];

    // Emptied so that the count of one below covers the import alone.
    alerts.clear();
    OstrelSave::VirtualFilesOnImport(ostrel);
    EXPECT_FALSE(ostrel.RunString("import('MODS:chunk.luac')", false));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find(kRefused), std::string::npos) << alerts[0];

    DataStreamHandle chunk = VirtualFiles::OpenStream("MODS:chunk.luac", STREAM_MODE_READ);
    ASSERT_TRUE(chunk);
    EXPECT_FALSE(OstrelSave::LoadLua(ostrel, *chunk));
    // This loader's message arrives through the print callback, not as an alert.
    EXPECT_NE(printed.find(kRefused), std::string::npos) << printed;
    // The dumped function sets stolen, so nil shows that none of the routes above ran it.
    EXPECT_EQ(Eval("stolen"), "nil");
}

TEST_F(UntrustedTest, RequireKeepsItsRulesButSearchesMountsOnly) {
    Run("LUA_PATH = 'MODS:?.lua'\n"
        "require('pkg'); require('pkg')\n"
        "ok1, loop = pcall(require, 'cycle')\n"
        "ok2, broken = pcall(require, 'broken')\n"
        "ok3, brokenAgain = pcall(require, 'broken')\n");
    // The second require finds the package already loaded and does not run the file again.
    EXPECT_EQ(Eval("pkgRuns"), "1");
    EXPECT_EQ(Eval("pkgName"), "pkg");
    // The file returns nothing, so true is recorded for it.
    EXPECT_EQ(Eval("_LOADED.pkg"), "true");
    EXPECT_EQ(Eval("_REQUIREDNAME"), "nil");
    EXPECT_NE(Eval("loop").find("loop requiring package `cycle'"), std::string::npos) << Eval("loop");
    EXPECT_NE(Eval("broken").find("broken package"), std::string::npos) << Eval("broken");
    // A failed package is tried again, not remembered.
    EXPECT_EQ(Eval("broken == brokenAgain"), "true");
    // A failure leaves no entry behind, which is what lets the next require run the file again.
    EXPECT_EQ(Eval("_LOADED.broken"), "nil");

    const std::string outsidePath = files.folder.PathOf("outside") + "/?.lua";
    // The outside template comes first, so an unconfined search would find and run secret.lua
    // there. It is passed over, the mods folder has no such file, and the error quotes the whole
    // path.
    Run("LUA_PATH = '" + outsidePath + ";MODS:?.lua'\nok, message = pcall(require, 'secret')");
    EXPECT_EQ(Eval("message"), "could not load package `secret' from path `" + outsidePath + ";MODS:?.lua'");
    EXPECT_EQ(Eval("stolen"), "nil");
}

TEST_F(UntrustedTest, ImportThroughTheFileServiceIsConfinedToo) {
    OstrelSave::VirtualFilesOnImport(ostrel);
    Run("import('MODS:ok.lua')");
    EXPECT_EQ(Eval("okRuns"), "1");
    for (const std::string& name : {files.secret, std::string("MODS:leak.lua")}) {
        alerts.clear();
        EXPECT_FALSE(ostrel.RunString(("import('" + name + "')").c_str(), false));
        ASSERT_EQ(alerts.size(), 1u);
        // Position 0 requires the alert to begin with this text; what follows it is left open.
        EXPECT_EQ(alerts[0].find("failed to import '" + name + "', file failed to open"), 0u) << alerts[0];
    }
    EXPECT_EQ(Eval("stolen"), "nil");
}

TEST_F(UntrustedTest, IoAndOsCannotBeRegistered) {
    // The spellings check that the refusal ignores case.
    for (const char* name : {"io", "IO", "Io"}) {
        EXPECT_FALSE(ostrel.RegisterLibrary(name)) << name;
    }
    EXPECT_FALSE(ostrel.DeRegisterLibrary(Ostrel::STDLIB_IO));
    EXPECT_EQ(Eval("type(io)"), "nil");
    // os is checked along with io because registering the io library in a trusted state brings in
    // both tables.
    EXPECT_EQ(Eval("type(os)"), "nil");
    for (const char* name : {Ostrel::STDLIB_TABLE, Ostrel::STDLIB_MATH}) {
        EXPECT_TRUE(ostrel.RegisterLibrary(name)) << name;
    }
    EXPECT_FALSE(ostrel.RegisterLibrary(nullptr));
}

// The default stays Lua 5.0's: any path, precompiled chunks, io.
TEST_F(TrustedTest, TheDefaultStateIsUnconfined) {
    EXPECT_EQ(ostrel.GetTrust(), Ostrel::TRUSTED);
    files.WriteBinaryChunk("mods/chunk.luac");
    ostrel.RegisterLibrary(Ostrel::STDLIB_STRING);
    EXPECT_EQ(Eval("dofile('" + files.secret + "')"), "secret");
    // This is the link the untrusted state refused. It is loaded but not called, so the type is
    // enough to check.
    EXPECT_EQ(Eval("type(loadfile('" + files.folder.PathOf("mods/leak.lua") + "'))"), "function");
    EXPECT_EQ(Eval("type(loadstring(string.dump(function() end)))"), "function");
    EXPECT_EQ(Eval("type(loadfile('" + files.folder.PathOf("mods/chunk.luac") + "'))"), "function");
    EXPECT_TRUE(ostrel.RegisterLibrary(Ostrel::STDLIB_IO));
    EXPECT_EQ(Eval("type(io.open)"), "function");
    EXPECT_EQ(Eval("type(os.remove)"), "function");
}

} // namespace
