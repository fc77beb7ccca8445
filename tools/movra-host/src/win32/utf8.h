// Conversions between Windows' UTF-16 and the UTF-8 that movra-host works in.
#ifndef MOVRA_HOST_WIN32_UTF8_H
#define MOVRA_HOST_WIN32_UTF8_H

#include <string>
#include <string_view>

namespace movra::host {

std::string Utf8FromWide(std::wstring_view wide);

// The system's message for an error code, without its trailing line end.
std::string SystemErrorText(unsigned long code);

}  // namespace movra::host

#endif
