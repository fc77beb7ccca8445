// Application-data folder, AppendPath and CreateFolder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_util.h"

namespace movra::platform {
namespace {

using posix::testing::ScopedEnv;
using posix::testing::TempDir;
using posix::testing::U16;
using posix::testing::WriteFile;

// Checks how the application-data folder is chosen from the environment, how a name is joined to a
// path in a fixed buffer, and which folders may be created on the way to the settings folder.
// AppData and Joined wrap the buffer calls so that a test can compare whole strings, including
// what the buffer holds after a failure. Environment variables and the umask belong to the whole
// process, so each test sets the ones it depends on before the call.
struct Env {
    // Null leaves a variable unset and "" sets it to nothing; the lookup passes over both alike.
    const char* appData;
    const char* xdg;
    const char* home;
};

// GetAppDataFolder under the given environment; "<false>" when it fails.
std::u16string AppData(const Env& env) {
    // All three are set on every call, so values from the machine running the tests cannot decide
    // the result.
    ScopedEnv a("APPDATA", env.appData);
    ScopedEnv x("XDG_CONFIG_HOME", env.xdg);
    ScopedEnv h("HOME", env.home);
    char16_t path[kPathUnits];
    // A marker that tells an untouched buffer from one that was cleared or partly written before
    // the failure.
    path[0] = u'#';
    path[1] = 0;
    if (!GetAppDataFolder(path)) {
        EXPECT_EQ(std::u16string(path), u"#");  // untouched
        return u"<false>";
    }
    return path;
}

// APPDATA wins, then XDG_CONFIG_HOME, both taken as they are; HOME comes last and gets "/.config"
// added, without doubling a slash it already ends in.
TEST(AppData, Precedence) {
    EXPECT_EQ(AppData({"/win/appdata", "/xdg", "/home/u"}), u"/win/appdata");
    EXPECT_EQ(AppData({"", "/xdg", "/home/u"}), u"/xdg");
    EXPECT_EQ(AppData({nullptr, "/xdg", "/home/u"}), u"/xdg");
    EXPECT_EQ(AppData({nullptr, "", "/home/u"}), u"/home/u/.config");
    EXPECT_EQ(AppData({"", nullptr, "/home/u/"}), u"/home/u/.config");
    EXPECT_EQ(AppData({nullptr, nullptr, "/"}), u"/.config");
    EXPECT_EQ(AppData({nullptr, nullptr, nullptr}), u"<false>");
    EXPECT_EQ(AppData({"", "", ""}), u"<false>");
    EXPECT_EQ(AppData({"/caf\xC3\xA9", nullptr, nullptr}), u"/caf\u00e9");
    // The valid XDG_CONFIG_HOME is not used instead: a bad value in the winning variable fails the
    // whole call.
    EXPECT_EQ(AppData({"/bad\xFF", "/xdg", nullptr}), u"<false>");  // not UTF-8: refused
}

TEST(AppData, MustFitInPathUnits) {
    // With the terminator, 259 units fill the 260 that a path buffer holds.
    const std::string fits(259, 'a');
    const std::string tooLong(260, 'a');
    EXPECT_EQ(AppData({fits.c_str(), nullptr, nullptr}), U16(fits));
    EXPECT_EQ(AppData({tooLong.c_str(), nullptr, nullptr}), u"<false>");
    EXPECT_EQ(AppData({nullptr, fits.c_str(), nullptr}), U16(fits));
    EXPECT_EQ(AppData({nullptr, tooLong.c_str(), nullptr}), u"<false>");
    // Units count, not bytes: 259 two-byte characters fit.
    std::string accents;
    for (int i = 0; i < 259; ++i) {
        accents += "\xC3\xA9";
    }
    // These are 518 bytes of UTF-8, so a limit counted in bytes would refuse them.
    EXPECT_EQ(AppData({accents.c_str(), nullptr, nullptr}).size(), 259u);
    // A pair takes two units: 257 + 2 = 259 fits, 258 + 2 does not.
    EXPECT_EQ(
        AppData({(std::string(257, 'a') + "\xF0\x9F\x98\x80").c_str(), nullptr, nullptr}).size(),
        259u);
    EXPECT_EQ(AppData({(std::string(258, 'a') + "\xF0\x9F\x98\x80").c_str(), nullptr, nullptr}),
              u"<false>");
    // HOME plus "/.config" (8 units).
    const std::string home = "/" + std::string(250, 'h');  // 251 + 8 = 259
    EXPECT_EQ(AppData({nullptr, nullptr, home.c_str()}).size(), 259u);
    // 252 + 8 = 260 units leaves no room for the terminator, so the suffix counts towards the
    // limit too.
    EXPECT_EQ(AppData({nullptr, nullptr, (home + "h").c_str()}), u"<false>");
}

// Returns the buffer whether or not AppendPath succeeds, so callers can check that a failure
// changed nothing. The start must be shorter than kPathUnits, as it is copied unchecked.
std::u16string Joined(const std::u16string& start, const std::u16string& name, bool* ok) {
    char16_t path[kPathUnits];
    std::copy(start.begin(), start.end(), path);
    // std::copy brings no terminator along, and AppendPath needs one to find the end of the path.
    path[start.size()] = 0;
    *ok = AppendPath(path, name.c_str());
    return path;
}

TEST(AppendPathTest, JoinsWithOneSeparator) {
    bool ok = false;
    EXPECT_EQ(Joined(u"/a", u"Movra", &ok), u"/a/Movra");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Joined(u"/a/", u"Movra", &ok), u"/a/Movra");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Joined(u"/", u"x", &ok), u"/x");
    EXPECT_TRUE(ok);
    // An empty path gets no separator, or the relative name would turn into one under the root.
    EXPECT_EQ(Joined(u"", u"x", &ok), u"x");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Joined(u"/a", u"MetaMorph.ini", &ok), u"/a/MetaMorph.ini");
    EXPECT_TRUE(ok);
}

