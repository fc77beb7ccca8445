// The settings-file text rules, on strings: reads, integer parsing, and
// writes compared as whole contents (every byte not written stays).
#include "platform/posix/profile_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace movra::platform::posix::profile {
namespace {

using namespace std::string_literals;

// 102400 characters with no = and no bracket, so as a line of its own it is junk, and after "k="
// it is one very long value. A reader or writer that worked through a line buffer of limited size
// would fail the rows that use it.
const std::string kLongJunk(std::size_t{100} * 1024, 'x');

struct ReadCase {
    const char* name;
    std::string content;
    std::string section;
    std::string key;
    // nullopt means the key is not found, which differs from an empty string: "k=" is found with
    // the value "", while a missing key or section gives nullopt.
    std::optional<std::string> expected;
};

TEST(ProfileTextRead, Table) {
    // Rows holding a NUL byte need the s suffix, because a plain literal converted to std::string
    // would end at the first NUL. A hex escape also takes in every hex digit that follows it, so
    // text after one must start with some other character, as "[" does after the byte order mark.
    const ReadCase cases[] = {
        {"basic", "[Movra]\nPort=COM3\n", "Movra", "Port", "COM3"},
        {"odd case", "[mOvRa]\nport=x\n", "MOVRA", "PORT", "x"},
        {"blanks around names and value", "  [  Movra  ]  \n\t Port \t=\t COM3 \t\n", "Movra",
         "Port", "COM3"},
        {"query names trimmed", "[A]\nk=v\n", " A\t", "\tk ", "v"},
        {"blanks inside names", "[My Section]\nmy key = v\n", "MY SECTION", "My Key", "v"},
        {"quoted value keeps inner blanks", "[A]\nk= \"  spaced  \" \n", "A", "k", "  spaced  "},
        {"empty quotes", "[A]\nk=\"\"\n", "A", "k", ""},
        {"one quote only", "[A]\nk=\"\n", "A", "k", "\""},
        {"unbalanced quote", "[A]\nk=\"abc\n", "A", "k", "\"abc"},
        {"only one pair removed", "[A]\nk=\"\"q\"\"\n", "A", "k", "\"q\""},
        {"comments skipped", "[A]\n;k=1\n#k=2\n  ;k=3\n\t#k=4\nk=5\n", "A", "k", "5"},
        {"keys before any section never match", "k=1\n[A]\n", "A", "k", std::nullopt},
        {"keys before any section, then real", "k=1\n[A]\nk=2\n", "A", "k", "2"},
        {"line without = ignored", "[A]\nk\njunk line\nk=v\n", "A", "k", "v"},
        {"crlf", "[A]\r\nk=v\r\n", "A", "k", "v"},
        {"bom", "\xEF\xBB\xBF[A]\nk=v\n", "A", "k", "v"},
        {"bom before key", "\xEF\xBB\xBFk=1\n[A]\n", "A", "k", std::nullopt},
        {"first section of a name wins", "[A]\nk=1\n[B]\nk=2\n[a]\nk=3\nj=4\n", "A", "k", "1"},
        {"later duplicate section never read", "[A]\nk=1\n[B]\nk=2\n[a]\nk=3\nj=4\n", "A", "j",
         std::nullopt},
        {"other section", "[A]\nk=1\n[B]\nk=2\n", "b", "K", "2"},
        {"first key wins", "[A]\nk=1\nK=2\n", "A", "k", "1"},
        {"missing final newline", "[A]\nk=v", "A", "k", "v"},
        {"final cr without lf", "[A]\nk=v\r", "A", "k", "v"},
        {"lone cr inside a line", "[A]\nk=a\rb\n", "A", "k", "a\rb"},
        {"binary junk and nul", "[A]\n\x01\x02\xFF\xFE junk\n\0\0\0\nk=v\0w\n"s, "A", "k", "v\0w"s},
        {"long junk line", "[A]\n" + kLongJunk + "\nk=v\n", "A", "k", "v"},
        {"long value", "[A]\nk=" + kLongJunk + "\n", "A", "k", kLongJunk},
        {"equals in value", "[A]\nk=a=b\n", "A", "k", "a=b"},
        {"empty value", "[A]\nk=\n", "A", "k", ""},
        {"blank value", "[A]\nk=  \t \n", "A", "k", ""},
        {"text after header", "[A] ; note\nk=v\n", "A", "k", "v"},
        {"unclosed header", "[A\nk=v\n", "A", "k", "v"},
        {"missing key", "[A]\nk=v\n", "A", "j", std::nullopt},
        {"missing section", "[A]\nk=v\n", "B", "k", std::nullopt},
        {"empty query key", "[A]\n=v\n", "A", "", std::nullopt},
        {"empty query section", "[]\nk=v\n", "", "k", std::nullopt},
        {"empty file", "", "A", "k", std::nullopt},
        {"non-ascii names match bytewise", "[\xC3\x89t\xC3\xA9]\nk=v\n", "\xC3\x89t\xC3\xA9", "k",
         "v"},
    };
    for (const ReadCase& c : cases) {
        const auto found = FindValue(c.content, c.section, c.key);
        // Presence is asserted before the values are compared, so both optionals hold a value when
        // they are dereferenced below. A mismatch here ends the whole test, and later rows are not
        // run.
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.name;
        if (found) {
            EXPECT_EQ(std::string(*found), *c.expected) << c.name;
        }
    }
}

// The entries of a section as written, with their lines, read by the same rules as FindValue:
// only the first section of a name, names without regard to case, values trimmed and unquoted.
TEST(ProfileTextRead, SectionEntriesWithTheirLines) {
    const std::string content =
        "\xEF\xBB\xBFkey=before any section\r\n[Port]\r\n; comment\r\nnmae = COM3\r\n"
        "name=\" COM4 \"\r\nname=COM5\r\nno equals sign\r\n[device]\r\nnumber=1\r\n"
        "[port]\r\nbaudrate=9600\r\n";
    const std::vector<Entry> entries = SectionEntries(content, " port ");
    // Three entries: the comment and the line without = are left out, the repeated "name" is kept,
    // and "baudrate" is missing because it stands under the second [port]. A misspelt key such as
    // "nmae" is listed like any other.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].key, "nmae");
    EXPECT_EQ(entries[0].value, "COM3");
    EXPECT_EQ(entries[0].line, 4);
    EXPECT_EQ(entries[1].key, "name");
    EXPECT_EQ(entries[1].value, " COM4 ");
    EXPECT_EQ(entries[1].line, 5);
    EXPECT_EQ(entries[2].value, "COM5");
    EXPECT_EQ(entries[2].line, 6);
    // The value read is the first entry's, as the listing shows it.
    EXPECT_EQ(FindValue(content, "port", "name"), std::optional<std::string_view>(" COM4 "));
    ASSERT_EQ(SectionEntries(content, "DEVICE").size(), 1u);
    EXPECT_EQ(SectionEntries(content, "DEVICE")[0].line, 9);
    EXPECT_TRUE(SectionEntries(content, "MM").empty());
    EXPECT_TRUE(SectionEntries(content, "").empty());
}

TEST(ProfileTextRead, SectionHeadersWithTheirLines) {
    const std::string content =
        "\xEF\xBB\xBFk=1\r\n[ port ]\r\nname=a\r\n; [MM]\r\n[devices] "
        "trailing\r\n\r\n[Port]\n[]\n[open";
    const std::vector<Header> headers = SectionHeaders(content);
    // Unlike the entry listing, this one keeps repeated sections, each in its own spelling, and
    // also the empty name of "[]", which no lookup can reach. The commented [MM] is not a header,
    // and "[open" counts without its closing bracket. The size check also keeps the index below
    // within the five expected pairs.
    ASSERT_EQ(headers.size(), 5u);
    const std::pair<std::string, int> expected[] = {
        {"port", 2}, {"devices", 5}, {"Port", 7}, {"", 8}, {"open", 9}};
    for (std::size_t i = 0; i < headers.size(); ++i) {
        EXPECT_EQ(std::string(headers[i].name), expected[i].first) << i;
        EXPECT_EQ(headers[i].line, expected[i].second) << i;
    }
    EXPECT_TRUE(SectionHeaders("k=v\n; [x]\n").empty());
}

TEST(ProfileTextRead, IntegerParsing) {
    // Blanks are skipped, one sign is allowed, and digits are read up to the first other
    // character: "0x10" stops at the x and gives 0, "1e5" gives 1, and "--3" has no digit after
    // its one sign and gives 0. Results outside the range stick at the limits instead of wrapping:
    // 4294967296 is 2 to the power 32 and would come out as 0 in 32 bits, but must give INT32_MAX.
    const struct {
        const char* text;
        std::int32_t expected;
    } cases[] = {
        {"42", 42},
        {"-17", -17},
        {"+5", 5},
        {"  12abc", 12},
        {" \t-3 ", -3},
        {"007", 7},
        {"1e5", 1},
        {"0x10", 0},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"+", 0},
        {"--3", 0},
        {"+-1", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"4294967296", INT32_MAX},
        {"99999999999999999999999999", INT32_MAX},
        {"-2147483647", -2147483647},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999999", INT32_MIN},
        {"12 34", 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseInt(c.text), c.expected) << c.text;
    }
}

