// Decimal digits of a signed 32-bit integer: written by the fixed-buffer
// text builders of the notices and the command lines, read from the fields
// and data texts of the controller's replies.
#pragma once

#include <cstdint>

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

// Reads the leading decimal number of `text` as atoi and strtol read it:
// white space skipped, an optional sign, then digits up to the first other
// character; no digits give 0.  Values beyond 32 bits saturate.
inline std::int32_t ReadDecimal(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    std::int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > 2147483648LL) {
            value = 2147483648LL;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > 2147483647LL) {
        value = 2147483647LL;
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace movra
