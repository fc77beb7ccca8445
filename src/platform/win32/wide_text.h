// The core's UTF-16 texts are the wide texts of the Windows API: both are
// 16-bit units, so the buffers are passed through as they are.
#pragma once

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide texts are UTF-16");

namespace movra::platform::win32 {

inline wchar_t* Wide(char16_t* text) {
    return reinterpret_cast<wchar_t*>(text);
}
inline const wchar_t* Wide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

}  // namespace movra::platform::win32
