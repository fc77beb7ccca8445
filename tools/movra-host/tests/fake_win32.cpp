// The Windows side of the fake: message boxes and debugger output, as the real module shows them.
#include <windows.h>

#include <string>

#include "fake_platform.h"

namespace movra::fake {

namespace {

// The fake's texts are ASCII, so widening each byte is the whole conversion.
std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

}  // namespace

void Trace(const std::string& text) {
    OutputDebugStringW(Wide(text).c_str());
}

void Notice(const char* caption, const std::string& text, NoticeIcon icon) {
    const std::wstring wideCaption = caption != nullptr ? Wide(caption) : std::wstring();
    const UINT style = icon == NoticeIcon::Error ? MB_ICONERROR : MB_ICONWARNING;
    const int answer =
        MessageBoxW(nullptr, Wide(text).c_str(), caption != nullptr ? wideCaption.c_str() : nullptr,
                    MB_OK | style);
    // Tells the test which button the host pressed.
    Trace("movra-fake: notice answered " + std::to_string(answer) + "\n");
}

}  // namespace movra::fake
