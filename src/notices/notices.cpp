/*
 * Formats notice texts, and routes notices and traces either to the platform or to a callback.
 * ShowNotice, WriteTrace and WriteTraceBytes look at the shared `sinks` record on each call:
 * without a callback the text goes to the platform as given, otherwise it is converted to UTF-8 in
 * a stack buffer and handed over. FormatNotice stands apart and only fills the caller's buffer.
 */
#include "notices/notices.h"

#include "platform/platform.h"
#include "text/decimal.h"

namespace movra {

namespace {

// Appends to a bounded buffer, keeping one unit for the terminator.
class BoundedText {
  public:
    BoundedText(char16_t* buffer, std::size_t size) : buffer_(buffer), size_(size) {}

    void Put(char16_t unit) {
        // With a size of 4, three units are stored and the rest dropped. Finish writes its
        // terminator unchecked, so the size must be at least 1; FormatNotice sees to that.
        if (length_ + 1 < size_) {
            buffer_[length_++] = unit;
        }
    }

    void Put(const char16_t* text) {
        for (; text != nullptr && *text != u'\0'; ++text) {
            Put(*text);
        }
    }

    void PutDecimal(std::int32_t value) {
        movra::PutDecimal<char16_t>(value, [this](char16_t unit) { Put(unit); });
    }

    std::size_t Finish() {
        buffer_[length_] = u'\0';
        return length_;
    }

  private:
    char16_t* buffer_;
    std::size_t size_;
    std::size_t length_ = 0;
};

// The sinks a caller has set; a plain record, since they are set only while no call
// into the module is under way (movra/sinks.h).
struct Sinks {
    NoticeSink notice = nullptr;
    void* noticeContext = nullptr;
    TraceSink trace = nullptr;
    void* traceContext = nullptr;
};

Sinks sinks;

constexpr std::size_t kCaptionSinkBytes = 64 * kUtf8BytesPerUnit + 1;

}  // namespace

// A placeholder with no value left prints nothing, and surplus values are ignored. A value of the
// wrong type shows its other member's default: 0 for %d, nothing for %s.
std::size_t FormatNotice(char16_t* buffer, std::size_t size, const char16_t* format,
                         std::initializer_list<NoticeValue> values) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    BoundedText out(buffer, size);
    const NoticeValue* next = values.begin();
    for (const char16_t* at = format; at != nullptr && *at != u'\0'; ++at) {
        if (*at != u'%') {
            out.Put(*at);
            continue;
        }
        const char16_t conversion = at[1];
        if (conversion == u'd' || conversion == u's') {
            if (next != values.end()) {
                if (conversion == u'd') {
                    out.PutDecimal(next->number);
                } else {
                    out.Put(next->text);
                }
                ++next;
            }
            ++at;
        } else if (conversion == u'%') {
            out.Put(u'%');
            ++at;
        } else {
            // An unknown conversion keeps its percent sign, and the next character is read in its
            // turn. A percent sign at the very end lands here too, without stepping past the
            // terminator.
            out.Put(u'%');
        }
    }
    return out.Finish();
}

void ShowNotice(const char16_t* text, const char16_t* caption) {
    if (sinks.notice == nullptr) {
        platform::ShowMessage(text, caption);
        return;
    }
    // The sink gets pointers to these stack buffers, valid only until it returns.
    char captionBytes[kCaptionSinkBytes];
    char textBytes[kNoticeSinkBytes];
    const char16_t* captionAt = caption != nullptr ? caption : u"";
    const char16_t* textAt = text != nullptr ? text : u"";
    Utf8FromUtf16(captionAt, captionBytes, sizeof captionBytes);
    Utf8FromUtf16(textAt, textBytes, sizeof textBytes);
    sinks.notice(sinks.noticeContext, captionBytes, textBytes);
}

void WriteTrace(const char16_t* text) {
    if (sinks.trace == nullptr) {
        platform::WriteDebugText(text);
        return;
    }
    if (text == nullptr) {
        return;
    }
    char piece[kTraceSinkBytes];
    // Ends only because each conversion moves `text` past what it put into `piece`. An empty text
    // makes no call to the sink.
    while (*text != u'\0') {
        Utf8FromUtf16(text, piece, sizeof piece);
        sinks.trace(sinks.traceContext, piece);
    }
}

void WriteTraceBytes(const char* text) {
    if (sinks.trace == nullptr) {
        platform::WriteDebugBytes(text);
        return;
    }
    if (text == nullptr) {
        return;
    }
    char piece[kTraceSinkBytes];
    while (*text != '\0') {
        Utf8FromBytes(text, piece, sizeof piece);
        sinks.trace(sinks.traceContext, piece);
    }
}

void SetNoticeSink(NoticeSink callback, void* context) {
    sinks.notice = callback;
    // A null callback drops the context too, so no pointer to a caller's object lingers.
    sinks.noticeContext = callback != nullptr ? context : nullptr;
}

void SetTraceSink(TraceSink callback, void* context) {
    sinks.trace = callback;
    sinks.traceContext = callback != nullptr ? context : nullptr;
}

}  // namespace movra
