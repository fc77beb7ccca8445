// The module's notice and trace texts that several tests expect, written out
// here once, as the operator and the developer see them (independent of the
// module's own sources, so that a changed text in the module fails a test).
#ifndef MOVRA_TESTS_SUPPORT_TEXTS_H
#define MOVRA_TESTS_SUPPORT_TEXTS_H

#include <string>

namespace movra::texts {

// Notices.
inline const std::string kCommunicationError =
    "There was an error communicating with the Movra stage.\nIs the stage connected?";
inline const std::string kSupplyWarning =
    "The Movra stage supply voltage is out of range or system temperature is too high.\nPlease "
    "remedy the condition before continuing.";
inline const std::string kSettingsCaption = "Invalid Movra Configuration File";

// Traces of a failed exchange.
inline const std::string kErrorSending = "Movra: QueryCommand(): error sending.\n";
inline const std::string kErrorReceiving = "Movra: QueryCommand(): error receiving.\n";
inline const std::string kErrorDecoding = "Movra: QueryCommand(): error decoding.\n";

// Traces of failed homing.
inline const std::string kFindRangeFailed = "Failed Movra stage command tools findrange.\n";
inline const std::string kStatusPollFailed = "Failed to get Movra stage status.\n";

// Traces on entry.
inline const std::string kOpenDriverTrace = "Movra: OpenDriver()\n";
inline const std::string kCloseDriverTrace = "Movra: CloseDriver()\n";
inline const std::string kGetUsageTrace = "Movra: ContinuousGetUsage()\n";
inline const std::string kGetPositionTrace = "Movra: ContinuousGetPosition()\n";
inline const std::string kGetRangeTrace = "Movra: ContinuousGetRange()\n";
inline const std::string kSetPositionTrace = "Movra: ContinuousSetPosition()\n";

}  // namespace movra::texts

#endif  // MOVRA_TESTS_SUPPORT_TEXTS_H
