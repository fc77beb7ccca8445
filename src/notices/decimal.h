// Decimal digits of a signed 32-bit integer, for the fixed-buffer text
// builders of the notices and the command lines.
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

}  // namespace movra
