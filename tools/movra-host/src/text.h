// Text helpers of movra-host: how values are written and how lines reach the terminal.
#ifndef MOVRA_HOST_TEXT_H
#define MOVRA_HOST_TEXT_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_escape.h"

namespace movra::host {

// Whole numbers (the controller's units) as integers, anything else in the shortest form that
// reads back to the same double; "nan", "inf" and "-inf" as such.
std::string FormatNumber(double value);

std::string FormatAddress(std::uintptr_t address);

// Bytes as the other tools show them: printable ASCII as it is, everything else escaped, so that
// a stray byte or a missing terminator can be seen between the quotes of a name.
using common::EscapeBytes;

// The escaping of a notice's text in a notice log line: backslash, line feed and tab.
std::string EscapeNoticeText(std::string_view text);
std::string UnescapeNoticeText(std::string_view escaped);

std::string PathText(const std::filesystem::path& path);
std::filesystem::path PathFromText(std::string_view utf8);

// One line to standard output, flushed at once so that a reader sees it while the host runs.
void Say(std::string_view line);
// Writes without a line end (the prompt), flushed.
void SayPartial(std::string_view text);

// A line of progress on standard output.  At a terminal each Show rewrites it in place and
// Finish ends it; elsewhere (a pipe, a file) only the Finish line is written, so that a log
// holds one line and not one per step.
class ProgressLine {
  public:
    explicit ProgressLine(bool atTerminal) : atTerminal_(atTerminal) {}
    void Show(std::string_view text);
    void Finish(std::string_view text);
    // Clears the line, for another line to take its place.
    void Drop();

  private:
    void Overwrite(std::string_view text);
    bool atTerminal_;
    std::size_t shown_ = 0;
};
// One line to standard error, prefixed with the program's name.
void Complain(std::string_view line);

// Shows the prompt, unless it is empty, and reads one plain line from standard input.  At the
// end of input it ends a prompt's line, so that the shell's prompt starts on a line of its own,
// and gives nothing.
std::optional<std::string> ReadPlainLine(std::string_view prompt);

}  // namespace movra::host

#endif
