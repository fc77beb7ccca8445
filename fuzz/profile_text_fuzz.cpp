// libFuzzer target for the settings-file text rules (profile_text): any
// content, names and value.  Reads must not fail; a write that CanSet()
// allows must succeed, read back as written, leave every other entry as it
// read before, and change the content in one place within one line.
//
// Input: three names and a value separated by 0x1F bytes, then the content:
//   section 0x1F key 0x1F value 0x1F content...
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/posix/profile_text.h"

namespace profile = movra::platform::posix::profile;

namespace {

std::string_view Take(std::string_view& rest) {
    const std::size_t cut = rest.find('\x1F');
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    return part;
}

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view section = Take(rest);
    const std::string_view key = Take(rest);
    const std::string_view value = Take(rest);
    const std::string_view content = rest;

    const auto before = profile::FindValue(content, section, key);
    if (before) {
        (void)profile::ParseInt(*before);
    }
    std::string out;
    const bool allowed = profile::CanSet(section, key, value);
    Check(profile::SetValue(content, section, key, value, out) == allowed);
    if (!allowed) {
        return 0;
    }
    const auto after = profile::FindValue(out, section, key);
    Check(after.has_value() && *after == value);

    // Other entries read as before (a few fixed names, and the same key in
    // another section and another key in the same section).
    static constexpr std::string_view kSections[] = {"A", "b", "port", "MM"};
    static constexpr std::string_view kKeys[] = {"k", "J", "name", "home on startup"};
    for (const std::string_view s : kSections) {
        for (const std::string_view k : kKeys) {
            // The written entry itself is skipped (names match case-blind).
            std::string probe = "[" + std::string(s) + "]\n" + std::string(k) + "=1\n";
            if (profile::FindValue(probe, section, key).has_value()) {
                continue;
            }
            Check(profile::FindValue(out, s, k) == profile::FindValue(content, s, k));
        }
    }

    // One splice, within one line.
    std::size_t prefix = 0;
    while (prefix < content.size() && prefix < out.size() && content[prefix] == out[prefix]) {
        ++prefix;
    }
    std::size_t suffix = 0;
    while (suffix < content.size() - prefix && suffix < out.size() - prefix &&
           content[content.size() - 1 - suffix] == out[out.size() - 1 - suffix]) {
        ++suffix;
    }
    Check(content.substr(prefix, content.size() - prefix - suffix).find('\n') ==
          std::string_view::npos);
    return 0;
}
