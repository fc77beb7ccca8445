// The settings file through the platform functions: real files in a
// temporary folder, compared as whole contents.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "test_util.h"

namespace movra::platform {
namespace {

using namespace std::string_literals;
using posix::testing::Exists;
using posix::testing::Listing;
using posix::testing::ReadFile;
using posix::testing::TempDir;
using posix::testing::U16;
using posix::testing::WriteFile;

// The value alone cannot tell a missing key from an unreadable file, since both give 0; a test
// that needs the difference passes `ok`, which takes the call's own return value.
std::int32_t Int(const std::u16string& path, const char16_t* section, const char16_t* key,
                 bool* ok = nullptr) {
    // A starting value no test expects, so a 0 in the result proves that the call stored it and
    // did not just leave the variable alone.
    std::int32_t value = 12345;
    const bool read = ReadSettingInt(section, key, path.c_str(), value);
    if (ok != nullptr) {
        *ok = read;
    }
    return value;
}

// Hands `size` to the call unchanged, while the buffer itself has at least one unit so that
// `data()` and the search for the terminator stay valid for sizes of 0 or less. The '#' fill makes
// a missing terminator visible: `find` then gives npos, and the fill ends up in the compared text.
std::u16string Read(const std::u16string& path, const char16_t* section, const char16_t* key,
                    int size = 256, int* count = nullptr) {
    std::u16string buf(static_cast<std::size_t>(size > 0 ? size : 1), u'#');
    const int n = ReadSettingText(section, key, buf.data(), size, path.c_str());
    if (count != nullptr) {
        *count = n;
    }
    return buf.substr(0, buf.find(u'\0'));  // up to the terminator
}

// Runs `body` in a child process as user and group "nobody" (65534); gives
// its exit status, or -1 when the child could not drop to that user.
template <typename Body>
int AsNobody(Body body) {
    // The body runs in a copy of the process, so a failed EXPECT in there would never reach the
    // parent's test result. It has to report through its return value, which must lie in 0 to 255
    // and not be 99, the mark for a failed switch of user.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Groups go first and the user last: after `setuid` the process no longer has the right to
        // change its groups. `_exit` ends the child without running the exit handlers or flushing
        // the stdio buffers inherited from the test program.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(99);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal also ends up as -1, so callers treat it like a failed switch and
    // skip.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 99) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(SettingsRead, TextAndIntegers) {
    TempDir dir;
    const std::string file = dir.File("MetaMorph.ini");
    // One file mixes a byte order mark, a comment, CRLF ends, blanks around '=', a quoted value
    // with outer blanks, a number too big for 32 bits and a byte that is not UTF-8.
    WriteFile(file,
              "\xEF\xBB\xBF; settings\r\n[Movra]\r\nPort = COM3\r\nName=\"  St\xC3\xA4ge "
              "\xF0\x9F\x98\x80 \"\r\n"
              "Speed=-1500\r\nBig=99999999999\r\nBad=\xFFz\r\n");
    const std::u16string path = U16(file);
    int n = -1;
    // Section and key names match without regard to case, and the blanks around '=' are not part
    // of the value.
    EXPECT_EQ(Read(path, u"movra", u"PORT", 256, &n), u"COM3");
    EXPECT_EQ(n, 4);
    // The quotes go but the blanks inside them stay. The count is in UTF-16 units: 2 blanks, 5
    // letters, 1 blank, 2 for the surrogate pair and 1 blank make 11.
    EXPECT_EQ(Read(path, u"Movra", u"Name", 256, &n), u"  St\u00e4ge \U0001F600 ");
    EXPECT_EQ(n, 11);
    EXPECT_EQ(Read(path, u"Movra", u"Bad"), u"\uFFFDz");
    bool ok = false;
    EXPECT_EQ(Int(path, u"Movra", u"Speed", &ok), -1500);
    EXPECT_TRUE(ok);
    // 99999999999 is above 2147483647, so the result stops at the limit and does not wrap.
    EXPECT_EQ(Int(path, u"MOVRA", u"big"), INT32_MAX);
    // Text that is not a number reads as 0 and still counts as a successful read, just like the
    // missing key below; `ok` speaks of the file, not of the value.
    EXPECT_EQ(Int(path, u"Movra", u"Port", &ok), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Int(path, u"Movra", u"Missing", &ok), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Read(path, u"Movra", u"Missing", 256, &n), u"");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Read(path, u"Other", u"Port", 256, &n), u"");
    EXPECT_EQ(n, 0);
}

TEST(SettingsRead, CutToSizeAndAlwaysTerminated) {
    TempDir dir;
    const std::string file = dir.File("s.ini");
    // The `s` suffix builds the string with its full length; as a plain literal it would end at
    // the NUL and the bytes "cd" would never reach the file.
    WriteFile(file, "[A]\nk=abcdef\ne=ab\xF0\x9F\x98\x80z\nnul=ab\0cd\n"s);
    const std::u16string path = U16(file);
    int n = -1;
    // The size includes the terminator: 4 leaves room for 3 units, 1 for the terminator alone, and
    // 7 is the smallest size that holds all of "abcdef".
    EXPECT_EQ(Read(path, u"A", u"k", 4, &n), u"abc");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(Read(path, u"A", u"k", 1, &n), u"");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Read(path, u"A", u"k", 7, &n), u"abcdef");
    EXPECT_EQ(n, 6);
    // size 4 holds 3 units: "ab" and the high half of the pair, cut from its low half.
    EXPECT_EQ(Read(path, u"A", u"e", 4, &n), u"ab\xD83D");
    EXPECT_EQ(n, 3);
    // With one more unit the whole pair fits, 2 letters plus 2 halves, and only the 'z' is cut.
    EXPECT_EQ(Read(path, u"A", u"e", 5, &n), u"ab\U0001F600");
    EXPECT_EQ(n, 4);
    // A NUL byte ends the value.
    EXPECT_EQ(Read(path, u"A", u"nul", 16, &n), u"ab");
    EXPECT_EQ(n, 2);
    // size <= 0 writes nothing.
    char16_t untouched[2] = {u'#', u'#'};
    // Called directly because `Read` keeps its buffer to itself, and here the buffer must be
    // looked at afterwards.
    EXPECT_EQ(ReadSettingText(u"A", u"k", untouched, 0, path.c_str()), 0);
    EXPECT_EQ(ReadSettingText(u"A", u"k", untouched, -5, path.c_str()), 0);
    EXPECT_EQ(untouched[0], u'#');
}

