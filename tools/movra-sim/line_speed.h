// What a serial receiver makes of bytes sent at another line speed.
#ifndef MOVRA_SIM_LINE_SPEED_H
#define MOVRA_SIM_LINE_SPEED_H

#include <optional>
#include <string>
#include <string_view>

namespace movra::sim {

// The line speeds the controller can run at: those the driver accepts.
bool IsControllerSpeed(long long bitsPerSecond);
// Those speeds as a list, e.g. "9600, 19200 or 115200" with " or " as the last separator.
std::string ControllerSpeedList(std::string_view lastSeparator);

// The bytes a receiver running at `receiverSpeed` decodes from `bytes` sent back to back at
// `senderSpeed`, both 8 data bits, no parity, one stop bit, the line idle before and after.
// The receiver waits for a falling edge, takes it as a start bit when the line is still low half
// a bit later, then samples eight data bits (least significant first) and the stop bit in the
// middle of each of its own bit times; a byte whose stop bit reads low (a framing error) is kept
// as sampled. Equal speeds give the bytes unchanged; a speed of 0 (a line that is down) gives
// nothing.
std::string Retime(std::string_view bytes, long long senderSpeed, long long receiverSpeed);

// The bits per second of a termios speed code (B9600 -> 9600); nothing for an unknown code.
std::optional<long long> SpeedOfCode(unsigned int code);

}  // namespace movra::sim

#endif
