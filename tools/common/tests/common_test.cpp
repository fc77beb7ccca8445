// The tools' shared helpers: the byte escape that the simulator's log and movra-host's names
// use, and the suggestion of the names meant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/byte_escape.h"
#include "common/misspelling.h"

namespace movra::common::test {
namespace {

// Round trip over all 256 byte values, so control bytes, quotes, backslashes and bytes above 0x7f
// are covered together.
TEST(ByteEscape, EveryByteComesBackAndTheTextStaysOnOneQuotableLine) {
    std::string bytes;
    // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
    // not end.
    for (int byte = 0; byte < 256; ++byte) {
        bytes += static_cast<char>(byte);
    }
    const std::string text = EscapeBytes(bytes);
    for (const char c : text) {
        const auto code = static_cast<unsigned char>(c);
        EXPECT_TRUE(code >= 0x20 && code < 0x7f && c != '"') << "byte " << int{code};
    }
    std::string error;
    // A refused text gives an empty optional, which equals no string, so the failure then prints
    // the reason in `error`.
    EXPECT_EQ(UnescapeBytes(text, error), bytes) << error;
}

TEST(ByteEscape, WritesEachKindOfByteItsOwnWay) {
    // The explicit length 3 keeps the leading NUL, which would otherwise end the literal at once.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/1 2 get pos\n", "/1 2 get pos\\n"},
        {"\r\t\\", "\\r\\t\\\\"},
        {std::string("\0\x7f\xff", 3), "\\x00\\x7f\\xff"},
        {"say \"hi\"", "say \\x22hi\\x22"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(EscapeBytes(bytes), text);
    }
    std::string error;
    // Hex digits are read in either case: 4A is J, 4b is K.
    EXPECT_EQ(UnescapeBytes("\\x4A\\x4b", error), "JK");
}

TEST(ByteEscape, RefusesBrokenEscapes) {
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"ab\\", "lone backslash at the end"},
             {"\\q", "unknown escape \\q"},
             {"\\x4", "\\x needs two hex digits"},
             {"\\xg0", "\\x needs two hex digits"},
         }) {
        // Fresh for each case, so a message left by an earlier one cannot satisfy the check.
        std::string error;
        EXPECT_EQ(UnescapeBytes(text, error), std::nullopt) << text;
        EXPECT_EQ(error, message) << text;
    }
}

TEST(NearestNames, SuggestsTheLookAlikesNearestFirst) {
    const std::vector<std::string_view> known{"late", "slow", "silent", "lf-alone", "hangup"};
    // "silence" is two edits from "silent" (c to t, drop e), within the limit for longer names.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"silence", {"silent"}}, {"lat", {"late"}}, {"slwo", {"slow"}},
        {"HANG_UP", {"hangup"}}, {"sideways", {}},  {"", {}},
    };
    for (const auto& [unknown, expected] : cases) {
        EXPECT_EQ(NearestNames(unknown, known), expected) << unknown;
    }
    const std::vector<std::string_view> close{"lately", "rate", "late"};
    // "late" is one edit away and comes first though listed last; "lately" is three away and
    // enters only as a prefix match; "rate" needs two edits, too many for so short a name.
    EXPECT_EQ(NearestNames("lat", close), (std::vector<std::string>{"late", "lately"}));
}

}  // namespace
}  // namespace movra::common::test
