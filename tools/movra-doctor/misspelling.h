// Whether a name in the settings file looks like a misspelling of one the
// driver reads.
#pragma once

#include <cstddef>
#include <string>

namespace movra::doctor {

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

}  // namespace movra::doctor
