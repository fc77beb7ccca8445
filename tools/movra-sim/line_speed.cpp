#include "line_speed.h"

#include <termios.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "link/baud_rates.h"

namespace movra::sim {

namespace {

constexpr long long kBitsPerFrame = 10;  // start, eight data bits, stop

// The line level during bit `index` of the sender's frames: idle (1) before and after them.
int LevelOfBit(std::string_view bytes, long long index) {
    if (index < 0 || index >= static_cast<long long>(bytes.size()) * kBitsPerFrame) {
        return 1;
    }
    const long long position = index % kBitsPerFrame;
    if (position == 0) {
        return 0;
    }
    if (position == kBitsPerFrame - 1) {
        return 1;
    }
    const auto byte =
        static_cast<unsigned char>(bytes[static_cast<std::size_t>(index / kBitsPerFrame)]);
    return (byte >> (position - 1)) & 1;
}

}  // namespace

bool IsControllerSpeed(long long bitsPerSecond) {
    return std::find(std::begin(kAcceptedBaudRates), std::end(kAcceptedBaudRates), bitsPerSecond) !=
           std::end(kAcceptedBaudRates);
}

std::string ControllerSpeedList(std::string_view lastSeparator) {
    std::string list;
    for (const auto& speed : kAcceptedBaudRates) {
        if (!list.empty()) {
            list += &speed == std::end(kAcceptedBaudRates) - 1 ? lastSeparator : ", ";
        }
        list += std::to_string(speed);
    }
    return list;
}

std::string Retime(std::string_view bytes, long long senderSpeed, long long receiverSpeed) {
    if (senderSpeed <= 0 || receiverSpeed <= 0) {
        return {};
    }
    if (senderSpeed == receiverSpeed) {
        return std::string(bytes);
    }
    // Time in units where a sender bit lasts 2 * receiverSpeed and a receiver bit
    // 2 * senderSpeed, so that every instant that matters is a whole number.
    const long long senderBit = 2 * receiverSpeed;
    const long long receiverHalfBit = senderSpeed;
    const auto levelAt = [&](long long time) {
        return LevelOfBit(bytes, time < 0 ? -1 : time / senderBit);
    };
    const long long lastBit = static_cast<long long>(bytes.size()) * kBitsPerFrame;
    std::string received;
    long long time = 0;
    while (true) {
        // The next falling edge at or after `time`; edges lie on the sender's bit boundaries.
        long long boundary = (time + senderBit - 1) / senderBit;
        while (boundary < lastBit &&
               !(LevelOfBit(bytes, boundary - 1) == 1 && LevelOfBit(bytes, boundary) == 0)) {
            ++boundary;
        }
        if (boundary >= lastBit) {
            return received;
        }
        const long long start = boundary * senderBit;
        if (levelAt(start + receiverHalfBit) != 0) {
            time = start + receiverHalfBit;  // a glitch, not a start bit
            continue;
        }
        unsigned int byte = 0;
        for (int bit = 0; bit < 8; ++bit) {
            byte |= static_cast<unsigned int>(levelAt(start + receiverHalfBit * (3 + 2 * bit)))
                    << bit;
        }
        received += static_cast<char>(byte);
        // Hunting for the next start bit begins in the middle of the stop bit.
        time = start + receiverHalfBit * 19;
    }
}

std::optional<long long> SpeedOfCode(unsigned int code) {
    static constexpr std::array<std::pair<speed_t, long long>, 31> kSpeeds{{
        {B0, 0},
        {B50, 50},
        {B75, 75},
        {B110, 110},
        {B134, 134},
        {B150, 150},
        {B200, 200},
        {B300, 300},
        {B600, 600},
        {B1200, 1200},
        {B1800, 1800},
        {B2400, 2400},
        {B4800, 4800},
        {B9600, 9600},
        {B19200, 19200},
        {B38400, 38400},
        {B57600, 57600},
        {B115200, 115200},
        {B230400, 230400},
        {B460800, 460800},
        {B500000, 500000},
        {B576000, 576000},
        {B921600, 921600},
        {B1000000, 1000000},
        {B1152000, 1152000},
        {B1500000, 1500000},
        {B2000000, 2000000},
        {B2500000, 2500000},
        {B3000000, 3000000},
        {B3500000, 3500000},
        {B4000000, 4000000},
    }};
    for (const auto& [known, bits] : kSpeeds) {
        if (known == code) {
            return bits;
        }
    }
    return std::nullopt;
}

}  // namespace movra::sim
