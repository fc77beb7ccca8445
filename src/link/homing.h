// Controller warnings and the stage homing that ends the driver's opening.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace movra {

// Results of the stage-status procedures.
inline constexpr int kStatusDone = 1;
inline constexpr int kStatusCommunicationFailed = 2;
inline constexpr int kStatusSupplyWarning = 3;

// Clears the controller's pending warnings: 1 done, 2 the exchange failed,
// 3 a supply-voltage ("WV") or temperature ("WT") warning was among them.
int ClearWarnings(platform::Handle port, std::int32_t deviceNumber);

// Tells the operator about a supply-voltage or temperature warning.
void ShowSupplyWarning();

// Starts the controller's homing move and waits while it reports "BUSY":
// 1 done, 2 an exchange failed.
int HomeStage(platform::Handle port);

// Applies stageSettings.homingMode to the freshly opened `port`: either
// stores it in `*hostHandle` or shows the homing error and closes it.
void RunStartupHoming(platform::Handle port, platform::Handle* hostHandle);

}  // namespace movra
