#include "link/homing.h"

#include <cstring>

#include "link/exchange.h"
#include "notices/notices.h"
#include "settings/settings.h"

namespace movra {

namespace {

constexpr std::uint32_t kPollPauseMilliseconds = 100;

bool NoWarningPending(const StageReply& reply) {
    return std::strcmp(reply.warningFlag, "--") == 0;
}

bool IsBusy(const StageReply& reply) {
    return std::strcmp(reply.status, "BUSY") == 0;
}

bool DataHolds(const StageReply& reply, const char* flag) {
    return std::strstr(reply.data, flag) != nullptr;
}

}  // namespace

int ClearWarnings(platform::Handle port, std::int32_t deviceNumber) {
    StageReply reply{};
    if (QueryCommand(port, &reply, "warnings clear", deviceNumber, 0) == 0) {
        return kStatusCommunicationFailed;
    }
    if (DataHolds(reply, "WV") || DataHolds(reply, "WT")) {
        return kStatusSupplyWarning;
    }
    return kStatusDone;
}

void ShowSupplyWarning() {
    ShowNotice(kSupplyWarning, u"Warning");
}

int HomeStage(platform::Handle port) {
    const std::int32_t device = stageSettings.deviceNumber;
    StageReply reply{};
    if (QueryCommand(port, &reply, "tools findrange", device, 0) == 0) {
        WriteTrace(u"Failed Movra stage command tools findrange.\n");
        return kStatusCommunicationFailed;
    }
    if (!NoWarningPending(reply)) {
        switch (ClearWarnings(port, device)) {
            case kStatusSupplyWarning:
                ShowSupplyWarning();
                break;
            case kStatusCommunicationFailed:
                return kStatusCommunicationFailed;
            default:
                break;
        }
    }
    if (!IsBusy(reply)) {
        return kStatusDone;
    }
    // Warnings are examined once, on the start reply; the poll looks only at
    // the status, for as long as the move takes.
    for (;;) {
        if (QueryCommand(port, &reply, "", device, 0) == 0) {
            WriteTrace(u"Failed to get Movra stage status.\n");
            return kStatusCommunicationFailed;
        }
        platform::SleepMilliseconds(kPollPauseMilliseconds);
        if (!IsBusy(reply)) {
            return kStatusDone;
        }
    }
}

void RunStartupHoming(platform::Handle port, platform::Handle* hostHandle) {
    bool accepted = true;
    switch (stageSettings.homingMode) {
        case HomeAlways:
            accepted = HomeStage(port) != kStatusCommunicationFailed;
            break;
        case HomeIfNecessary: {
            StageReply reply{};
            if (QueryCommand(port, &reply, "warnings", stageSettings.deviceNumber, 0) == 0) {
                accepted = false;
            } else if (DataHolds(reply, "WR")) {
                accepted = HomeStage(port) != kStatusCommunicationFailed;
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
    ShowNotice(kCommunicationError, u"Homing Error");
    platform::CloseHandle(port);
}

}  // namespace movra