// The five text fields share one type, so a row with two of them swapped still compiles. The order
// is contents before, section, key, value, contents after.
struct WriteCase {
    const char* name;
    std::string before;
    std::string section;
    std::string key;
    std::string value;
    std::string after;
};

TEST(ProfileTextWrite, Table) {
    // This line holds an =, so it counts as an entry and a new key goes after it. The variant
    // below has none, so it is junk and the new key goes in front of it. The brackets in both mean
    // nothing, as they do not start the line.
    const std::string junk = "\x01\x02\xFF\xFE\0 junk = not [ a ] key\0\n"s;
    const std::string junkNoEquals = "\x01\x02\xFF\xFE\0 junk [ a ] \0\r\n"s;
    // A new key goes after the last entry of the first matching section, or right after its header
    // if there is none. At the end of a file without a final newline it adds none: "[A]\nk=1"
    // becomes "[A]\nk=1\nj=2". A new section does end with a newline, in the style of the file's
    // first line. Values with outer blanks or already in quotes gain a pair of quotes, because
    // reading trims blanks and removes one pair.
    const WriteCase cases[] = {
        {"replace", "[A]\nk=old\n", "A", "k", "new", "[A]\nk=new\n"},
        {"replace keeps spelling, leading blanks and blanks after =",
         "[a]\n  Key \t=  old value  \n", "A", "KEY", "x", "[a]\n  Key \t=  x\n"},
        {"replace crlf", "[A]\r\nk=old\r\nj=1\r\n", "A", "k", "new", "[A]\r\nk=new\r\nj=1\r\n"},
        {"replace quoted", "[A]\nk=\"old\"\n", "A", "k", "new", "[A]\nk=new\n"},
        {"replace with empty", "[A]\nk=old\nj=1\n", "A", "k", "", "[A]\nk=\nj=1\n"},
        {"replace last line without newline", "[A]\nk=old", "A", "k", "new", "[A]\nk=new"},
        {"replace in first of duplicate sections", "[A]\nk=1\n[A]\nk=2\n", "a", "k", "3",
         "[A]\nk=3\n[A]\nk=2\n"},
        {"replace first of duplicate keys", "[A]\nk=1\nk=2\n", "A", "K", "3", "[A]\nk=3\nk=2\n"},
        {"add key after last entry, before blanks and comments", "[A]\nk=1\n\n; next\n[B]\nz=1\n",
         "A", "j", "2", "[A]\nk=1\nj=2\n\n; next\n[B]\nz=1\n"},
        {"add key after last entry, before junk lines", "[A]\nk=1\njunk\n", "A", "j", "2",
         "[A]\nk=1\nj=2\njunk\n"},
        {"add key to empty section", "[A]\n\n[B]\n", "A", "k", "v", "[A]\nk=v\n\n[B]\n"},
        {"add key to section at end without newline", "[A]\nk=1", "A", "j", "2", "[A]\nk=1\nj=2"},
        {"add key to header at end without newline", "[A]", "A", "j", "2", "[A]\nj=2"},
        {"add key crlf", "[A]\r\nk=1\r\n[B]\r\n", "A", "j", "2", "[A]\r\nk=1\r\nj=2\r\n[B]\r\n"},
        {"add key after final cr", "[A]\nk=1\r", "A", "j", "2", "[A]\nk=1\r\nj=2"},
        {"add key to first of duplicate sections", "[A]\nk=1\n[B]\n[A]\nj=1\n", "A", "j", "2",
         "[A]\nk=1\nj=2\n[B]\n[A]\nj=1\n"},
        {"keys before any section are not in it", "k=1\n[A]\n", "A", "k", "2", "k=1\n[A]\nk=2\n"},
        {"line without = is not the key", "[A]\nk\n", "A", "k", "v", "[A]\nk=v\nk\n"},
        {"commented key is not the key", "[A]\n;k=1\n", "A", "k", "v", "[A]\nk=v\n;k=1\n"},
        {"add section", "[A]\nk=1\n", "B", "x", "y", "[A]\nk=1\n[B]\nx=y\n"},
        {"add section without final newline", "[A]\nk=1", "B", "x", "y", "[A]\nk=1\n[B]\nx=y\n"},
        {"add section crlf", "[A]\r\nk=1\r\n", "B", "x", "y", "[A]\r\nk=1\r\n[B]\r\nx=y\r\n"},
        {"add section crlf without final newline", "[A]\r\nk=1", "B", "x", "y",
         "[A]\r\nk=1\r\n[B]\r\nx=y\r\n"},
        {"add section after final cr", "[A]\nk=1\r", "B", "x", "y", "[A]\nk=1\r\n[B]\nx=y\n"},
        {"line ending from the first line", "; c\r\n[A]\nk=1\n", "B", "x", "y",
         "; c\r\n[A]\nk=1\n[B]\r\nx=y\r\n"},
        {"empty file", "", "A", "k", "v", "[A]\nk=v\n"},
        {"bom only", "\xEF\xBB\xBF", "A", "k", "v", "\xEF\xBB\xBF[A]\nk=v\n"},
        {"bom kept", "\xEF\xBB\xBF[A]\nk=1\n", "A", "k", "2", "\xEF\xBB\xBF[A]\nk=2\n"},
        {"names trimmed", "[A]\n", " A ", "\tk ", "v", "[A]\nk=v\n"},
        {"new names keep the caller's spelling", "", "MoVrA", "PoRt", "v", "[MoVrA]\nPoRt=v\n"},
        {"value with blanks is quoted", "[A]\n", "A", "k", "  spaced ", "[A]\nk=\"  spaced \"\n"},
        {"value in quotes is quoted", "[A]\n", "A", "k", "\"q\"", "[A]\nk=\"\"q\"\"\n"},
        {"value with inner quote is not", "[A]\n", "A", "k", "a\"b", "[A]\nk=a\"b\n"},
        {"value with = and ;", "[A]\n", "A", "k", "a=b;c", "[A]\nk=a=b;c\n"},
        {"junk, nul bytes and a long line kept", "[A]\n" + junk + kLongJunk + "\nk=1\n" + junk, "A",
         "k", "2", "[A]\n" + junk + kLongJunk + "\nk=2\n" + junk},
        {"junk after the last entry kept", "[A]\nk=1\n" + junkNoEquals + "[B]\n", "A", "j", "2",
         "[A]\nk=1\nj=2\n" + junkNoEquals + "[B]\n"},
        {"junk with = is an entry", "[A]\nk=1\n" + junk + "[B]\n", "A", "j", "2",
         "[A]\nk=1\n" + junk + "j=2\n[B]\n"},
        {"unknown sections and comments kept", "; top\n[X]\ny=1\n# c\n[A]\nk=1\n[Z]\n", "A", "k",
         "2", "; top\n[X]\ny=1\n# c\n[A]\nk=2\n[Z]\n"},
        {"unclosed header is a section", "[A\nk=1\n", "A", "k", "2", "[A\nk=2\n"},
    };
    for (const WriteCase& c : cases) {
        // Starting from text that is in no expected result shows that the output is replaced, not
        // appended to.
        std::string out = "untouched";
        ASSERT_TRUE(SetValue(c.before, c.section, c.key, c.value, out)) << c.name;
        EXPECT_EQ(out, c.after) << c.name;
        // Reading back ties the writer to the reader: a value such as "  spaced " returns
        // unchanged only because quotes were written around it.
        const auto back = FindValue(out, c.section, c.key);
        ASSERT_TRUE(back.has_value()) << c.name;
        EXPECT_EQ(std::string(*back), c.value) << c.name;
    }
}

