// Controller warnings and the stage homing that ends the driver's opening.
#pragma once

#include <cstdint>

#include "link/exchange.h"
#include "platform/platform.h"

namespace movra {

// How a stage-status procedure ended.
enum class StageOutcome {
    Done = 1,
    CommunicationFailed = 2,  // an exchange failed
    SupplyWarning = 3,        // a supply-voltage ("WV") or temperature ("WT") warning
};

// The time homing waits between two status polls while the stage is busy.
inline constexpr std::uint32_t kHomingPollPauseMilliseconds = 100;

// Whether a "warnings" or "warnings clear" answer names `flag` ("WR", "WV",
// "WT"), as the driver reads it: anywhere in the answer's data.
bool WarningPending(const StageReply& reply, const char* flag);

// Clears the controller's pending warnings: Done, CommunicationFailed, or
// SupplyWarning when one of those was among them.
StageOutcome ClearWarnings(platform::Handle port, std::int32_t deviceNumber);

// Tells the operator about a supply-voltage or temperature warning.
void ShowSupplyWarning();

// Told of a homing's steps as they happen, for a tool that shows its
// progress; the driver's own opening watches nothing.
class HomingWatch {
  public:
    // The controller's answer to the start, accepted or refused.
    virtual void Started(const StageReply& reply) = 0;
    // Each status answer while the stage is busy homing.
    virtual void Polled(const StageReply& reply) = 0;

  protected:
    HomingWatch() = default;
    HomingWatch(const HomingWatch&) = default;
    HomingWatch& operator=(const HomingWatch&) = default;
    ~HomingWatch() = default;
};

// Starts the controller's homing move and waits while it reports "BUSY":
// Done, or CommunicationFailed (also when the controller refuses the start).
// `watch`, when given, is told of the start's answer and of each poll.
StageOutcome HomeStage(platform::Handle port, HomingWatch* watch = nullptr);

// Applies stageSettings.homingMode to the freshly opened `port`: either
// stores it in `*hostHandle` or shows the homing error and closes it.
void RunStartupHoming(platform::Handle port, platform::Handle* hostHandle);

}  // namespace movra