TEST(SettingsRead, MissingFileIsEmpty) {
    TempDir dir;
    const std::u16string path = dir.File16("none.ini");
    int n = -1;
    EXPECT_EQ(Read(path, u"A", u"k", 16, &n), u"");
    EXPECT_EQ(n, 0);
    bool ok = false;
    EXPECT_EQ(Int(path, u"A", u"k", &ok), 0);
    EXPECT_TRUE(ok);
    // Reading must not create the file as a side effect.
    EXPECT_FALSE(Exists(dir.File("none.ini")));
}

TEST(SettingsRead, UnreadableFileIsToldFromAMissingEntry) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.File("folder.ini").c_str(), 0755), 0);
    WriteFile(dir.File("plain"), "x");
    // Two ways to be unreadable: the path is a folder, or one of its parents is a regular file.
    // Both must give -1 and false, where a file that does not exist gives 0 and true.
    for (const std::string& name : {std::string("folder.ini"), std::string("plain/s.ini")}) {
        const std::u16string path = dir.File16(name);
        // `n` and `ok` start at the values of a successful read, so the failure has to come from
        // the call.
        int n = 0;
        EXPECT_EQ(Read(path, u"A", u"k", 16, &n), u"") << name;
        EXPECT_EQ(n, -1) << name;
        bool ok = true;
        EXPECT_EQ(Int(path, u"A", u"k", &ok), 0) << name;
        EXPECT_FALSE(ok) << name;
    }
}

