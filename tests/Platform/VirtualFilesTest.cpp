// VirtualFilesTest.cpp: aliases open real files, both separators work, ".." cannot
// climb out of a mount, file types and searches see the tree on disk in a stable
// order, and the path helpers join and test names as promised.
#include "Platform/VirtualFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempFolder.h"

namespace {

// Expects a stream still at its start. The text is cut to what was really read, so a short read
// shows as missing text and not as trailing NULs.
std::string ReadAll(DataStream& stream) {
    std::string text(stream.GetLen(), '\0');
    unsigned got = stream.Read(&text[0], stream.GetLen());
    text.resize(got);
    return text;
}

std::vector<std::string> Paths(const FileList& list) {
    std::vector<std::string> paths;
    // Must stop before the count: GetFullPathAt gives null there, and a std::string cannot be
    // built from null.
    for (unsigned index = 0; index < list.GetCount(); ++index) {
        paths.push_back(list.GetFullPathAt(index));
    }
    return paths;
}

// Each test gets a fresh object, hence its own folder and tree, with DATA mounted on the root.
// Mounts are set through static calls and would last into the next test; TearDown clears them
// before m_folder is destroyed.
class VirtualFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder.WriteFile("Attrib/units/scout.lua", "GameData = { cost = 80 }\n");
        // A *.lua search must find this file despite its case, and in byte order its capital T
        // sorts before the s of scout.lua.
        m_folder.WriteFile("Attrib/units/Tank.LUA", "GameData = {}\n");
        m_folder.WriteFile("Attrib/readme.txt", "not a script\n");
        m_folder.WriteFile("Attrib/vehicles/sub/jeep.nil", "");
        m_folder.WriteFile("secret.txt", "outside every mount\n");
        ASSERT_TRUE(VirtualFiles::Mount("DATA", m_folder.Path().c_str()));
    }
    void TearDown() override { VirtualFiles::UnmountAll(); }

    TempFolder m_folder;
};

TEST_F(VirtualFilesTest, AliasOpensRealFileWithEitherSeparatorAndAnyCase) {
    // Only the alias changes case; folder and file names keep the case they have on disk. The
    // third path also has a leading slash, a doubled one and a "." part to be dropped.
    for (const char* path : {"DATA:Attrib/units/scout.lua", "data:Attrib\\units\\scout.lua",
                             "Data:/Attrib//units/./scout.lua"}) {
        DataStreamHandle handle = VirtualFiles::OpenStream(path, STREAM_MODE_READ);
        ASSERT_TRUE(handle) << path;
        EXPECT_STREQ(handle->GetStreamName(), path);
        EXPECT_EQ(ReadAll(*handle), "GameData = { cost = 80 }\n") << path;
    }
}

TEST_F(VirtualFilesTest, WriteModeCreatesOrTruncates) {
    {
        DataStreamHandle handle = VirtualFiles::OpenStream("DATA:saved.lua", STREAM_MODE_WRITE);
        ASSERT_TRUE(handle);
        StreamPrintf(*handle, "a long first version\n");
    }
    {
        // The first handle has been closed by its scope. If opening again did not empty the file,
        // the 6 new bytes would be followed by 15 of the old 21.
        DataStreamHandle handle = VirtualFiles::OpenStream("DATA:saved.lua", STREAM_MODE_WRITE);
        ASSERT_TRUE(handle);
        StreamPrintf(*handle, "x = 1\n");
    }
    EXPECT_EQ(m_folder.ReadFile("saved.lua"), "x = 1\n");
}

TEST_F(VirtualFilesTest, MissingPathsGiveNoStream) {
    EXPECT_FALSE(VirtualFiles::OpenStream("DATA:Attrib/units/absent.lua", STREAM_MODE_READ));
    // Writing may create the file but not the folders above it.
    EXPECT_FALSE(VirtualFiles::OpenStream("DATA:no/such/folder/x.lua", STREAM_MODE_WRITE));
    EXPECT_FALSE(VirtualFiles::OpenStream("DATA:Attrib", STREAM_MODE_READ));
    // The file exists, so the mode alone can be what is refused.
    EXPECT_FALSE(VirtualFiles::OpenStream("DATA:Attrib/readme.txt", 9));
    EXPECT_EQ(VirtualFiles::FindFiles("DATA:absent\\*.*", true, FIND_KIND_FILES).GetCount(), 0u);
}

