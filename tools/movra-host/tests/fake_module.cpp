// A fake Movra module with canned answers, for testing movra-host only.  The word list in
// MOVRA_FAKE (comma-separated) switches on its misbehaviours:
//   refuse         OpenDriver shows an error notice and refuses the settings (returns 0)
//   no-port        OpenDriver shows an error notice with the default caption, gives no driver
//   warn-on-close  CloseDriver shows a warning notice
//   overrun        GetComponentName writes the whole name whatever the buffer's length
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fake_platform.h"
#include "movra/driver.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace movra::fake;

// At this speed a move over the whole X range of 20000 takes 400 ms.
constexpr double kUnitsPerMillisecond = 50;

// One simulated stage. Nothing moves it in the background: its position is worked out from origin,
// target and start time whenever it is asked for. Origin and target both start at 0, so a stage
// rests there until its first move.
struct Axis {
    const char* name;
    int usage;
    double minimum;
    double maximum;
    double origin = 0;
    double target = 0;
    Clock::time_point since{};
};

Axis axes[2] = {{"Movra Stage X", 2, 0, 20000}, {"Movra Stage Y", 3, -5000, 5000}};
// While this is false, the component and axis calls return 0.
bool opened = false;

DriverHandle FakeHandle() {
    return reinterpret_cast<DriverHandle>(std::intptr_t{5});
}

// Compares whole words, so "refused" in the list does not switch on "refuse". The variable is read
// again on every call, and an unset one counts as an empty list.
bool Behaves(std::string_view word) {
    const char* words = std::getenv("MOVRA_FAKE");
    std::string_view rest = words != nullptr ? words : "";
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (rest.substr(0, comma) == word) {
            return true;
        }
        // Without a comma the word just compared was the last, so the rest becomes empty and the
        // loop ends; npos + 1 would wrap to 0 and compare the same word forever.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return false;
}

// The common gate of the calls that address one axis: null for a closed driver, a foreign handle
// or an index other than 0 and 1. The callers turn null into a return of 0 and leave their outputs
// unwritten.
Axis* AxisFor(DriverHandle handle, int index) {
    if (!opened || handle != FakeHandle() || index < 0 || index > 1) {
        return nullptr;
    }
    return &axes[index];
}

double PositionNow(const Axis& axis) {
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(Clock::now() - axis.since).count();
    const double travelled = elapsedMs * kUnitsPerMillisecond;
    const double distance = axis.target - axis.origin;
    // Holds the stage at its target once it arrives, and also covers a stage at rest, where the
    // distance is 0.
    if (travelled >= std::fabs(distance)) {
        return axis.target;
    }
    // The sign of the distance gives the travel its direction: 40 ms into a move from 0 to -5000
    // the stage is at -2000.
    return std::round(axis.origin + std::copysign(travelled, distance));
}

}  // namespace

extern "C" {

MOVRA_EXPORT int OpenDriver(DriverHandle* handle) {
    Trace("movra-fake: OpenDriver\n");
    if (Behaves("refuse")) {
        Notice("Movra",
               "Settings file C:\\Movra\\movra.ini was refused:\n\tline 3: speed is not a number",
               NoticeIcon::Error);
        return 0;
    }
    if (Behaves("no-port")) {
        Notice(nullptr, "The stage does not answer on COM3.", NoticeIcon::Error);
        *handle = MOVRA_NO_DRIVER;
        // Reports success without a driver, so the caller has to look at the handle as well as the
        // result.
        return 1;
    }
    opened = true;
    *handle = FakeHandle();
    return 1;
}

MOVRA_EXPORT int CloseDriver(DriverHandle) {
    Trace("movra-fake: CloseDriver\n");
    if (Behaves("warn-on-close")) {
        Notice("Movra", "Stage Y was still moving.", NoticeIcon::Warning);
    }
    // The axes keep their targets and start times, so a move goes on by the clock and a reopened
    // driver reports how far it got.
    opened = false;
    return 1;
}

MOVRA_EXPORT int GetNumberOfComponents(DriverHandle handle, int componentClass, int* count) {
    if (!opened || handle != FakeHandle()) {
        return 0;
    }
    *count = componentClass == MOVRA_CONTINUOUS_CLASS ? 2 : 0;
    return 1;
}

#ifndef FAKE_MODULE_INCOMPLETE
MOVRA_EXPORT int GetComponentName(DriverHandle handle, int componentClass, int index, char* name,
                                  int length) {
    const Axis* axis = AxisFor(handle, index);
    if (axis == nullptr || componentClass != MOVRA_CONTINUOUS_CLASS) {
        return 0;
    }
    // Counts the terminator: the names have 13 characters, so the buffer needs 14.
    const std::size_t size = std::strlen(axis->name) + 1;
    if (Behaves("overrun")) {
        std::memcpy(name, axis->name, size);
        return 1;
    }
    // The sign is tested first, because a negative length cast to size_t would pass for a huge
    // buffer.
    if (length < 0 || static_cast<std::size_t>(length) < size) {
        // Fills what there is room for, without a terminator, as a careless module might.
        std::memcpy(name, axis->name, static_cast<std::size_t>(std::max(length, 0)));
        return 0;
    }
    std::memcpy(name, axis->name, size);
    return 1;
}
#endif

MOVRA_EXPORT int ContinuousGetUsage(DriverHandle handle, int index, int* usage) {
    const Axis* axis = AxisFor(handle, index);
    if (axis == nullptr) {
        return 0;
    }
    *usage = axis->usage;
    return 1;
}

MOVRA_EXPORT int ContinuousGetPosition(DriverHandle handle, int index, double* position) {
    const Axis* axis = AxisFor(handle, index);
    if (axis == nullptr) {
        return 0;
    }
    *position = PositionNow(*axis);
    return 1;
}

MOVRA_EXPORT int ContinuousGetRange(DriverHandle handle, int index, double* minimum,
                                    double* maximum) {
    const Axis* axis = AxisFor(handle, index);
    if (axis == nullptr) {
        return 0;
    }
    *minimum = axis->minimum;
    *maximum = axis->maximum;
    return 1;
}

#ifndef FAKE_MODULE_INCOMPLETE
MOVRA_EXPORT int ContinuousSetPosition(DriverHandle handle, int index, double target) {
    Axis* axis = AxisFor(handle, index);
    // NaN is refused here because clamp would let it through; infinities simply end at a limit of
    // the range.
    if (axis == nullptr || std::isnan(target)) {
        return 0;
    }
    // The current position must be taken before the target and start time change, since it is
    // computed from them. Redirecting X to 0 after 100 ms of a move from 0 to 20000 starts the new
    // move at 5000, without a jump.
    axis->origin = PositionNow(*axis);
    axis->target = std::clamp(target, axis->minimum, axis->maximum);
    axis->since = Clock::now();
    return 1;
}
#endif

}  // extern "C"
