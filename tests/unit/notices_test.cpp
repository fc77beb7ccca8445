/*
 * Checks FormatNotice, which fills a caller's char16_t buffer from a format with %d and %s and
 * returns the length without the terminator. A table covers conversions, odd formats and cutting;
 * each row formats into a buffer filled with a marker so that a stray write just past the size
 * shows. A separate test measures the longest connect notice against 512 units.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "notices/notices.h"

namespace movra {
namespace {

struct FormatCase {
    const char16_t* format;
    std::initializer_list<NoticeValue> values;
    // Counts the terminator: size 4 leaves room for three units, so abcdef becomes abc and -123456
    // becomes -12.
    std::size_t size;
    const char16_t* expected;
};

TEST(FormatNotice, FormatsIntegersTextsAndPercentSigns) {
    const FormatCase cases[] = {
        {u"Invalid axis number \"%d\".", {NoticeValue(10)}, 512, u"Invalid axis number \"10\"."},
        {u"%d", {NoticeValue(INT32_MIN)}, 512, u"-2147483648"},
        {u"%d", {NoticeValue(INT32_MAX)}, 512, u"2147483647"},
        {u"%d|%d", {NoticeValue(0), NoticeValue(-7)}, 512, u"0|-7"},
        {u"on %s.\nin %s",
         {NoticeValue(u"COM1"), NoticeValue(u"C:\\a.ini")},
         512,
         u"on COM1.\nin C:\\a.ini"},
        {u"100%% sure", {}, 512, u"100% sure"},
        {u"%APPDATA%/", {}, 512, u"%APPDATA%/"},  // not a conversion: kept as written
        {u"a%d b%s", {}, 512, u"a b"},            // missing values give nothing
        {u"abcdef", {}, 4, u"abc"},               // cut to fit, terminated
        {u"%s", {NoticeValue(u"long text")}, 5, u"long"},
        {u"%d", {NoticeValue(-123456)}, 4, u"-12"},
    };
    for (const auto& c : cases) {
        // One unit more than the largest size, so buffer[c.size] exists even for 512.
        char16_t buffer[513];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        const std::size_t written = FormatNotice(buffer, c.size, c.format, c.values);
        EXPECT_EQ(std::u16string(buffer), std::u16string(c.expected));
        EXPECT_EQ(written, std::u16string(c.expected).size());
        // Nothing is written beyond the given size.
        EXPECT_EQ(buffer[c.size], u'#');
    }
}

TEST(FormatNotice, LongestConnectNoticeFitsItsBuffer) {
    const std::u16string port(31, u'P');
    const std::u16string path(259, u'F');
    char16_t buffer[512];
    const std::size_t written = FormatNotice(
        buffer,
        u"Failed to connect to the Movra stage on %s.\nPlease ensure the stage is connected "
        u"and the correct port name is specified in %s",
        {port.c_str(), path.c_str()});
    // The fixed text has 121 units: 121 + 31 + 259 = 411, and the terminator makes 412.
    EXPECT_EQ(written + 1, 412u);
}

}  // namespace
}  // namespace movra