TEST(ProfileTextWrite, RefusesWhatWouldBreakTheFile) {
    // Each row would be read as something else once written. Key "a=b" would come back as key "a"
    // with value "b=v", a key starting with ; as a comment, one starting with [ as a header, and
    // section "A]B" as section A. The value "a\r\n[B]" would start a new section in the middle of
    // the file. A blank key is empty once trimmed.
    const struct {
        const char* name;
        std::string section;
        std::string key;
        std::string value;
    } cases[] = {
        {"lf in value", "A", "k", "a\nb"},       {"cr in value", "A", "k", "a\rb"},
        {"crlf in value", "A", "k", "a\r\n[B]"}, {"empty key", "A", "", "v"},
        {"blank key", "A", " \t", "v"},          {"= in key", "A", "a=b", "v"},
        {"lf in key", "A", "a\nb", "v"},         {"key starting ;", "A", ";k", "v"},
        {"key starting #", "A", "#k", "v"},      {"key starting [", "A", "[k", "v"},
        {"empty section", "", "k", "v"},         {"] in section", "A]B", "k", "v"},
        {"lf in section", "A\nB", "k", "v"},
    };
    for (const auto& c : cases) {
        std::string out = "untouched";
        // The check alone and the write itself must agree on every row, and a refused write must
        // leave the output string as it was.
        EXPECT_FALSE(CanSet(c.section, c.key, c.value)) << c.name;
        EXPECT_FALSE(SetValue("[A]\nk=1\n", c.section, c.key, c.value, out)) << c.name;
        EXPECT_EQ(out, "untouched") << c.name;
    }
}