TEST(AppendPathTest, OverflowLeavesThePathUnchanged) {
    const std::u16string base(250, u'p');
    bool ok = false;
    // 250 + '/' + 8 = 259 units: fits with the terminator.
    EXPECT_EQ(Joined(base, u"12345678", &ok), base + u"/12345678");
    EXPECT_TRUE(ok);
    // 250 + '/' + 9 = 260: no room for the terminator.
    EXPECT_EQ(Joined(base, u"123456789", &ok), base);
    EXPECT_FALSE(ok);
    // With a trailing separator no second one is counted.
    const std::u16string slashed = std::u16string(249, u'p') + u"/";
    // 250 + 9 = 259 units, one character more than fitted above, because the slash is already
    // among the 250.
    EXPECT_EQ(Joined(slashed, u"123456789", &ok), slashed + u"123456789");
    EXPECT_TRUE(ok);
    // 250 + 10 = 260 is one too many, and the path keeps its own trailing slash.
    EXPECT_EQ(Joined(slashed, u"1234567890", &ok), slashed);
    EXPECT_FALSE(ok);
}

TEST(CreateFolderTest, Results) {
    TempDir dir;
    // Fixes the mode expected below: 0777 with 022 masked out is 0755. The old mask is put back
    // before an ASSERT can leave the test.
    const mode_t old = ::umask(022);
    const std::string folder = dir.File("Movra");
    EXPECT_EQ(CreateFolder(U16(folder).c_str()), FolderResult::Created);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(CreateFolder(U16(folder).c_str()), FolderResult::AlreadyExists);
    WriteFile(dir.File("file"), "x");
    EXPECT_EQ(CreateFolder(dir.File16("file").c_str()), FolderResult::Failed);  // EEXIST, no folder
    // A missing parent is not made for just any path.
    EXPECT_EQ(CreateFolder(dir.File16("no/such").c_str()), FolderResult::Failed);
    EXPECT_EQ(CreateFolder(dir.File16("file/sub").c_str()), FolderResult::Failed);
    EXPECT_EQ(CreateFolder(dir.File16("caf\u00e9").c_str()), FolderResult::Created);
    // The name is looked up by its UTF-8 bytes, which shows how the UTF-16 path was encoded on
    // disk.
    EXPECT_EQ(::stat(dir.File("caf\xC3\xA9").c_str(), &st), 0);
    EXPECT_EQ(CreateFolder(u""), FolderResult::Failed);
}

