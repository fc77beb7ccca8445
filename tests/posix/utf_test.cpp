/*
 * Checks the conversions between UTF-8 and UTF-16 in both their forms. The ones that return a
 * string accept any input and put U+FFFD where it is ill-formed; the ones that fill a caller's
 * buffer return false when the result does not fit. For the buffer form of `ToUtf16` the last
 * argument decides whether ill-formed input is refused or replaced.
 */
#include "platform/posix/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace movra::platform::posix {
namespace {

TEST(Utf, RoundTripsEveryPlane) {
    // Covers UTF-8 lengths of 1 to 4 bytes, with the last code point of the 3-byte and of the
    // 4-byte range.
    const std::u16string text = u"abc \u00e9\u20ac\U0001F600 \uFFFF\U0010FFFF";
    const std::string utf8 = ToUtf8(text);
    EXPECT_EQ(utf8, "abc \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xEF\xBF\xBF\xF4\x8F\xBF\xBF");
    EXPECT_EQ(ToUtf16(utf8), text);
}

TEST(Utf, UnpairedSurrogatesBecomeReplacement) {
    // The last two are a low half followed by a high half, the wrong order for a pair, so each is
    // replaced separately.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0xDBFF, 0};
    EXPECT_EQ(ToUtf8(std::u16string_view(lone)),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

struct BadCase {
    const char* bytes;
    std::u16string expected;
};

TEST(Utf, IllFormedUtf8BecomesReplacementPerMaximalSubpart) {
    // A cut-off but so far valid sequence such as E2 82 counts as one error. In E0 80 AF the
    // second byte may not follow E0, so each byte is an error of its own.
    const BadCase cases[] = {
        {"\x80", u"\uFFFD"},                                // stray continuation
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong lead never valid
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},            // overlong 3-byte
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xE2\x82", u"\uFFFD"},                            // truncated at the end
        {"\xE2\x82x", u"\uFFFDx"},                          // truncated before ASCII
        {"\xF0\x9F\x98", u"\uFFFD"},
        {"\xFF\xFEz", u"\uFFFD\uFFFDz"},
    };
    for (const BadCase& c : cases) {
        EXPECT_EQ(ToUtf16(std::string(c.bytes)), c.expected) << c.bytes;
        char16_t out[16] = {u'#', 0};
        EXPECT_FALSE(ToUtf16(c.bytes, out, 16, true)) << c.bytes;
        EXPECT_EQ(out[0], u'#');  // untouched
        EXPECT_TRUE(ToUtf16(c.bytes, out, 16, false)) << c.bytes;
        EXPECT_EQ(std::u16string(out), c.expected);
    }
}

TEST(Utf, FixedBuffersCountTheTerminator) {
    char16_t out[4];
    EXPECT_TRUE(ToUtf16("abc", out, 4, true));
    EXPECT_EQ(std::u16string(out), u"abc");
    EXPECT_FALSE(ToUtf16("abcd", out, 4, true));
    EXPECT_FALSE(ToUtf16("ab\xF0\x9F\x98\x80", out, 4, true));  // 2 + 2 units + terminator

    char bytes[4];
    EXPECT_TRUE(ToUtf8(u"abc", bytes, 4));
    EXPECT_STREQ(bytes, "abc");
    EXPECT_FALSE(ToUtf8(u"ab\u00e9", bytes, 4));
    // A failed conversion to bytes leaves an empty string, not the part that would fit: "ab", 2
    // bytes and the terminator need 5.
    EXPECT_STREQ(bytes, "");
    EXPECT_EQ(Length16(u"hello"), 5u);
    EXPECT_EQ(Length16(nullptr), 0u);
}

}  // namespace
}  // namespace movra::platform::posix
