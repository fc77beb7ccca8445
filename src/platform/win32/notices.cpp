// Operator notices and the debugger trace channel.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/wide_text.h"

namespace movra::platform {

using win32::Wide;

void ShowMessage(const char16_t* text, const char16_t* caption) {
    // A null caption makes Windows show its own default ("Error").
    MessageBoxW(nullptr, Wide(text), Wide(caption), MB_ICONERROR | MB_OK);
}

void WriteDebugText(const char16_t* text) {
    OutputDebugStringW(Wide(text));
}

void WriteDebugBytes(const char* text) {
    OutputDebugStringA(text);
}

}  // namespace movra::platform