TEST_F(VirtualFilesTest, DotDotCannotClimbAboveTheMount) {
    ASSERT_TRUE(VirtualFiles::Mount("UNITS:", m_folder.PathOf("Attrib/units").c_str()));
    // Inside the mount ".." is allowed, even through a part that does not exist.
    EXPECT_EQ(VirtualFiles::GetFileType("UNITS:ghost/../scout.lua"), FILE_TYPE_FILE);
    // Each target exists on disk, so only the climb can make these fail. In the third, ghost goes
    // down one level and the two ".." go up two, which ends one above the mount.
    for (const char* path : {"UNITS:../readme.txt", "UNITS:..\\readme.txt", "UNITS:ghost/../../readme.txt",
                             "UNITS:../../secret.txt"}) {
        std::string resolved;
        EXPECT_FALSE(VirtualFiles::ResolvePath(path, resolved)) << path;
        EXPECT_EQ(VirtualFiles::GetFileType(path), FILE_TYPE_NONE) << path;
        EXPECT_FALSE(VirtualFiles::OpenStream(path, STREAM_MODE_READ)) << path;
    }
    EXPECT_FALSE(VirtualFiles::OpenStream("UNITS:../planted.lua", STREAM_MODE_WRITE));
    EXPECT_FALSE(m_folder.Exists("Attrib/planted.lua"));
}

// The confined forms follow links and refuse whatever ends up outside the mount;
// links that stay inside it, and a mount folder reached through a link, are fine.
TEST_F(VirtualFilesTest, ConfinedFormsRefuseEverythingOutsideTheMount) {
    namespace fs = std::filesystem;
    const fs::path root(m_folder.Path());
    // leak.lua leads to a file outside units, up to the scratch root, alias.lua to a neighbour and
    // units-link to the units folder itself. None of these needs a "..", so counting path parts
    // cannot judge them.
    fs::create_symlink(root / "secret.txt", root / "Attrib/units/leak.lua");
    fs::create_directory_symlink(root, root / "Attrib/units/up");
    fs::create_symlink(root / "Attrib/units/scout.lua", root / "Attrib/units/alias.lua");
    fs::create_directory_symlink(root / "Attrib/units", root / "units-link");
    ASSERT_TRUE(VirtualFiles::Mount("UNITS", m_folder.PathOf("Attrib/units").c_str()));
    ASSERT_TRUE(VirtualFiles::Mount("LINKED", m_folder.PathOf("units-link").c_str()));

    // The verdict depends on where a path ends once links are followed, not on its route:
    // up/secret.txt ends in the scratch root, while up/Attrib/units/scout.lua ends back in units.
    struct Case {
        const char* path;
        bool accepted;
    } const cases[] = {
        {"UNITS:scout.lua", true},
        {"units:ghost/../Tank.LUA", true},
        {"UNITS:alias.lua", true},  // a link that stays inside
        {"LINKED:scout.lua", true}, // the mount's own folder is a link
        {"LINKED:alias.lua", true},
        {"UNITS:leak.lua", false}, // a link to a file outside
        {"UNITS:up/secret.txt", false},
        {"UNITS:up/Attrib/units/scout.lua", true}, // out and back in: it is inside
        {"UNITS:../readme.txt", false},
        {"OTHER:scout.lua", false},
        {"", false},
    };
    for (const Case& test : cases) {
        std::string resolved;
        EXPECT_EQ(VirtualFiles::ResolvePathInMount(test.path, resolved), test.accepted) << test.path;
        // Resolving and opening have to agree on each path, so that a check made with one holds
        // for the other.
        EXPECT_EQ(static_cast<bool>(VirtualFiles::OpenStreamInMount(test.path, STREAM_MODE_READ)),
                  test.accepted)
            << test.path;
    }
    // The unconfined form follows the link out: mounts alone are no sandbox.
    EXPECT_TRUE(VirtualFiles::OpenStream("UNITS:leak.lua", STREAM_MODE_READ));
    // Paths of the operating system are never confined, even inside a mount's folder.
    std::string resolved;
    EXPECT_FALSE(
        VirtualFiles::ResolvePathInMount(m_folder.PathOf("Attrib/units/scout.lua").c_str(), resolved));
    EXPECT_FALSE(VirtualFiles::ResolvePathInMount(nullptr, resolved));
    DataStreamHandle handle = VirtualFiles::OpenStreamInMount("UNITS:alias.lua", STREAM_MODE_READ);
    ASSERT_TRUE(handle);
    EXPECT_STREQ(handle->GetStreamName(), "UNITS:alias.lua");
}

