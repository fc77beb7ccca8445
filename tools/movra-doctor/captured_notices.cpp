// The notice and trace half of the platform layer, for movra-doctor: notices
// are kept for the report, never shown in a box; the last trace lines are
// kept for --report.
#include "captured_notices.h"

#include <chrono>
#include <deque>

#include "context.h"
#include "platform/platform.h"

namespace movra {

namespace {

std::vector<doctor::Notice>& Captured() {
    static std::vector<doctor::Notice> notices;
    return notices;
}

std::deque<doctor::TraceLine>& Traces() {
    static std::deque<doctor::TraceLine> lines;
    return lines;
}

double SecondsSinceStart() {
    static const auto started = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void KeepTrace(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    auto& lines = Traces();
    if (lines.size() == doctor::kTraceLinesKept) {
        lines.pop_front();
    }
    lines.push_back({SecondsSinceStart(), std::move(text)});
}

}  // namespace

std::vector<doctor::TraceLine> doctor::LastTraceLines() {
    return {Traces().begin(), Traces().end()};
}

std::vector<doctor::Notice> doctor::TakeNotices() {
    std::vector<Notice> taken;
    taken.swap(Captured());
    return taken;
}

void platform::ShowMessage(const char16_t* text, const char16_t* caption) {
    Captured().push_back({caption != nullptr ? caption : u"", text != nullptr ? text : u""});
}

void platform::WriteDebugText(const char16_t* text) {
    KeepTrace(doctor::Text(text != nullptr ? text : u""));
}

void platform::WriteDebugBytes(const char* text) {
    KeepTrace(text != nullptr ? text : "");
}

}  // namespace movra