// A fresh account: the configuration folder that XDG_CONFIG_HOME or HOME
// names is made (with its missing parents, each private to the user) before
// the settings folder in it; an APPDATA folder is never made.
TEST(CreateFolderTest, MissingConfigHomeIsCreatedPrivately) {
    // One environment and one CreateFolder call, with what must and must not exist afterwards.
    // Paths are relative so that each row can run in its own temporary folder.
    struct Case {
        const char* name;
        const char* appData;  // relative to the temporary folder; nullptr: unset
        const char* xdg;
        const char* home;
        const char* folder;  // the folder to create
        FolderResult result;
        std::vector<std::string> created;  // each mode 0700
        // Checked after successes as well as failures: a refused call must not leave parents
        // behind.
        std::vector<std::string> absent;
    };
    // Parents are made only when the requested folder sits directly in the configuration folder in
    // force. With "cfg" configured, "cfg/Movra" would qualify but "cfg/deeper/Movra" does not, and
    // then not even "cfg" is made. A set APPDATA takes over the choice, so its row leaves "cfg"
    // and "home" absent too.
    const std::vector<Case> cases{
        {"XDG_CONFIG_HOME and its parents",
         nullptr,
         "a/b/cfg",
         "home",
         "a/b/cfg/Movra",
         FolderResult::Created,
         {"a", "a/b", "a/b/cfg"},
         {"home"}},
        {"XDG_CONFIG_HOME with a trailing slash",
         nullptr,
         "cfg/",
         "home",
         "cfg/Movra",
         FolderResult::Created,
         {"cfg"},
         {}},
        {"HOME/.config",
         "",
         "",
         "home",
         "home/.config/Movra",
         FolderResult::Created,
         {"home", "home/.config"},
         {}},
        {"APPDATA stays the user's to make",
         "win/appdata",
         "cfg",
         "home",
         "win/appdata/Movra",
         FolderResult::Failed,
         {},
         {"win", "cfg", "home"}},
        {"only the folder directly in it",
         nullptr,
         "cfg",
         nullptr,
         "cfg/deeper/Movra",
         FolderResult::Failed,
         {},
         {"cfg"}},
        {"nor a folder elsewhere",
         nullptr,
         "cfg",
         nullptr,
         "other/Movra",
         FolderResult::Failed,
         {},
         {"cfg", "other"}},
        {"a file in the way",
         nullptr,
         "file/cfg",
         nullptr,
         "file/cfg/Movra",
         FolderResult::Failed,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The last row needs a plain file where a parent folder should go.
        WriteFile(dir.File("file"), "x");
        // Keeps an empty value empty instead of joining it to the temporary folder, so rows can
        // test a variable set to nothing.
        const auto inDir = [&](const char* relative) {
            return relative == nullptr || relative[0] == 0 ? std::string() : dir.File(relative);
        };
        const std::string appData = inDir(c.appData);
        const std::string xdg = inDir(c.xdg);
        const std::string home = inDir(c.home);
        // The row's own pointer decides between unset and empty, since inDir gives an empty string
        // for both.
        ScopedEnv a("APPDATA", c.appData == nullptr ? nullptr : appData.c_str());
        ScopedEnv x("XDG_CONFIG_HOME", c.xdg == nullptr ? nullptr : xdg.c_str());
        ScopedEnv h("HOME", c.home == nullptr ? nullptr : home.c_str());
        // This mask alone would allow 0755, so finding 0700 on the parents shows that they were
        // asked for as private.
        const mode_t old = ::umask(022);
        EXPECT_EQ(CreateFolder(dir.File16(c.folder).c_str()), c.result);
        ::umask(old);
        struct stat st {};
        for (const std::string& folder : c.created) {
            ASSERT_EQ(::stat(dir.File(folder).c_str(), &st), 0) << folder;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
        }
        for (const std::string& folder : c.absent) {
            EXPECT_NE(::stat(dir.File(folder).c_str(), &st), 0) << folder << " was made";
        }
        if (c.result == FolderResult::Created) {
            ASSERT_EQ(::stat(dir.File(c.folder).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0755u) << "the settings folder keeps its usual mode";
        }
    }
}

TEST(CreateFolderTest, AnExistingConfigHomeIsLeftAsItIs) {
    TempDir dir;
    const std::string config = dir.File("cfg");
    // 0750 differs from both the 0700 of a parent made on the way and the 0755 of the settings
    // folder, so resetting the mode to either would show.
    ASSERT_EQ(::mkdir(config.c_str(), 0750), 0);
    ScopedEnv a("APPDATA", nullptr);
    ScopedEnv x("XDG_CONFIG_HOME", config.c_str());
    EXPECT_EQ(CreateFolder(dir.File16("cfg/Movra").c_str()), FolderResult::Created);
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

}  // namespace
}  // namespace movra::platform
