// The component catalogue and the axis operations of the two continuous
// components, X (index 0) and Y (index 1).
#include <cmath>
#include <cstring>

#include <movra/driver.h>

#include "host/entry_guard.h"
#include "link/axis_reads.h"
#include "link/exchange.h"
#include "notices/notices.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "text/decimal.h"

namespace movra {

namespace {

struct Component {
    const char* name;
    int usage;
};
// Looked up by component index, so the order must stay X then Y to agree with AxisFor. IsComponent
// has to accept the index before either lookup.
constexpr Component kComponents[] = {{"Movra Stage X", 2}, {"Movra Stage Y", 3}};

bool IsComponent(int componentClass, int index) {
    return componentClass == MOVRA_CONTINUOUS_CLASS && (index == 0 || index == 1);
}

// The axis number configured for a component index; false for other indexes.
bool AxisFor(int index, std::int32_t& axis) {
    if (index == 0) {
        axis = stageSettings.axisX;
        return true;
    }
    if (index == 1) {
        axis = stageSettings.axisY;
        return true;
    }
    // The output is left unwritten here, so a caller must test the result before it uses the axis
    // number.
    return false;
}

bool DataIs(const StageReply& reply, const char* word) {
    return std::strcmp(reply.data, word) == 0;
}

// Serves both the range entry point and SetPosition. All arguments are checked before the first
// exchange, so a bad index or a null pointer sends nothing. A failure at the upper limit can come
// after the minimum was stored, so the two outputs count only when the result is 1.
int GetRange(platform::Handle port, int index, double* minimum, double* maximum) {
    WriteTrace(u"Movra: ContinuousGetRange()\n");
    std::int32_t axis = 0;
    if (port == platform::NoHandle() || !AxisFor(index, axis) || minimum == nullptr ||
        maximum == nullptr) {
        return 0;
    }
    return ReadAxisRange(port, stageSettings.deviceNumber, axis, *minimum, *maximum) ==
                   RangeStep::Read
               ? 1
               : 0;
}

// Truncates toward zero, limited to the signed 32-bit range.
std::int32_t ToPosition(double target) {
    // Both limits are tested before the cast, because converting a double outside the integer's
    // range is undefined. A target of 3e9 gives 2147483647, and -12.9 gives -12. NaN would pass
    // both tests, so the caller has to reject it first.
    if (target >= 2147483647.0) {
        return 2147483647;
    }
    if (target <= -2147483648.0) {
        // Written as a subtraction because 2147483648 does not fit a 32-bit int, so negating that
        // literal would involve a wider type.
        return -2147483647 - 1;
    }
    return static_cast<std::int32_t>(target);
}

int SetPosition(platform::Handle port, int index, double target) {
    WriteTrace(u"Movra: ContinuousSetPosition()\n");
    if (port == platform::NoHandle() || std::isnan(target)) {
        return 0;
    }
    double minimum = 0.0;
    double maximum = 0.0;
    // Each move first reads the limits, which takes up to two exchanges. With limits 0 and 1000, a
    // target of 1200 becomes 1000. If the read fails, the target goes on unchanged and only
    // ToPosition limits it. An unknown index fails here without using the port and is then turned
    // away by AxisFor.
    if (GetRange(port, index, &minimum, &maximum) == 1) {
        if (target < minimum) {
            target = minimum;
        } else if (target > maximum) {
            target = maximum;
        }
    }
    std::int32_t axis = 0;
    if (!AxisFor(index, axis)) {
        return 0;
    }

    // The prefix takes 9 characters, the longest number, -2147483648, takes 11, and the terminator
    // 1: 21 of the 24. The lambda below relies on this, so a longer command word needs the sum
    // done again.
    char command[24] = "move abs ";
    std::size_t at = std::strlen(command);
    PutDecimal<char>(ToPosition(target), [&](char c) { command[at++] = c; });
    command[at] = '\0';

    StageReply reply{};
    if (QueryCommand(port, &reply, command, stageSettings.deviceNumber, axis) ==
        QueryOutcome::Failed) {
        WriteTrace(u"Command 'move abs' failed.");
        ShowNotice(kCommunicationError, kSetPositionCaption);
        return 0;
    }
    // Tested ahead of the general refusal so that the operator gets a notice; other refusals leave
    // only a trace.
    if (DataIs(reply, "PARKED")) {
        ShowNotice(kParkedNotice, kSetPositionCaption);
        return 0;
    }
    if (IsRefused(reply)) {
        TraceRefusal(u"move abs", reply);
        return 0;
    }
    return 1;  // the move is under way; it is not awaited
}

}  // namespace

}  // namespace movra