TEST_F(VirtualFilesTest, FileTypesAndOperatingSystemPaths) {
    EXPECT_EQ(VirtualFiles::GetFileType("DATA:Attrib/readme.txt"), FILE_TYPE_FILE);
    EXPECT_EQ(VirtualFiles::GetFileType("DATA:Attrib\\units"), FILE_TYPE_FOLDER);
    EXPECT_EQ(VirtualFiles::GetFileType("DATA:Attrib/nothing"), FILE_TYPE_NONE);
    // Without an alias a path is the operating system's, backslashes included.
    EXPECT_EQ(VirtualFiles::GetFileType((m_folder.Path() + "\\Attrib\\readme.txt").c_str()), FILE_TYPE_FILE);
    // An alias that is not mounted is just part of a file name that does not exist.
    EXPECT_EQ(VirtualFiles::GetFileType("OTHER:Attrib/readme.txt"), FILE_TYPE_NONE);
    // The alias was mounted as DATA, so Unmount has to match it without regard to case. Afterwards
    // the prefix is no longer recognised.
    ASSERT_TRUE(VirtualFiles::Unmount("data"));
    EXPECT_EQ(VirtualFiles::GetFileType("DATA:Attrib/readme.txt"), FILE_TYPE_NONE);
}

TEST_F(VirtualFilesTest, MountRejectsMalformedAliases) {
    EXPECT_FALSE(VirtualFiles::Mount("", m_folder.Path().c_str()));
    // A lone colon leaves an empty name, since a trailing colon is not part of the alias, as with
    // "UNITS:" above.
    EXPECT_FALSE(VirtualFiles::Mount(":", m_folder.Path().c_str()));
    EXPECT_FALSE(VirtualFiles::Mount("A/B", m_folder.Path().c_str()));
    EXPECT_FALSE(VirtualFiles::Mount("A", ""));
    EXPECT_FALSE(VirtualFiles::Unmount("NEVER"));
}

TEST_F(VirtualFilesTest, FindFilesListsFullPathsInSortedOrder) {
    // The last part is the mask and the rest is the folder. Results start with the folder as given
    // and carry on with the pattern's separator: a backslash here, a slash in the searches below.
    FileList recursive = VirtualFiles::FindFiles("DATA:Attrib\\*.*", true, FIND_KIND_FILES);
    EXPECT_EQ(Paths(recursive), (std::vector<std::string>{
                                    "DATA:Attrib\\readme.txt",
                                    "DATA:Attrib\\units\\Tank.LUA",
                                    "DATA:Attrib\\units\\scout.lua",
                                    "DATA:Attrib\\vehicles\\sub\\jeep.nil",
                                }));
    EXPECT_EQ(recursive.GetFullPathAt(recursive.GetCount()), nullptr);

    EXPECT_EQ(Paths(VirtualFiles::FindFiles("DATA:Attrib/*.*", false, FIND_KIND_FILES)),
              (std::vector<std::string>{"DATA:Attrib/readme.txt"}));
    // The mask *.* takes names without a dot as well, such as units.
    EXPECT_EQ(
        Paths(VirtualFiles::FindFiles("DATA:Attrib/*.*", true, FIND_KIND_FOLDERS)),
        (std::vector<std::string>{"DATA:Attrib/units", "DATA:Attrib/vehicles", "DATA:Attrib/vehicles/sub"}));
    EXPECT_EQ(Paths(VirtualFiles::FindFiles("DATA:Attrib/*.lua", true, FIND_KIND_FILES)),
              (std::vector<std::string>{"DATA:Attrib/units/Tank.LUA", "DATA:Attrib/units/scout.lua"}));
}