TEST(SettingsRead, FileWithoutReadPermissionIsUnreadableAndNotOverwritten) {
    TempDir dir;
    const std::string file = dir.File("wo.ini");
    WriteFile(file, "[A]\nk=1\n");
    ASSERT_EQ(::chmod(file.c_str(), 0222), 0);
    // `mkdtemp` makes the folder with mode 0700, which "nobody" could not even enter. Open to all,
    // it leaves the file's own mode as the only obstacle, so a refused write is due to the
    // unreadable content and not to the folder.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);  // a write could replace it
    const std::u16string path = U16(file);
    // Packs three checks into bits so the result fits an exit status: 1 for the text read, 2 for
    // the integer read, 4 for the refused write. 7 means all held; 3, for example, means that the
    // write went through.
    auto check = [&] {
        char16_t buf[16];
        std::int32_t value = 7;
        int bits = 0;
        // Even a failed read must leave an empty, terminated string and a value of 0, so callers
        // that ignore the result do not use stale data.
        bits |= ReadSettingText(u"A", u"k", buf, 16, path.c_str()) == -1 && buf[0] == 0 ? 1 : 0;
        bits |= !ReadSettingInt(u"A", u"k", path.c_str(), value) && value == 0 ? 2 : 0;
        bits |= !WriteSettingText(u"A", u"k", u"2", path.c_str()) ? 4 : 0;
        return bits;
    };
    int result = 0;
    if (::geteuid() == 0) {
        result = AsNobody(check);  // root reads anything
        if (result < 0) {
            GTEST_SKIP() << "running as root and cannot switch to user nobody";
        }
    } else {
        result = check();
    }
    EXPECT_EQ(result, 7);
    ::chmod(file.c_str(), 0644);
    // The mode had to be restored first, or an ordinary user could not read the file back here.
    EXPECT_EQ(ReadFile(file), "[A]\nk=1\n");
    // The listing includes hidden names, so a leftover temporary file would show whatever it is
    // called.
    EXPECT_EQ(Listing(dir.Path()), "wo.ini\n");
}

// One write and the exact bytes expected afterwards. The contents are `std::string` and not `const
// char*` because some rows hold NUL bytes.
struct FileCase {
    const char* name;
    std::string before;  // "<missing>" for no file
    const char16_t* section;
    const char16_t* key;
    const char16_t* value;
    std::string after;
};

