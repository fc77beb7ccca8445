// Operator notices and trace output.  Notices go to standard error
// (and, with MOVRA_NOTICE_LOG, one escaped line to that file); the trace goes
// where MOVRA_TRACE says.  Everything is written through a fixed buffer with
// write(2): no stdio buffering, no allocation, and each text is out when the
// call returns.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/posix_util.h"
#include "platform/posix/utf.h"

namespace movra::platform {

namespace {

const char* EnvValue(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != 0) ? value : nullptr;
}

// Collects output in a fixed buffer and writes it in as few write() calls as
// it can: one for anything that fits (a notice is at most 512 units, a few
// KiB at most), chunks beyond that.
class Output {
  public:
    explicit Output(int fd) : fd_(fd) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void Bytes(std::string_view bytes) {
        for (const char c : bytes) {
            Byte(c);
        }
    }

    // UTF-16 text as UTF-8; with `escape`, backslash, line feed and tab as
    // \\, \n and \t.
    void Text(const char16_t* text, bool escape) {
        const std::u16string_view view(text == nullptr ? u"" : text);
        char utf8[4];
        for (std::size_t i = 0; i < view.size();) {
            const char32_t cp = posix::NextFromUtf16(view, i);
            if (escape && (cp == '\\' || cp == '\n' || cp == '\t')) {
                Byte('\\');
                Byte(cp == '\\' ? '\\' : (cp == '\n' ? 'n' : 't'));
                continue;
            }
            const std::size_t n = posix::EncodeUtf8(cp, utf8);
            for (std::size_t k = 0; k < n; ++k) {
                Byte(utf8[k]);
            }
        }
    }

    // Whether the last byte put was a line feed (true before any).
    bool EndsLine() const { return last_ == '\n'; }

    void Flush() {
        if (length_ > 0) {
            posix::WriteAll(fd_, buffer_, length_);
            length_ = 0;
        }
    }

  private:
    void Byte(char c) {
        if (length_ == sizeof buffer_) {
            Flush();
        }
        buffer_[length_++] = c;
        last_ = c;
    }

    int fd_;
    std::size_t length_ = 0;
    char buffer_[8192];
    char last_ = '\n';
};

// A trace text on standard error that ended without a line feed (some do, as the driver writes
// them): the next notice there starts on a line of its own, so the two never run together.
std::atomic<bool> traceLineOpen{false};

posix::Descriptor OpenForAppend(const char* path) {
    return posix::Descriptor(
        ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
}

// Sends a trace text where MOVRA_TRACE says (read on every call).
template <typename Emit>
void Trace(Emit emit) {
    const char* target = EnvValue("MOVRA_TRACE");
    if (target == nullptr) {
        return;
    }
    if (std::strcmp(target, "-") == 0) {
        Output out(STDERR_FILENO);
        emit(out);
        out.Flush();
        traceLineOpen = !out.EndsLine();
        return;
    }
    const posix::Descriptor file = OpenForAppend(target);
    if (!file.IsOpen()) {
        return;
    }
    Output out(file.Get());
    emit(out);
    out.Flush();
}

}  // namespace

void ShowMessage(const char16_t* text, const char16_t* caption) {
    {
        Output err(STDERR_FILENO);
        if (traceLineOpen.exchange(false)) {
            err.Bytes("\n");
        }
        err.Text(caption == nullptr ? u"Error" : caption, false);
        err.Bytes(": ");
        err.Text(text, false);
        err.Bytes("\n");
        err.Flush();
    }
    if (const char* log = EnvValue("MOVRA_NOTICE_LOG")) {
        const posix::Descriptor file = OpenForAppend(log);
        if (file.IsOpen()) {
            // The caption is escaped too, so that the record stays one line.
            Output out(file.Get());
            out.Text(caption, true);
            out.Bytes("\t");
            out.Text(text, true);
            out.Bytes("\n");
            out.Flush();
        }
    }
}

void WriteDebugText(const char16_t* text) {
    if (text == nullptr) {
        return;
    }
    Trace([text](Output& out) { out.Text(text, false); });
}

void WriteDebugBytes(const char* text) {
    if (text == nullptr) {
        return;
    }
    Trace([text](Output& out) { out.Bytes(text); });
}

}  // namespace movra::platform
