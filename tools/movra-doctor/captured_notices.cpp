// The notice and trace half of the platform layer, for movra-doctor: notices
// are kept for the report, never shown in a box; trace lines are dropped (the
// doctor reports what each exchange gave instead).
#include "captured_notices.h"

#include "platform/platform.h"

namespace movra {

namespace {

std::vector<doctor::Notice>& Captured() {
    static std::vector<doctor::Notice> notices;
    return notices;
}

}  // namespace

std::vector<doctor::Notice> doctor::TakeNotices() {
    std::vector<Notice> taken;
    taken.swap(Captured());
    return taken;
}

void platform::ShowMessage(const char16_t* text, const char16_t* caption) {
    Captured().push_back({caption != nullptr ? caption : u"", text != nullptr ? text : u""});
}

void platform::WriteDebugText(const char16_t* /*text*/) {}

void platform::WriteDebugBytes(const char* /*text*/) {}

}  // namespace movra
