// The Linux side of the fake: what the real module does with MOVRA_TRACE and MOVRA_NOTICE_LOG.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_platform.h"

namespace movra::fake {

namespace {

// Opens and closes the file for each text, so what was written is there for a reader as soon as
// the call returns.
void Append(const char* path, const std::string& text) {
    std::FILE* file = std::fopen(path, "ab");
    if (file != nullptr) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

}  // namespace

void Trace(const std::string& text) {
    const char* target = std::getenv("MOVRA_TRACE");
    if (target == nullptr || *target == '\0') {
        return;
    }
    // A lone dash sends the trace to standard error instead of a file.
    if (std::string(target) == "-") {
        std::fwrite(text.data(), 1, text.size(), stderr);
    } else {
        Append(target, text);
    }
}

void Notice(const char* caption, const std::string& text, NoticeIcon) {
    std::string escaped;
    for (const char c : text) {
        // Escaping keeps each notice on one log line with one tab after the caption. Backslashes
        // are doubled so that a backslash followed by n in the text differs from an escaped line
        // feed.
        escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\t' ? "\\t" : std::string(1, c);
    }
    std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "Error", text.c_str());
    if (const char* log = std::getenv("MOVRA_NOTICE_LOG"); log != nullptr && *log != '\0') {
        Append(log, std::string(caption != nullptr ? caption : "") + "\t" + escaped + "\n");
    }
}

}  // namespace movra::fake
