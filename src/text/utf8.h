// UTF-16 to UTF-8, into a bounded buffer, a whole code point at a time: for the
// texts the module hands to a caller's notice and trace sinks.  Free of the core
// and of the operating system.  Allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace movra {

// The most bytes one UTF-16 unit can take in UTF-8 (a pair of two takes 4).
inline constexpr std::size_t kUtf8BytesPerUnit = 3;

// Decodes the code point at `at` and moves `at` past it; an unpaired surrogate
// gives U+FFFD.  `at` must not point at the terminator.
inline char32_t NextCodePoint(const char16_t*& at) {
    const char32_t first = *at++;
    if (first >= 0xD800 && first <= 0xDBFF && *at >= 0xDC00 && *at <= 0xDFFF) {
        const char32_t second = *at++;
        return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }
    if (first >= 0xD800 && first <= 0xDFFF) {
        return 0xFFFD;
    }
    return first;
}

// Writes the UTF-8 form of `cp` (at most 4 bytes) into `out` and gives its length.
inline std::size_t PutUtf8(char32_t cp, char* out) {
    const auto byte = [](char32_t value) {
        return static_cast<char>(static_cast<std::uint8_t>(value));
    };
    if (cp < 0x80) {
        out[0] = byte(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = byte(0xC0 | (cp >> 6));
        out[1] = byte(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = byte(0xE0 | (cp >> 12));
        out[1] = byte(0x80 | ((cp >> 6) & 0x3F));
        out[2] = byte(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = byte(0xF0 | (cp >> 18));
    out[1] = byte(0x80 | ((cp >> 12) & 0x3F));
    out[2] = byte(0x80 | ((cp >> 6) & 0x3F));
    out[3] = byte(0x80 | (cp & 0x3F));
    return 4;
}

// Converts from `at` up to its terminator into `out` (`capacity` bytes, at least
// 5), as many whole code points as fit with a terminator, and moves `at` past
// them: a caller with a longer text calls again for the rest.  Gives the bytes
// written, terminator excluded.
inline std::size_t Utf8FromUtf16(const char16_t*& at, char* out, std::size_t capacity) {
    std::size_t length = 0;
    while (*at != u'\0' && length + 4 < capacity) {
        length += PutUtf8(NextCodePoint(at), out + length);
    }
    out[length] = '\0';
    return length;
}

// The same for 8-bit text, each byte taken as the code point of its value
// (ASCII as it is, any other byte as its Latin-1 character).
inline std::size_t Utf8FromBytes(const char*& at, char* out, std::size_t capacity) {
    std::size_t length = 0;
    while (*at != '\0' && length + 2 < capacity) {
        length += PutUtf8(static_cast<std::uint8_t>(*at++), out + length);
    }
    out[length] = '\0';
    return length;
}

}  // namespace movra
