// The doctor's UTF-8 and UTF-16 on Linux are the backend's own conversions.
#include "platform/posix/utf.h"
#include "system.h"

namespace movra::doctor::sys {

std::string Utf8(std::u16string_view text) {
    return platform::posix::ToUtf8(text);
}

std::u16string Utf16(std::string_view text) {
    return platform::posix::ToUtf16(text);
}

}  // namespace movra::doctor::sys
