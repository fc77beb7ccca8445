// The notice and trace sinks: what a caller's callbacks receive, that the
// platform's own presentation is then not used, and that a null callback brings it
// back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "counting_allocator.h"
#include "notices/notices.h"
#include "platform/test/fake_platform.h"

namespace movra {
namespace {

struct Received {
    std::vector<std::pair<std::string, std::string>> notices;
    std::vector<std::string> traces;
};

void TakeNotice(void* context, const char* caption, const char* text) {
    static_cast<Received*>(context)->notices.emplace_back(caption, text);
}

void TakeTrace(void* context, const char* text) {
    static_cast<Received*>(context)->traces.emplace_back(text);
}

class SinksTest : public ::testing::Test {
  protected:
    void SetUp() override { fake::Reset(); }
    void TearDown() override {
        SetNoticeSink(nullptr, nullptr);
        SetTraceSink(nullptr, nullptr);
    }
    Received received_;
};

TEST_F(SinksTest, NoticesArriveInUtf8WithTheirCaption) {
    SetNoticeSink(TakeNotice, &received_);
    const struct {
        const char16_t* caption;
        const char16_t* text;
        const char* expectedCaption;
        const char* expectedText;
    } cases[] = {
        {kSettingsCaption, u"Invalid axis number \"10\".\nProblem in file C:\\a.ini",
         "Invalid Movra Configuration File",
         "Invalid axis number \"10\".\nProblem in file C:\\a.ini"},
        {nullptr, u"Could not create directory /x", "", "Could not create directory /x"},
        {u"", u"", "", ""},
        {u"W\u00e4rme", u"\u00b5m \u20ac", "W\xc3\xa4rme", "\xc2\xb5m \xe2\x82\xac"},
        // A pair of surrogates is one code point; an unpaired one becomes U+FFFD.
        {u"x", u"\U0001F600|\xD800|\xDC00", "x", "\xf0\x9f\x98\x80|\xef\xbf\xbd|\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        ShowNotice(c.text, c.caption);
    }
    ASSERT_EQ(received_.notices.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(received_.notices[i].first, cases[i].expectedCaption) << i;
        EXPECT_EQ(received_.notices[i].second, cases[i].expectedText) << i;
    }
    EXPECT_TRUE(fake::TheWorld().notices.empty()) << "a notice also reached the platform";
}

TEST_F(SinksTest, TheLongestNoticeArrivesWhole) {
    SetNoticeSink(TakeNotice, &received_);
    // 511 units of three UTF-8 bytes each: the most a notice of the module can take.
    const std::u16string text(511, u'\u20ac');
    ShowNotice(text.c_str(), kWarningCaption);
    ASSERT_EQ(received_.notices.size(), 1u);
    std::string expected;
    for (int i = 0; i < 511; ++i) {
        expected += "\xe2\x82\xac";
    }
    EXPECT_EQ(received_.notices[0].second, expected);
}

TEST_F(SinksTest, TraceTextsArriveAsWrittenAndJoinWhole) {
    SetTraceSink(TakeTrace, &received_);
    const std::u16string longText(kTraceSinkBytes * 2 + 5, u'a');
    WriteTrace(u"Movra: OpenDriver()\n");
    WriteTrace(u"no line feed");
    WriteTraceBytes("/1 2 move abs 100\r");
    WriteTraceBytes("\xb5");  // an 8-bit text is taken as Latin-1
    WriteTrace(longText.c_str());
    WriteTrace(u"");
    std::string joined;
    for (const std::string& piece : received_.traces) {
        EXPECT_LT(piece.size(), kTraceSinkBytes);
        EXPECT_FALSE(piece.empty()) << "an empty piece was handed over";
        joined += piece;
    }
    EXPECT_EQ(joined, "Movra: OpenDriver()\nno line feed/1 2 move abs 100\r\xc2\xb5" +
                          std::string(longText.begin(), longText.end()));
    EXPECT_EQ(received_.traces[0], "Movra: OpenDriver()\n");
    EXPECT_TRUE(fake::TheWorld().traces.empty()) << "a trace text also reached the platform";
}

TEST_F(SinksTest, ANullCallbackRestoresThePlatformsPresentation) {
    SetNoticeSink(TakeNotice, &received_);
    SetTraceSink(TakeTrace, &received_);
    ShowNotice(kParkedNotice, kSetPositionCaption);
    WriteTrace(u"to the sink\n");
    SetNoticeSink(nullptr, &received_);
    SetTraceSink(nullptr, &received_);
    ShowNotice(kParkedNotice, kSetPositionCaption);
    WriteTrace(u"to the platform\n");
    EXPECT_EQ(received_.notices.size(), 1u);
    EXPECT_EQ(received_.traces, std::vector<std::string>{"to the sink\n"});
    ASSERT_EQ(fake::TheWorld().notices.size(), 1u);
    EXPECT_EQ(fake::TheWorld().notices[0].caption, kSetPositionCaption);
    EXPECT_EQ(fake::TheWorld().traces, std::vector<std::string>{"to the platform\n"});
}

// The sinks run inside an exchange, which allocates nothing: neither may they.
char lastNotice[kNoticeSinkBytes];
std::size_t traceBytes = 0;

void RecordWithoutAllocating(void*, const char*, const char* text) {
    std::strncpy(lastNotice, text, sizeof lastNotice - 1);
}

void CountWithoutAllocating(void*, const char* text) {
    traceBytes += std::strlen(text);
}

TEST_F(SinksTest, HandingOverAllocatesNothing) {
    SetNoticeSink(RecordWithoutAllocating, nullptr);
    SetTraceSink(CountWithoutAllocating, nullptr);
    const std::u16string longTrace(kTraceSinkBytes * 3, u'\u00e9');
    traceBytes = 0;
    const std::uint64_t before = test::Allocations();
    ShowNotice(kCommunicationError, kHomingErrorCaption);
    WriteTrace(longTrace.c_str());
    WriteTraceBytes("/1 1 get pos\r");
    EXPECT_EQ(test::Allocations(), before);
    EXPECT_STREQ(lastNotice,
                 "There was an error communicating with the Movra stage.\nIs the stage connected?");
    EXPECT_EQ(traceBytes, longTrace.size() * 2 + 13);
}

}  // namespace
}  // namespace movra
