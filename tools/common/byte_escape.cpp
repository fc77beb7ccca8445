/*
 * Converts bytes to one-line text and back, without keeping any state between calls. Each
 * direction tries a one-letter escape first and falls back on hex digits. The two letter switches
 * must stay mirror images, or text written by one direction would be refused or changed by the
 * other.
 */
#include "common/byte_escape.h"

namespace movra::common {

namespace {

// Gives -1 for anything but a hex digit, so that the caller can tell a bad digit from the value 0.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The letter of a one-letter escape, or 0 for a byte without one.
char EscapeLetter(char byte) {
    switch (byte) {
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case '\t':
            return 't';
        case '\\':
            return '\\';
        default:
            return 0;
    }
}

// 0 can mean "no such letter" because the zero byte has no one-letter escape: it is written as
// \x00.
char UnescapedLetter(char letter) {
    switch (letter) {
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        case '\\':
            return '\\';
        default:
            return 0;
    }
}

}  // namespace

std::string EscapeBytes(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Plain char may be signed; a byte such as 0xe9 would then be negative and index outside
        // kHex. Unsigned, it gives indices 14 and 9, hence "\xe9".
        const auto byte = static_cast<unsigned char>(c);
        if (const char letter = EscapeLetter(c); letter != 0) {
            out += '\\';
            out += letter;
        } else if (byte >= 0x20 && byte < 0x7f && c != '"') {
            out += c;
        } else {
            out += "\\x";
            out += kHex[byte >> 4U];
            out += kHex[byte & 0x0fU];
        }
    }
    return out;
}

std::optional<std::string> UnescapeBytes(std::string_view text, std::string& error) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size()) {
            error = "lone backslash at the end";
            return std::nullopt;
        }
        const char kind = text[++i];
        if (const char byte = UnescapedLetter(kind); byte != 0) {
            out += byte;
            continue;
        }
        if (kind != 'x') {
            error = std::string("unknown escape \\") + kind;
            return std::nullopt;
        }
        // Here i stands on the x. A digit beyond the end counts as -1, so "\x4" fails like "\xg1"
        // does, without reading past the text.
        const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            error = "\\x needs two hex digits";
            return std::nullopt;
        }
        // For "\x41" this is 4 * 16 + 1 = 65, the letter A. The step of 2 stops on the last digit,
        // and the loop's own increment passes it.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace movra::common
