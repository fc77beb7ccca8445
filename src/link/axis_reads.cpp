/*
 * Runs the exchanges that read one axis's travel range and position, and reports the step at which
 * a read stopped. Each read sends its command through QueryCommand, rules out a failed exchange
 * and then a refusal, and only then parses the number. The range read also hands each decoded
 * answer to a warning handler before judging it. Results are stored only after an accepted answer,
 * while the latest reply stays in the caller's record if one was given.
 */
#include "link/axis_reads.h"

#include <cstring>

#include "link/homing.h"
#include "notices/notices.h"
#include "text/decimal.h"

namespace movra {

namespace {

constexpr int kNoticeUnits = 512;

RangeStep RangeFailure(RangeStep step, const char16_t* failedTrace) {
    WriteTrace(failedTrace);
    ShowNotice(kCommunicationError, kGetRangeCaption);
    return step;
}

}  // namespace

void ClearFlaggedWarnings(platform::Handle port, std::int32_t deviceNumber,
                          const StageReply& reply) {
    if (std::strcmp(reply.warningFlag, "--") != 0 &&
        ClearWarnings(port, deviceNumber) == StageOutcome::SupplyWarning) {
        ShowSupplyWarning();
    }
}

void TraceRefusal(const char16_t* command, const StageReply& reply) {
    // Same element count as the reply's text, so a terminated text fits with its terminator.
    char16_t reason[sizeof reply.data];
    std::size_t i = 0;
    for (; reply.data[i] != '\0'; ++i) {
        // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9; a signed char would
        // widen to 0xFFE9.
        reason[i] = static_cast<char16_t>(static_cast<unsigned char>(reply.data[i]));
    }
    reason[i] = u'\0';
    char16_t trace[kNoticeUnits];
    FormatNotice(trace, u"Command '%s' refused: %s.", {command, reason});
    WriteTrace(trace);
}

RangeStep ReadAxisRange(platform::Handle port, std::int32_t deviceNumber, std::int32_t axis,
                        double& minimum, double& maximum, StageReply* reply,
                        FlaggedWarning onWarning) {
    StageReply own{};
    StageReply& answer = reply != nullptr ? *reply : own;

    if (QueryCommand(port, &answer, "get limit.min", deviceNumber, axis) == QueryOutcome::Failed) {
        return RangeFailure(RangeStep::MinimumFailed, u"Command 'get limit.min' failed.");
    }
    onWarning(port, deviceNumber, answer);
    if (std::strcmp(answer.data, "BADAXIS") == 0) {
        char16_t notice[kNoticeUnits];
        FormatNotice(notice, kBadAxisFormat, {axis});
        ShowNotice(notice, kSettingsCaption);
        return RangeStep::NoSuchAxis;
    }
    if (IsRefused(answer)) {
        TraceRefusal(u"get limit.min", answer);
        return RangeFailure(RangeStep::MinimumRefused, u"Command 'get limit.min' failed.");
    }
    // Must be parsed before the next query, which reuses the same record.
    minimum = ReadDecimalAfterSpace(answer.data);

    if (QueryCommand(port, &answer, "get limit.max", deviceNumber, axis) == QueryOutcome::Failed) {
        return RangeFailure(RangeStep::MaximumFailed, u"Command 'get limit.max' failed.");
    }
    onWarning(port, deviceNumber, answer);
    // BADAXIS has no case of its own here, since the first command already tested the same axis. A
    // refusal leaves two traces, the reason and then the failure.
    if (IsRefused(answer)) {
        TraceRefusal(u"get limit.max", answer);
        return RangeFailure(RangeStep::MaximumRefused, u"Command 'get limit.max' failed.");
    }
    maximum = ReadDecimalAfterSpace(answer.data);
    return RangeStep::Read;
}

PositionStep ReadAxisPosition(platform::Handle port, std::int32_t deviceNumber, std::int32_t axis,
                              double& position, StageReply* reply) {
    StageReply own{};
    StageReply& answer = reply != nullptr ? *reply : own;
    if (QueryCommand(port, &answer, "get pos", deviceNumber, axis) == QueryOutcome::Failed) {
        return PositionStep::Failed;
    }
    // Returning here leaves the position unwritten.
    if (IsRefused(answer)) {
        TraceRefusal(u"get pos", answer);
        return PositionStep::Refused;
    }
    position = ReadDecimalAfterSpace(answer.data);
    return PositionStep::Read;
}

}  // namespace movra
