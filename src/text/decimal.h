// Decimal digits of a signed 32-bit integer: written by the fixed-buffer
// text builders of the notices and the command lines; read from the fields
// and data texts of the controller's replies and from the settings file's
// values by the backends.  Free of the core and of the operating system, so
// that both sides of the platform interface share it.  Allocates nothing.
#pragma once

#include <charconv>
#include <climits>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace movra {

// Calls put(unit) for each character of `value` in decimal, sign first.
template <typename Unit, typename Put>
void PutDecimal(std::int32_t value, Put&& put) {
    Unit digits[10];
    int count = 0;
    // Work on the unsigned magnitude so that INT32_MIN does not overflow.
    std::uint32_t magnitude =
        value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    do {
        digits[count++] = static_cast<Unit>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0u);
    if (value < 0) {
        put(static_cast<Unit>('-'));
    }
    while (count > 0) {
        put(digits[--count]);
    }
}

// Reads an optional sign and the decimal digits after it, up to the first
// other character, from the start of `text`; nothing is skipped before the
// sign.  No digits give 0; values beyond the signed 32-bit range saturate.
inline std::int32_t ReadDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Into an unsigned value, so that from_chars takes no second sign.  Out of
    // range it leaves the value alone; that is the saturated case.
    constexpr std::uint64_t kBeyondRange = std::uint64_t{1} << 31;
    std::uint64_t magnitude = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), magnitude).ec ==
            std::errc::result_out_of_range ||
        magnitude > kBeyondRange) {
        magnitude = kBeyondRange;
    }
    const std::int64_t value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return static_cast<std::int32_t>(value > INT32_MAX ? INT32_MAX : value);
}

// ReadDecimal after the white space that atoi and strtol skip: space, tab,
// line feed, vertical tab, form feed and carriage return.
inline std::int32_t ReadDecimalAfterSpace(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    return ReadDecimal(text);
}

}  // namespace movra
