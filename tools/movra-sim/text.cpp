/*
 * Turns raw bytes into printable text and back, splits and joins words, and reads numbers
 * strictly. The functions share no state, and the parsers answer with an empty optional unless the
 * whole text matches. UnescapeText undoes what EscapeBytes writes, so bytes survive the round
 * trip, while ParseCount narrows what ParseInteger accepts.
 */
#include "text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace movra::sim {

std::string EscapeBytes(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        // Where char is signed, a byte from 0x80 up is negative, and shifting it would index
        // before the start of kHex. As unsigned, 0xe9 gives 14 and 9, hence "\xe9".
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (byte >= 0x20 && byte < 0x7f) {
                    out += c;
                } else {
                    out += "\\x";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0f];
                }
        }
    }
    return out;
}

namespace {

// Yields 0 to 15, or -1 for a character that is no hex digit, so callers need only test the sign.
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

}  // namespace

std::optional<std::string> UnescapeText(std::string_view text, std::string& error) {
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
        switch (kind) {
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case '\\':
                out += '\\';
                break;
            case 'x': {
                // Each digit has its own bounds test, so a cut-off "\x4" leaves low at -1 instead
                // of reading past the end. For "\x4a" the result is 4 * 16 + 10 = 74, the letter
                // J.
                const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
                const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
                if (high < 0 || low < 0) {
                    error = "\\x needs two hex digits";
                    return std::nullopt;
                }
                out += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default:
                error = std::string("unknown escape \\") + kind;
                return std::nullopt;
        }
    }
    return out;
}

// The words are views into the caller's characters and must not outlive them. For "a  b" the first
// word ends at 1, the next search starts there and skips to 3, and the second word runs to the
// end.
std::vector<std::string_view> SplitWords(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find_first_not_of(separators, pos);
        if (start == std::string_view::npos) {
            break;
        }
        std::size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        words.push_back(text.substr(start, end - start));
        pos = end;
    }
    return words;
}

std::optional<long long> ParseInteger(std::string_view text) {
    if (text.empty() || text.front() == '+') {
        return std::nullopt;
    }
    const std::string_view digits = text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    long long value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone don't guarantee a fit: 9223372036854775808 is one above the largest 64-bit
    // value and ends here with an error code.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<long long> ParseCount(std::string_view text) {
    const auto value = ParseInteger(text);
    // "-0" parses to 0 and passes the range test, so the sign itself is checked too. Reading
    // front() is valid because a parsed value implies a non-empty text.
    if (!value || *value < 0 || text.front() == '-') {
        return std::nullopt;
    }
    return value;
}

std::optional<double> ParseNumber(std::string_view text) {
    // strtod would also take leading blanks, "inf", "nan" and hex notation; the character set
    // keeps these out.
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string_view::npos) {
        return std::nullopt;
    }
    // strtod needs a terminating null, which a string_view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // "1.5e" stops before the "e" and fails the end test; "1e999" overflows to infinity and fails
    // the second.
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string JoinWords(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) {
            out += separator;
        }
        out += word;
    }
    return out;
}

}  // namespace movra::sim
