/*
 * Turns UTF-16 text from Windows into UTF-8 strings, and builds on that to give the system's
 * message for an error code.
 */
#include "win32/utf8.h"

#include <windows.h>

namespace movra::host {

std::string Utf8FromWide(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int wideLength = static_cast<int>(wide.size());
    // The first call only measures, so the second fills a string of exactly the right size.
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, text.data(), length, nullptr, nullptr);
    return text;
}

std::string SystemErrorText(unsigned long code) {
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    // Remains the result when the system has no message for the code, with the number in decimal.
    std::string text = "error " + std::to_string(code);
    if (length != 0 && message != nullptr) {
        text = Utf8FromWide(std::wstring_view(message, length));
        LocalFree(message);
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
    }
    return text;
}

}  // namespace movra::host
