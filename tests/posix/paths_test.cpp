// Application-data folder, AppendPath and CreateFolder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "test_util.h"

namespace movra::platform {
namespace {

using posix::testing::ScopedEnv;
using posix::testing::TempDir;
using posix::testing::U16;
using posix::testing::WriteFile;

struct Env {
    const char* appData;
    const char* xdg;
    const char* home;
};

// GetAppDataFolder under the given environment; "<false>" when it fails.
std::u16string AppData(const Env& env) {
    ScopedEnv a("APPDATA", env.appData);
    ScopedEnv x("XDG_CONFIG_HOME", env.xdg);
    ScopedEnv h("HOME", env.home);
    char16_t path[kPathUnits];
    path[0] = u'#';
    path[1] = 0;
    if (!GetAppDataFolder(path)) {
        EXPECT_EQ(std::u16string(path), u"#");  // untouched
        return u"<false>";
    }
    return path;
}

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
    EXPECT_EQ(AppData({"/bad\xFF", "/xdg", nullptr}), u"<false>");  // not UTF-8: refused
}

TEST(AppData, MustFitInPathUnits) {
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
    EXPECT_EQ(AppData({nullptr, nullptr, (home + "h").c_str()}), u"<false>");
}

std::u16string Joined(const std::u16string& start, const std::u16string& name, bool* ok) {
    char16_t path[kPathUnits];
    std::copy(start.begin(), start.end(), path);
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
    EXPECT_EQ(Joined(slashed, u"123456789", &ok), slashed + u"123456789");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Joined(slashed, u"1234567890", &ok), slashed);
    EXPECT_FALSE(ok);
}

TEST(CreateFolderTest, Results) {
    TempDir dir;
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
    EXPECT_EQ(CreateFolder(dir.File16("no/such").c_str()), FolderResult::Failed);
    EXPECT_EQ(CreateFolder(dir.File16("file/sub").c_str()), FolderResult::Failed);
    EXPECT_EQ(CreateFolder(dir.File16("caf\u00e9").c_str()), FolderResult::Created);
    EXPECT_EQ(::stat(dir.File("caf\xC3\xA9").c_str(), &st), 0);
    EXPECT_EQ(CreateFolder(u""), FolderResult::Failed);
}

}  // namespace
}  // namespace movra::platform