TEST(SettingsWrite, WholeFileTable) {
    const std::string junk = "\x01\x02\xFF\xFE\0 junk = [ x ] \0\r\n"s;
    // A single line of 102400 bytes, to catch a reader that works with a fixed line buffer.
    const std::string longLine(std::size_t{100} * 1024, 'L');
    // The rows pin down what a write may touch. Replacing a value keeps the text left of it, so
    // "Port = COM1" becomes "Port = COM7". A new key goes after the section's last entry, before
    // the blank line that precedes the next section. New lines take the file's own line ending,
    // and a missing final one is added first. With two sections of one name only the first counts,
    // even if the key exists in the second. Values with outer blanks get quotes, which reading
    // removes.
    const FileCase cases[] = {
        {"missing file", "<missing>", u"Movra", u"Port", u"COM3", "[Movra]\nPort=COM3\n"},
        {"empty file", "", u"Movra", u"Port", u"COM3", "[Movra]\nPort=COM3\n"},
        {"replace, crlf, bom", "\xEF\xBB\xBF[Movra]\r\nPort = COM1\r\nX=1\r\n", u"movra", u"port",
         u"COM7", "\xEF\xBB\xBF[Movra]\r\nPort = COM7\r\nX=1\r\n"},
        {"add key in section", "; c\n[Movra]\nPort=COM1\n\n[Other]\nq=1\n", u"Movra", u"Speed",
         u"9600", "; c\n[Movra]\nPort=COM1\nSpeed=9600\n\n[Other]\nq=1\n"},
        {"add section, no final newline", "[Other]\r\nq=1", u"Movra", u"Port", u"COM2",
         "[Other]\r\nq=1\r\n[Movra]\r\nPort=COM2\r\n"},
        {"junk, nul bytes and long lines kept",
         junk + "[Movra]\n" + longLine + "\nPort=1\n" + junk + longLine, u"Movra", u"Port", u"2",
         junk + "[Movra]\n" + longLine + "\nPort=2\n" + junk + longLine},
        {"duplicate sections: first one", "[M]\nk=1\n[M]\nj=1\n", u"m", u"j", u"2",
         "[M]\nk=1\nj=2\n[M]\nj=1\n"},
        {"keys before any section", "Port=X\n[Movra]\n", u"Movra", u"Port", u"Y",
         "Port=X\n[Movra]\nPort=Y\n"},
        {"non-ascii value", "[A]\nk=1\n", u"A", u"k", u"St\u00e4ge \U0001F600",
         "[A]\nk=St\xC3\xA4ge \xF0\x9F\x98\x80\n"},
        {"unpaired surrogate", "[A]\n", u"A", u"k", u"a\xD800z", "[A]\nk=a\xEF\xBF\xBDz\n"},
        {"blanks kept by quotes", "[A]\n", u"A", u"k", u" v ", "[A]\nk=\" v \"\n"},
    };
    for (const FileCase& c : cases) {
        TempDir dir;
        const std::string file = dir.File("MetaMorph.ini");
        // An empty `before` still creates a file of zero bytes; only the marker leaves it out.
        if (c.before != "<missing>") {
            WriteFile(file, c.before);
        }
        ASSERT_TRUE(WriteSettingText(c.section, c.key, c.value, U16(file).c_str())) << c.name;
        EXPECT_EQ(ReadFile(file), c.after) << c.name;
        EXPECT_EQ(Listing(dir.Path()), "MetaMorph.ini\n") << c.name;  // no temporary left
        // What was written reads back as given.
        std::u16string back(512, u'#');
        ReadSettingText(c.section, c.key, back.data(), 512, U16(file).c_str());
        // An unpaired surrogate has no UTF-8 form, so it comes back as U+FFFD and is the one value
        // that changes on the way. The wrap in `std::u16string` compares contents; two bare
        // pointers would compare addresses.
        const std::u16string expected =
            std::u16string(c.value) == u"a\xD800z" ? u"a\uFFFDz" : std::u16string(c.value);
        EXPECT_EQ(back.substr(0, back.find(u'\0')), expected) << c.name;
    }
}

TEST(SettingsWrite, RefusesLineBreaksAndLeavesTheFile) {
    TempDir dir;
    const std::string file = dir.File("s.ini");
    const std::string before = "[A]\nk=1\n";
    WriteFile(file, before);
    // Written as is, this value would become three lines and open a section [B] of its own.
    // Likewise '=' in a key or ']' in a section name would move the point where the name ends.
    EXPECT_FALSE(WriteSettingText(u"A", u"k", u"evil\n[B]\nx=1", U16(file).c_str()));
    EXPECT_FALSE(WriteSettingText(u"A", u"k", u"a\rb", U16(file).c_str()));
    EXPECT_FALSE(WriteSettingText(u"A", u"k=", u"v", U16(file).c_str()));
    EXPECT_FALSE(WriteSettingText(u"A]", u"k", u"v", U16(file).c_str()));
    EXPECT_FALSE(WriteSettingText(nullptr, u"k", u"v", U16(file).c_str()));
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_EQ(Listing(dir.Path()), "s.ini\n");
}

