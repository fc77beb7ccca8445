// One way for the tools to show arbitrary bytes as text: the simulator's log of received lines
// and its fault descriptions, and movra-host's view of the names the module writes. Readers of
// the simulator's log (tests/support, the Python package) undo it, so it changes only with them.
#ifndef MOVRA_TOOLS_COMMON_BYTE_ESCAPE_H
#define MOVRA_TOOLS_COMMON_BYTE_ESCAPE_H

#include <optional>
#include <string>
#include <string_view>

namespace movra::common {

// Printable ASCII stays as it is, but for the backslash and the double quote; everything else
// becomes "\n", "\r", "\t", "\\" or "\xNN" (two lower-case hex digits; "\x22" for the quote),
// so that the text fits on one line, between double quotes too, and every byte can be told.
std::string EscapeBytes(std::string_view bytes);

// Reverses the escapes "\r", "\n", "\t", "\\" and "\xNN" (two hex digits of either case). Gives
// nothing, with `error` filled, where the text holds an unknown or incomplete escape.
std::optional<std::string> UnescapeBytes(std::string_view text, std::string& error);

}  // namespace movra::common

#endif