using movra::GuardEntry;

// The handle is ignored, so the count is available without an open driver. An unknown class is a
// success with a count of 0.
extern "C" MOVRA_EXPORT int GetNumberOfComponents(DriverHandle, int componentClass, int* count) {
    return GuardEntry(0, [&] {
        if (count == nullptr) {
            return 0;
        }
        *count = componentClass == MOVRA_CONTINUOUS_CLASS ? 2 : 0;
        return 1;
    });
}

extern "C" MOVRA_EXPORT int GetComponentName(DriverHandle, int componentClass, int index,
                                             char* name, int length) {
    return GuardEntry(0, [&] {
        if (name == nullptr || length <= 0) {
            return 0;
        }
        const char* chosen =
            movra::IsComponent(componentClass, index) ? movra::kComponents[index].name : "";
        const std::size_t size = static_cast<std::size_t>(length);
        const std::size_t needed = std::strlen(chosen) + 1;
        if (needed > size) {
            // A name cut short would reach the host unterminated.
            std::memset(name, 0, size);
            return 0;
        }
        // "Movra Stage X" needs 14 bytes with its terminator: a length of 20 gets the name and 6
        // zero bytes, a length of 13 fails above. An unknown component yields an empty,
        // zero-filled buffer and the result 0.
        std::memcpy(name, chosen, needed);
        std::memset(name + needed, 0, size - needed);
        return chosen[0] != '\0' ? 1 : 0;
    });
}

extern "C" MOVRA_EXPORT int ContinuousGetUsage(DriverHandle handle, int index, int* usage) {
    return GuardEntry(0, [&] {
        movra::WriteTrace(u"Movra: ContinuousGetUsage()\n");
        if (handle == movra::platform::NoHandle() || usage == nullptr ||
            !movra::IsComponent(MOVRA_CONTINUOUS_CLASS, index)) {
            return 0;
        }
        *usage = movra::kComponents[index].usage;
        return 1;
    });
}

extern "C" MOVRA_EXPORT int ContinuousGetPosition(DriverHandle handle, int index,
                                                  double* position) {
    return GuardEntry(0, [&] {
        movra::WriteTrace(u"Movra: ContinuousGetPosition()\n");
        std::int32_t axis = 0;
        if (handle == movra::platform::NoHandle() || !movra::AxisFor(index, axis) ||
            position == nullptr) {
            return 0;
        }
        // A failed exchange and a refusal both become 0, and the host's variable then keeps its
        // earlier value.
        return movra::ReadAxisPosition(handle, movra::stageSettings.deviceNumber, axis,
                                       *position) == movra::PositionStep::Read
                   ? 1
                   : 0;
    });
}

extern "C" MOVRA_EXPORT int ContinuousGetRange(DriverHandle handle, int index, double* minimum,
                                               double* maximum) {
    return GuardEntry(0, [&] { return movra::GetRange(handle, index, minimum, maximum); });
}

extern "C" MOVRA_EXPORT int ContinuousSetPosition(DriverHandle handle, int index, double target) {
    return GuardEntry(0, [&] { return movra::SetPosition(handle, index, target); });
}
