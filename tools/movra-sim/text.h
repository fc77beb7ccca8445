// Small text helpers of the simulator: word splitting, numbers. Bytes are escaped as the other
// tools do (common/byte_escape.h).
#ifndef MOVRA_SIM_TEXT_H
#define MOVRA_SIM_TEXT_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movra::sim {

// Splits at runs of any of the separator characters; no empty words.
std::vector<std::string_view> SplitWords(std::string_view text, std::string_view separators = " ");

// A decimal integer with an optional leading minus sign and nothing else.
std::optional<long long> ParseInteger(std::string_view text);

// A non-negative decimal integer, as for times and counts.
std::optional<long long> ParseCount(std::string_view text);

// A finite decimal number in the usual notation (e.g. "2500", "1.5e6").
std::optional<double> ParseNumber(std::string_view text);

std::string JoinWords(const std::vector<std::string>& words, std::string_view separator);

}  // namespace movra::sim

#endif
