// The settings file's text, edited as a string: finding a value and producing
// the new content after setting one.  No file access here, so that every rule
// can be unit-tested and fuzzed on its own.
//
// The format (UTF-8, bytes outside the rules below are carried as they are):
// - Lines end with LF or CRLF; a CR right before the LF (or at the very end of
//   the file) is not part of the line.  A UTF-8 BOM at the start is skipped.
// - Blanks are space and tab.  A line whose first non-blank is ';' or '#' is a
//   comment.  A line whose first non-blank is '[' is a section header; the
//   name runs to the first ']' (or the end of the line) and is trimmed; text
//   after the ']' is ignored.  Any other line with '=' is an entry: the key is
//   the trimmed text before the first '=', the value the trimmed text after
//   it, without one pair of enclosing double quotes.  Other lines are ignored.
// - Section and key names match without regard to ASCII case.  Entries before
//   the first header belong to no section and never match.  Only the first
//   section of a name counts (later ones of the same name are never read or
//   written), and within it the first entry of a key.
// - Query names are trimmed before use; an empty name never matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movra::platform::posix::profile {

// The value of `key` in `section` (trimmed, one pair of quotes removed), or
// nothing when there is no such entry.
std::optional<std::string_view> FindValue(std::string_view content, std::string_view section,
                                          std::string_view key);

// One entry of a section as the file holds it: the trimmed key, the value as
// FindValue() gives it, and the entry's line (1 for the first line).
struct Entry {
    std::string_view key;
    std::string_view value;
    int line = 0;
};

// Every entry of the first section named `section`, in file order (later
// entries of a key included, although only the first is ever read).
std::vector<Entry> SectionEntries(std::string_view content, std::string_view section);

// One section header as the file holds it: the trimmed name and its line.
struct Header {
    std::string_view name;
    int line = 0;
};

// Every section header, in file order (later ones of a name included,
// although only the first section of a name is ever read).
std::vector<Header> SectionHeaders(std::string_view content);

// The integer form of a value: blanks trimmed, an optional sign and the
// decimal digits up to the first other character; no digits give 0; values
// beyond the signed 32-bit range saturate.
std::int32_t ParseInt(std::string_view value);

// Whether a write of these names and value can be represented: the trimmed
// section name is not empty and holds no CR, LF or ']'; the trimmed key is
// not empty, holds no CR, LF or '=' and does not begin with ';', '#' or '[';
// the value holds no CR or LF.
bool CanSet(std::string_view section, std::string_view key, std::string_view value);

// Produces in `out` the content after setting `key` in `section` to `value`.
// False (and `out` untouched) when CanSet() is false.
//
// - An existing entry keeps everything up to and including its '=' and the
//   blanks right after it, and its line ending; the rest of the line becomes
//   the value.
// - A missing key is added as "key=value" after the last entry line of the
//   section (after its header when it has none), so blank lines and comments
//   that follow the section's entries stay below it.
// - A missing section is added at the end of the file as "[section]" and
//   "key=value" lines, after a line ending when the file does not end with one.
// - New lines end as the file's first line does (CRLF or LF; LF when none).
// - A value that begins or ends with a blank, or begins and ends with '"', is
//   written inside double quotes, so that it reads back exactly as given.
// Every other byte stays as it was.
bool SetValue(std::string_view content, std::string_view section, std::string_view key,
              std::string_view value, std::string& out);

}  // namespace movra::platform::posix::profile
