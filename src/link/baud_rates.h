// The baud rates the driver accepts, in one table that the settings check, the link sets, the
// doctor tries and the simulator runs at. It includes nothing, so that a tool that shares no
// other code with the module (the simulator) can take this table alone.
#pragma once

#include <cstdint>

namespace movra {

inline constexpr std::int32_t kAcceptedBaudRates[] = {9600, 19200, 38400, 57600, 115200};

}  // namespace movra
