// Text helpers of movra-host: how values are written and how lines reach the terminal.
#ifndef MOVRA_HOST_TEXT_H
#define MOVRA_HOST_TEXT_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace movra::host {

// Whole numbers (the controller's units) as integers, anything else in the shortest form that
// reads back to the same double; "nan", "inf" and "-inf" as such.
std::string formatNumber(double value);

std::string formatAddress(std::uintptr_t address);

// Bytes as a C string literal's body: printable ASCII as it is, everything else escaped, so that
// a stray byte or a missing terminator can be seen.
std::string escapeBytes(std::string_view bytes);

// The escaping of a notice's text in a notice log line: backslash, line feed and tab.
std::string escapeNoticeText(std::string_view text);

std::string pathText(const std::filesystem::path& path);
std::filesystem::path pathFromText(std::string_view utf8);

// One line to standard output, flushed at once so that a reader sees it while the host runs.
void say(std::string_view line);
// Writes without a line end (the prompt), flushed.
void sayPartial(std::string_view text);
// One line to standard error, prefixed with the program's name.
void complain(std::string_view line);

// Shows the prompt and reads one plain line from standard input.  At the end of input it ends
// the prompt's line, so that the shell's prompt starts on a line of its own, and gives nothing.
std::optional<std::string> readPlainLine(std::string_view prompt);

}  // namespace movra::host

#endif
