/*
 * Picks the known names that an unknown one may be a misspelling of, nearest first. NearestNames
 * filters with LooksLike and orders by Distance, both working on squeezed names, so case and
 * separators cost nothing. SameName stands apart: it ignores ASCII case only, so a hyphen or blank
 * still makes names differ.
 */
#include "common/misspelling.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace movra::common {

namespace {

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lower case without blanks, underscores, hyphens and dots.
std::string Squeezed(const std::string& name) {
    std::string out;
    for (const char c : name) {
        if (c != ' ' && c != '\t' && c != '_' && c != '-' && c != '.') {
            out += Lower(c);
        }
    }
    return out;
}

}  // namespace

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

// Edit distance by table: d[i][j] is the cost of turning the first i characters of a into the
// first j of b. It is case-sensitive, so callers here squeeze both names first.
std::size_t Distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // Two neighbours swapped count as one edit: "prot" to "port" costs 1, where replacing
            // both letters would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

bool LooksLike(const std::string& unknown, const std::string& known) {
    const std::string a = Squeezed(unknown);
    const std::string b = Squeezed(known);
    // A name of separators only, such as "--", squeezes to nothing and would otherwise be within
    // one edit of any one-letter name.
    if (a.empty()) {
        return false;
    }
    if (a == b) {
        return true;
    }
    const std::string& shorter = a.size() < b.size() ? a : b;
    const std::string& longer = a.size() < b.size() ? b : a;
    // An abbreviation counts whatever the distance: "pos" matches "position" though five letters
    // are lacking. Under three letters a prefix says too little, and the distance decides.
    if (shorter.size() >= 3 && longer.compare(0, shorter.size(), shorter) == 0) {
        return true;
    }
    // The allowance follows the known name's squeezed length: two edits from six letters on, one
    // below that.
    return Distance(a, b) <= (b.size() >= 6 ? 2u : 1u);
}

std::vector<std::string> NearestNames(const std::string& unknown,
                                      std::span<const std::string_view> known) {
    std::vector<std::pair<std::size_t, std::string>> near;
    for (const std::string_view name : known) {
        const std::string candidate(name);
        if (LooksLike(unknown, candidate)) {
            near.emplace_back(Distance(Squeezed(unknown), Squeezed(candidate)), candidate);
        }
    }
    // Stable, so names at equal distance keep the order of the known list. A prefix match may have
    // a large distance and then comes after closer spellings.
    std::stable_sort(near.begin(), near.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    names.reserve(near.size());
    for (auto& [distance, name] : near) {
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace movra::common
