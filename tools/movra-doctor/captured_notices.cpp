// The notice and trace half of the platform layer, for movra-doctor: notices
// are kept for the report, never shown in a box; the last trace lines are
// kept for --report.
#include "captured_notices.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "context.h"
#include "platform/platform.h"

namespace movra {

namespace {

std::vector<doctor::Notice>& Captured() {
    static std::vector<doctor::Notice> notices;
    return notices;
}

// The last trace lines in a ring whose strings keep their storage, so that a
// watch's trace costs its exchanges no allocation once the ring is full.
struct TraceRing {
    std::array<doctor::TraceLine, doctor::kTraceLinesKept> lines;
    std::size_t next = 0;
    std::size_t kept = 0;

    doctor::TraceLine& Next() {
        doctor::TraceLine& line = lines[next];
        next = (next + 1) % lines.size();
        kept = std::min(kept + 1, lines.size());
        return line;
    }
};

TraceRing& Traces() {
    static TraceRing ring;
    return ring;
}

// Taken as the program starts, so that trace times count from there.
const auto kStarted = std::chrono::steady_clock::now();

double SecondsSinceStart() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - kStarted).count();
}

// Keeps `text`, without its line end, as the newest line.
template <typename Unit>
void KeepTrace(const Unit* text) {
    std::size_t length = 0;
    bool ascii = true;
    for (; text[length] != 0; ++length) {
        ascii = ascii && static_cast<std::uint32_t>(text[length]) < 0x80;
    }
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
        --length;
    }
    doctor::TraceLine& line = Traces().Next();
    line.seconds = SecondsSinceStart();
    if constexpr (sizeof(Unit) == 1) {
        line.text.assign(text, length);
    } else if (ascii) {
        line.text.resize(length);
        std::transform(text, text + length, line.text.begin(),
                       [](Unit unit) { return static_cast<char>(unit); });
    } else {
        line.text = doctor::Text(std::u16string(text, length).c_str());
    }
}

}  // namespace

std::vector<doctor::TraceLine> doctor::LastTraceLines() {
    const TraceRing& ring = Traces();
    std::vector<TraceLine> lines;
    const std::size_t first = (ring.next + ring.lines.size() - ring.kept) % ring.lines.size();
    for (std::size_t i = 0; i < ring.kept; ++i) {
        lines.push_back(ring.lines[(first + i) % ring.lines.size()]);
    }
    return lines;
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
    KeepTrace(text != nullptr ? text : u"");
}

void platform::WriteDebugBytes(const char* text) {
    KeepTrace(text != nullptr ? text : "");
}

}  // namespace movra