TEST_F(VirtualFilesTest, FindFilesResultsOpenAndKeepTheFolderAsGiven) {
    // The folder has the system's slashes and the mask is joined to it with a backslash, so the
    // results mix both and must still open.
    std::string folder = m_folder.PathOf("Attrib/units");
    FileList list = VirtualFiles::FindFiles((folder + "\\*.*").c_str(), true, FIND_KIND_FILES);
    ASSERT_EQ(list.GetCount(), 2u);
    for (unsigned index = 0; index < list.GetCount(); ++index) {
        std::string path = list.GetFullPathAt(index);
        EXPECT_EQ(path.compare(0, folder.size() + 1, folder + "\\"), 0) << path;
        EXPECT_EQ(VirtualFiles::GetFileType(path.c_str()), FILE_TYPE_FILE) << path;
        EXPECT_TRUE(VirtualFiles::OpenStream(path.c_str(), STREAM_MODE_READ)) << path;
    }
}

struct AppendCase {
    const char* root;
    const char* name;
    const char* joined;
};

TEST(PathUtilTest, AppendPathJoinsWithOneSeparator) {
    // The join ends up with one separator: the root's own if it has one, otherwise "/", even where
    // the name starts with a backslash. When either side is empty, none is added.
    const AppendCase cases[] = {
        {"DATA:Attrib", "units/scout.lua", "DATA:Attrib/units/scout.lua"},
        {"DATA:Attrib/", "scout.lua", "DATA:Attrib/scout.lua"},
        {"DATA:Attrib\\units", "scout.lua", "DATA:Attrib\\units\\scout.lua"},
        {"root/", "/scout.lua", "root/scout.lua"},
        {"root", "\\scout.lua", "root/scout.lua"},
        {"", "scout.lua", "scout.lua"},
        {"root", "", "root"},
    };
    for (const AppendCase& entry : cases) {
        char out[PathUtil::MAX_PATH_LENGTH];
        EXPECT_TRUE(PathUtil::AppendPath(out, entry.root, entry.name)) << entry.root << " + " << entry.name;
        EXPECT_STREQ(out, entry.joined);
    }
}

TEST(PathUtilTest, AppendPathRefusesWhatDoesNotFit) {
    char out[PathUtil::MAX_PATH_LENGTH];
    std::string root(250, 'r');
    // 250 + separator + 8 = 259 characters and the NUL: exactly full.
    ASSERT_TRUE(PathUtil::AppendPath(out, root.c_str(), "12345678"));
    EXPECT_EQ(std::string(out), root + "/12345678");
    // One character more makes 260 and leaves no room for the NUL. The result is emptied rather
    // than cut, so a shortened path cannot be used by mistake.
    EXPECT_FALSE(PathUtil::AppendPath(out, root.c_str(), "123456789"));
    EXPECT_STREQ(out, "");

    // The output may be the root's own buffer.
    char buffer[PathUtil::MAX_PATH_LENGTH] = "DATA:Attrib";
    // The root is read from the buffer being written, so it must not be cleared before it has been
    // used.
    ASSERT_TRUE(PathUtil::AppendPath(buffer, buffer, "tank.lua"));
    EXPECT_STREQ(buffer, "DATA:Attrib/tank.lua");
}

struct ExtensionCase {
    const char* path;
    const char* extension;
    bool has;
};

TEST(PathUtilTest, HasExtensionIgnoresCaseAndLooksAtLastPartOnly) {
    // The extension is what follows the last dot of the last part, compared whole: xlua is not
    // lua, units.lua/scout has none, and the name lua has no dot. A leading dot in the wanted
    // extension is ignored, and an empty one does not match.
    const ExtensionCase cases[] = {
        {"DATA:Attrib\\units\\Tank.LUA", "lua", true},
        {"units/scout.lua", "nil", false},
        {"units/scout.nil", "nil", true},
        {"units/scout.lua", ".lua", true},
        {"units.lua/scout", "lua", false},
        {"scout.xlua", "lua", false},
        {"lua", "lua", false},
        {"archive.tar.lua", "lua", true},
        {"scout.lua", "", false},
    };
    for (const ExtensionCase& entry : cases) {
        EXPECT_EQ(PathUtil::HasExtension(entry.path, entry.extension), entry.has)
            << entry.path << " / " << entry.extension;
    }
}

} // namespace
