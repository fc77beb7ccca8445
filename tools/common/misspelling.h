// Whether a name looks like a misspelling of a known one: of a key the driver
// reads, of a simulator fault, and so on, so that a tool can suggest the names
// meant.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace movra::common {

// Equal without regard to ASCII case, as the driver's reading compares
// section and key names.
bool SameName(const std::string& a, const std::string& b);

// Edits (insert, delete, change, swap of neighbours) from a to b.
std::size_t Distance(const std::string& a, const std::string& b);

// Whether `unknown` looks like a misspelling of `known`: the same letters
// without case, blanks, underscores, hyphens and dots; one a prefix of the
// other (three letters at least); or one or two edits apart (two for names
// of six letters or more).
bool LooksLike(const std::string& unknown, const std::string& known);

// The known names that `unknown` looks like (see LooksLike), the fewest edits
// away first.
std::vector<std::string> NearestNames(const std::string& unknown,
                                      std::span<const std::string_view> known);

}  // namespace movra::common
