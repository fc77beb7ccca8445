/*
 * Runs the homing move and decides whether a freshly opened port is handed to the host.
 * RunStartupHoming chooses by stageSettings.homingMode, HomeStage starts the move and polls until
 * the stage is no longer busy, and ClearWarnings deals with a warning flagged on the start reply.
 * The exchanges all go through QueryCommand to axis 0; one that fails, or a refused start, ends
 * with the port closed.
 */
#include "link/homing.h"

#include <cstring>

#include "link/exchange.h"
#include "notices/notices.h"
#include "settings/settings.h"

namespace movra {

namespace {

// An empty flag, as a text line leaves it, counts as a pending warning.
bool NoWarningPending(const StageReply& reply) {
    return std::strcmp(reply.warningFlag, "--") == 0;
}

bool IsBusy(const StageReply& reply) {
    return std::strcmp(reply.status, "BUSY") == 0;
}

}  // namespace

bool WarningPending(const StageReply& reply, const char* flag) {
    return std::strstr(reply.data, flag) != nullptr;
}

StageOutcome ClearWarnings(platform::Handle port, std::int32_t deviceNumber) {
    StageReply reply{};
    if (QueryCommand(port, &reply, "warnings clear", deviceNumber, 0) == QueryOutcome::Failed) {
        return StageOutcome::CommunicationFailed;
    }
    if (WarningPending(reply, "WV") || WarningPending(reply, "WT")) {
        return StageOutcome::SupplyWarning;
    }
    return StageOutcome::Done;
}

void ShowSupplyWarning() {
    ShowNotice(kSupplyWarning, kWarningCaption);
}

StageOutcome HomeStage(platform::Handle port, HomingWatch* watch) {
    const std::int32_t device = stageSettings.deviceNumber;
    StageReply reply{};
    const QueryOutcome start = QueryCommand(port, &reply, "tools findrange", device, 0);
    // Told before the refusal test, so a watcher sees refused starts too, but not failed
    // exchanges.
    if (start != QueryOutcome::Failed && watch != nullptr) {
        watch->Started(reply);
    }
    // A refused start (a parked axis, say) homes nothing: the stage would
    // stay unreferenced while the driver opened as if it had been homed.
    if (start == QueryOutcome::Failed || IsRefused(reply)) {
        WriteTrace(u"Failed Movra stage command tools findrange.\n");
        return StageOutcome::CommunicationFailed;
    }
    if (!NoWarningPending(reply)) {
        // ClearWarnings fills a record of its own, so `reply` still holds the start's status for
        // the busy test below. A supply warning is shown but does not stop the homing.
        switch (ClearWarnings(port, device)) {
            case StageOutcome::SupplyWarning:
                ShowSupplyWarning();
                break;
            case StageOutcome::CommunicationFailed:
                return StageOutcome::CommunicationFailed;
            case StageOutcome::Done:
                break;
        }
    }
    if (!IsBusy(reply)) {
        return StageOutcome::Done;
    }
    // Warnings are examined once, on the start reply; the poll looks only at
    // the status, for as long as the move takes.
    for (;;) {
        if (QueryCommand(port, &reply, "", device, 0) == QueryOutcome::Failed) {
            WriteTrace(u"Failed to get Movra stage status.\n");
            return StageOutcome::CommunicationFailed;
        }
        if (watch != nullptr) {
            watch->Polled(reply);
        }
        // The pause comes before the test, so the last poll costs 100 ms as well.
        platform::SleepMilliseconds(kHomingPollPauseMilliseconds);
        if (!IsBusy(reply)) {
            return StageOutcome::Done;
        }
    }
}

// Takes ownership of `port`: it ends up in `*hostHandle` or is closed, and on failure
// `*hostHandle` is left untouched. The notice comes before the close, so the port stays open until
// ShowNotice returns.
void RunStartupHoming(platform::Handle port, platform::Handle* hostHandle) {
    bool accepted = true;
    switch (stageSettings.homingMode) {
        case HomeAlways:
            accepted = HomeStage(port) != StageOutcome::CommunicationFailed;
            break;
        case HomeIfNecessary: {
            StageReply reply{};
            if (QueryCommand(port, &reply, "warnings", stageSettings.deviceNumber, 0) ==
                QueryOutcome::Failed) {
                accepted = false;
            } else if (WarningPending(reply, "WR")) {
                accepted = HomeStage(port) != StageOutcome::CommunicationFailed;
            }
            break;
        }
        case HomeNever:
            break;
    }
    if (accepted) {
        *hostHandle = port;
        return;
    }
    ShowNotice(kCommunicationError, kHomingErrorCaption);
    platform::CloseHandle(port);
}

}  // namespace movra