TEST(SettingsWrite, AtomicReplaceKeepsTheMode) {
    // 0664 is the telling one: under a common umask of 022 a newly created file would come out as
    // 0644, so the old mode has to be put on the replacement explicitly.
    for (const mode_t mode : {mode_t{0640}, mode_t{0600}, mode_t{0664}, mode_t{0604}}) {
        TempDir dir;
        const std::string file = dir.File("s.ini");
        WriteFile(file, "[A]\nk=1\n");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        ASSERT_TRUE(WriteSettingText(u"A", u"k", u"2", U16(file).c_str()));
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, mode);
        // Old and new file exist side by side until the swap, so their inode numbers must differ;
        // an equal number would mean that the old file was overwritten.
        EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
        EXPECT_EQ(ReadFile(file), "[A]\nk=2\n");
        EXPECT_EQ(Listing(dir.Path()), "s.ini\n");
    }
}

TEST(SettingsWrite, NewFileGetsUmaskMode) {
    TempDir dir;
    // The umask belongs to the whole process, so it is put back before any assertion can leave the
    // test and pass it on to later ones. The expected mode is 0666 without the bits of 027, which
    // is 0640.
    const mode_t old = ::umask(027);
    const std::string file = dir.File("new.ini");
    const bool ok = WriteSettingText(u"A", u"k", u"v", U16(file).c_str());
    ::umask(old);
    ASSERT_TRUE(ok);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(SettingsWrite, ThroughASymbolicLinkTheLinkStays) {
    TempDir dir;
    const std::string real = dir.File("real.ini");
    const std::string link = dir.File("link.ini");
    WriteFile(real, "[A]\nk=1\n");
    // The target is relative and counts from the link's folder, not from the current directory, so
    // the write has to resolve it that way.
    ASSERT_EQ(::symlink("real.ini", link.c_str()), 0);
    ASSERT_TRUE(WriteSettingText(u"A", u"k", u"2", U16(link).c_str()));
    struct stat st {};
    // `lstat` looks at the link itself; `stat` would follow it and report a regular file either
    // way.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(real), "[A]\nk=2\n");
    EXPECT_EQ(Listing(dir.Path()), "link.ini\nreal.ini\n");
}

TEST(SettingsWrite, FailuresLeaveNoTraces) {
    TempDir dir;
    // Missing folder.
    EXPECT_FALSE(WriteSettingText(u"A", u"k", u"v", dir.File16("no/such/s.ini").c_str()));
    // Parent is a regular file.
    WriteFile(dir.File("plain"), "x");
    EXPECT_FALSE(WriteSettingText(u"A", u"k", u"v", dir.File16("plain/s.ini").c_str()));
    // The path is a folder.
    ASSERT_EQ(::mkdir(dir.File("folder.ini").c_str(), 0755), 0);
    EXPECT_FALSE(WriteSettingText(u"A", u"k", u"v", dir.File16("folder.ini").c_str()));
    EXPECT_EQ(Listing(dir.Path()), "folder.ini\nplain\n");
    // The listing above does not descend into folders, so a temporary file left inside this one
    // needs its own check.
    EXPECT_EQ(Listing(dir.File("folder.ini")), "");
}

TEST(SettingsWrite, ReadOnlyFolderFailsAndKeepsTheOldFile) {
    TempDir dir;
    const std::string folder = dir.File("ro");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string file = folder + "/s.ini";
    WriteFile(file, "[A]\nk=1\n");
    // The file itself is writable for everyone, so only the folder stands in the way: falling back
    // to overwriting the file in place would succeed and fail this test.
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    // Lets "nobody" pass through the outer folder; otherwise the write would fail before it met
    // the read-only one.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const std::u16string path = U16(file);
    int result = 0;
    if (::geteuid() == 0) {
        // Root ignores folder permissions: run the write as "nobody".
        result = AsNobody([&] { return WriteSettingText(u"A", u"k", u"2", path.c_str()) ? 1 : 0; });
        if (result < 0) {
            GTEST_SKIP() << "running as root and cannot switch to user nobody";
        }
    } else {
        result = WriteSettingText(u"A", u"k", u"2", path.c_str()) ? 1 : 0;
    }
    ::chmod(folder.c_str(), 0755);
    // The folder is writable again by now because TempDir restores permissions on its top folder
    // only, and an ordinary user could not empty this one during cleanup.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(file), "[A]\nk=1\n");
    EXPECT_EQ(Listing(folder), "s.ini\n");
}

TEST(SettingsAccess, CreatesAMissingFileEmpty) {
    TempDir dir;
    const std::string file = dir.File("MetaMorph.ini");
    EXPECT_TRUE(TestSettingsFileAccess(U16(file).c_str()));
    ASSERT_TRUE(Exists(file));
    EXPECT_EQ(ReadFile(file), "");
    // The second call meets existing content and must leave it as it is: creating a missing file
    // must not turn into truncating a present one.
    WriteFile(file, "[A]\nk=1\n");
    EXPECT_TRUE(TestSettingsFileAccess(U16(file).c_str()));
    EXPECT_EQ(ReadFile(file), "[A]\nk=1\n");
}

TEST(SettingsAccess, FileLockedByAnotherProcessFails) {
    TempDir dir;
    const std::string file = dir.File("locked.ini");
    WriteFile(file, "[A]\n");
    // Two pipes keep the processes in step: over `ready` the child says whether it holds the lock,
    // and over `release` the parent lets it go. The lock lasts as long as the child waits on the
    // second pipe.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(file.c_str(), O_RDWR);
        // A failure is sent as 'n', so the parent stops with a failed assertion instead of waiting
        // for a byte that never comes.
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    // The check must give up at once on a held lock. If it waited, the test would hang, because
    // the child is released only after this call returns.
    EXPECT_FALSE(TestSettingsFileAccess(U16(file).c_str()));
    (void)!::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(TestSettingsFileAccess(U16(file).c_str()));  // the lock went with the child
    for (const int fd : {ready[0], ready[1], release[0], release[1]}) {
        ::close(fd);
    }
}

TEST(SettingsAccess, UncreatableFails) {
    TempDir dir;
    WriteFile(dir.File("plain"), "x");
    EXPECT_FALSE(TestSettingsFileAccess(dir.File16("plain/s.ini").c_str()));  // ENOTDIR
    // A missing file gets created, but a missing parent folder does not.
    EXPECT_FALSE(TestSettingsFileAccess(dir.File16("missing/s.ini").c_str()));
    ASSERT_EQ(::mkdir(dir.File("folder").c_str(), 0755), 0);
    EXPECT_FALSE(TestSettingsFileAccess(dir.File16("folder").c_str()));  // a folder
    EXPECT_FALSE(TestSettingsFileAccess(u""));
    EXPECT_FALSE(TestSettingsFileAccess(nullptr));
}

TEST(SettingsAccess, ReadOnlyFileFails) {
    TempDir dir;
    const std::string file = dir.File("ro.ini");
    const std::string writable = dir.File("rw.ini");
    WriteFile(file, "[A]\n");
    WriteFile(writable, "[A]\n");
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(writable.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::u16string path = U16(file);
    const std::u16string rwPath = U16(writable);
    if (::geteuid() == 0) {
        // chmod does not stop root: check as user "nobody" in a child, with
        // the writable file as a control.
        const int result = AsNobody([&] {
            // Bit 1 is the writable file, bit 2 the read-only one, so 1 is the only good result.
            // Should "nobody" be unable to reach the folder at all, the result would be 0 and the
            // test would fail rather than pass for the wrong reason.
            return (TestSettingsFileAccess(rwPath.c_str()) ? 1 : 0) |
                   (TestSettingsFileAccess(path.c_str()) ? 2 : 0);
        });
        if (result < 0) {
            GTEST_SKIP() << "running as root and cannot switch to user nobody";
        }
        EXPECT_EQ(result, 1);
    } else {
        EXPECT_TRUE(TestSettingsFileAccess(rwPath.c_str()));
        EXPECT_FALSE(TestSettingsFileAccess(path.c_str()));
    }
    EXPECT_EQ(ReadFile(file), "[A]\n");
}

}  // namespace
}  // namespace movra::platform
