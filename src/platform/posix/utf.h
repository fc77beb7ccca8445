// UTF-8 <-> UTF-16 conversion for the POSIX backend.  The core speaks UTF-16;
// Linux file names, environment values and the settings file are UTF-8.
//
// Decoding UTF-8: each ill-formed sequence (stray continuation byte, overlong
// form, encoded surrogate, value beyond U+10FFFF, truncated sequence) becomes
// one U+FFFD per maximal subpart, as Unicode recommends; the strict variants
// report it instead so that a caller can refuse the text.
// Encoding UTF-16: an unpaired surrogate becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace movra::platform::posix {

inline constexpr char32_t kReplacement = 0xFFFD;

// Number of units before the terminator.
std::size_t Length16(const char16_t* text);

// Decodes the code point at text[i] (i < size) and moves i past it.  Sets
// `valid` false (and gives U+FFFD) for an ill-formed sequence.
char32_t NextFromUtf8(std::string_view text, std::size_t& i, bool& valid);

// Decodes the code point at text[i] (i < size) and moves i past it; an
// unpaired surrogate gives U+FFFD.
char32_t NextFromUtf16(std::u16string_view text, std::size_t& i);

// Writes the UTF-8 form of `cp` (at most 4 bytes) and gives its length.
std::size_t EncodeUtf8(char32_t cp, char* out);

// Writes the UTF-16 form of `cp` (1 or 2 units) and gives its length.
std::size_t EncodeUtf16(char32_t cp, char16_t* out);

std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);

// Converts a zero-terminated UTF-16 text into `out` (`capacity` bytes,
// terminator included).  False when it does not fit; `out` is then an empty
// text.
bool ToUtf8(const char16_t* text, char* out, std::size_t capacity);

// Converts UTF-8 into `out` (`capacity` units, terminator included).  False
// when it does not fit or, with `strict`, when `text` is not valid UTF-8;
// `out` is then untouched.
bool ToUtf16(std::string_view text, char16_t* out, std::size_t capacity, bool strict);

}  // namespace movra::platform::posix
