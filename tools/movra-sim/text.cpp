/*
 * Splits, joins and strictly parses text. The parsers take a text only if all of it is a number
 * and give nullopt for the rest, not a partial value. SplitWords returns views into its argument,
 * which must outlive them.
 */
#include "text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace movra::sim {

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
    // Digits alone may still be too large for long long; from_chars reports that and the text is
    // refused.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<long long> ParseCount(std::string_view text) {
    const auto value = ParseInteger(text);
    // The sign is checked as well because "-0" parses to 0.
    if (!value || *value < 0 || text.front() == '-') {
        return std::nullopt;
    }
    return value;
}

std::optional<double> ParseNumber(std::string_view text) {
    // Keeps out blanks, "inf", "nan" and hexadecimal, which strtod would take.
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string_view::npos) {
        return std::nullopt;
    }
    // strtod needs a closing null, which a view may lack.
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // "1.5e" fails because strtod stops after 1.5, "1e999" because it becomes infinite.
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