// Random files and writes: the written entry reads back, every other entry
// reads as before, and the content changed in one place within one line.
TEST(ProfileTextWrite, RandomisedInvariants) {
    // The fixed seed makes a run repeatable with the same standard library. Adding, removing or
    // reordering draws changes all the files generated after that point.
    std::mt19937 rng(12345);
    // The distribution includes both ends, hence size minus one. An empty list would wrap that to
    // a huge index, so the lists must not be empty.
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    // Spellings that differ in case or outer blanks name the same section or key, so the files
    // often hold duplicates.
    const std::vector<std::string> sections = {"A", "a", "B", " b ", "C"};
    const std::vector<std::string> keys = {"k", "K", "j", " j\t", "x y"};
    const std::vector<std::string> values = {"",         "1",   " v ", "\"q\"", "a=b",
                                             "\xC3\xA9", "[x]", ";c",  "\"",    "\x01\xFF"};
    // One spelling for each distinct name. If "a" stood here beside "A", the loop over the other
    // entries would take the entry just written for an unrelated one and fail. "D" and "z" do not
    // occur in the generated files, so writing them has to add something.
    const std::vector<std::string> queriesS = {"A", "B", "C", "D"};
    const std::vector<std::string> queriesK = {"k", "j", "x y", "z"};
    for (int round = 0; round < 3000; ++round) {
        const std::string eol = rng() % 2 ? "\r\n" : "\n";
        std::string content = rng() % 5 == 0 ? "\xEF\xBB\xBF" : "";
        // From 0 to 11 lines. With 0 the file is empty or holds just the byte order mark.
        const int lines = static_cast<int>(rng() % 12);
        for (int i = 0; i < lines; ++i) {
            switch (rng() % 8) {
                case 0:
                    content += "[" + pick(sections) + "]";
                    break;
                case 1:
                    content += "  [" + pick(sections) + "] trailing";
                    break;
                case 2:
                    content += "; comment k=1";
                    break;
                case 3:
                    content += "";
                    break;
                case 4:
                    content += "junk\x00\xFE"s;
                    break;
                // Takes the four values 4 to 7 left by the cases above that do not claim them, so
                // entries are the commonest kind of line.
                default:
                    content += pick(keys) + " = " + pick(values);
                    break;
            }
            // Every line but the last gets an ending, and the last goes without in about one file
            // of three. About one ending in seven is a bare LF, which gives CRLF files mixed
            // endings.
            if (i + 1 < lines || rng() % 3 != 0) {
                content += (rng() % 7 == 0) ? "\n" : eol;
            }
        }
        const std::string section = pick(queriesS);
        const std::string key = pick(queriesK);
        const std::string value = pick(values);
        std::string out;
        ASSERT_TRUE(SetValue(content, section, key, value, out));
        const auto back = FindValue(out, section, key);
        ASSERT_TRUE(back.has_value()) << content;
        EXPECT_EQ(std::string(*back), value) << content;
        for (const auto& s : queriesS) {
            for (const auto& k : queriesK) {
                if (s == section && k == key) {
                    continue;
                }
                // Compares presence as well as value, so an entry that appears, vanishes or
                // becomes hidden behind a new duplicate is caught.
                EXPECT_EQ(FindValue(out, s, k), FindValue(content, s, k))
                    << "[" << s << "] " << k << " in:\n"
                    << content << "\nout:\n"
                    << out;
            }
        }
        // One splice: what was removed lies within one line.
        std::size_t prefix = 0;
        // For "[A]\nk=1\n" with k set to 2, the common prefix is the 6 bytes up to the =, the
        // common suffix is the final newline, and the removed part is "1".
        while (prefix < content.size() && prefix < out.size() && content[prefix] == out[prefix]) {
            ++prefix;
        }
        std::size_t suffix = 0;
        // The suffix may not reach into the prefix. For "aa" against "aaa" the prefix is already
        // 2, and counting 2 more from the end would make the length of the removed part wrap below
        // zero.
        while (suffix < content.size() - prefix && suffix < out.size() - prefix &&
               content[content.size() - 1 - suffix] == out[out.size() - 1 - suffix]) {
            ++suffix;
        }
        const std::string removed = content.substr(prefix, content.size() - prefix - suffix);
        // A pure insertion removes nothing and passes with an empty string. A newline here would
        // mean that an existing line was dropped or joined to another.
        EXPECT_EQ(removed.find('\n'), std::string::npos) << content;
    }
}

}  // namespace
}  // namespace movra::platform::posix::profile
