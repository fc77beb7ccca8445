// The reads a host makes of one axis, its travel range and its position,
// exchange for exchange with their traces and notices.  The entry points run
// them, and movra-doctor runs the same code to foresee and to measure them.
#pragma once

#include <cstdint>

#include "link/exchange.h"
#include "platform/platform.h"

namespace movra {

// Where a range read ended.  Every step but Read fails the read; the notice
// and the trace of that step have been shown and written.
enum class RangeStep {
    Read = 0,
    MinimumFailed,   // no decoded answer to "get limit.min"
    NoSuchAxis,      // the controller answered "BADAXIS"
    MinimumRefused,  // "get limit.min" refused
    MaximumFailed,   // no decoded answer to "get limit.max"
    MaximumRefused,  // "get limit.max" refused
};

// What a range read does with an answer that flags a warning.
using FlaggedWarning = void (*)(platform::Handle port, std::int32_t deviceNumber,
                                const StageReply& reply);

// The driver's: clears the controller's warnings, and tells the operator of a
// supply-voltage or temperature warning among them.
void ClearFlaggedWarnings(platform::Handle port, std::int32_t deviceNumber,
                          const StageReply& reply);

// Reads the travel range of `axis` of controller `deviceNumber`: "get
// limit.min", then "get limit.max", handing each answer that flags a warning
// to `onWarning` (a tool that must leave the controller's warnings as it found
// them passes its own).  `reply` (when given) holds the last answer.
// Allocates nothing.
RangeStep ReadAxisRange(platform::Handle port, std::int32_t deviceNumber, std::int32_t axis,
                        double& minimum, double& maximum, StageReply* reply = nullptr,
                        FlaggedWarning onWarning = ClearFlaggedWarnings);

enum class PositionStep {
    Read = 0,
    Failed,   // no decoded answer to "get pos"
    Refused,  // "get pos" refused; a trace names the reason
};

// Reads the position of `axis` of controller `deviceNumber` with "get pos".
// It shows no notice: a host that gets no position says so itself.
PositionStep ReadAxisPosition(platform::Handle port, std::int32_t deviceNumber, std::int32_t axis,
                              double& position, StageReply* reply = nullptr);

// Writes the trace of a command the controller refused, naming the command
// and the reason it gave.
void TraceRefusal(const char16_t* command, const StageReply& reply);

}  // namespace movra
