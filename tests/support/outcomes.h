// Names of the core's outcomes in test failure messages, in place of the
// bytes GoogleTest prints for a scoped enumeration.
#ifndef MOVRA_TESTS_SUPPORT_OUTCOMES_H
#define MOVRA_TESTS_SUPPORT_OUTCOMES_H

#include <ostream>

#include "link/exchange.h"
#include "link/homing.h"
#include "link/serial_port.h"
#include "settings/settings.h"

namespace movra {

// GoogleTest finds these overloads by argument-dependent lookup, so each must stand in the
// namespace of the enumeration it prints. Only Answered is tested for here: a value other than
// that is shown as "Failed".
inline void PrintTo(QueryOutcome outcome, std::ostream* out) {
    *out << (outcome == QueryOutcome::Answered ? "Answered" : "Failed");
}

// The switch has no default label, so that a compiler with -Wswitch can point out an enumerator
// that lacks a case. Every case returns, which leaves the last line to values without one: such a
// value 7 prints as "SendOutcome(7)".
inline void PrintTo(SendOutcome outcome, std::ostream* out) {
    switch (outcome) {
        case SendOutcome::Sent:
            *out << "Sent";
            return;
        case SendOutcome::WriteFailed:
            *out << "WriteFailed";
            return;
        case SendOutcome::NoText:
            *out << "NoText";
            return;
    }
    *out << "SendOutcome(" << static_cast<int>(outcome) << ")";
}

// The fallback casts to int because a scoped enumeration does not convert to a number by itself.
inline void PrintTo(ReceiveOutcome outcome, std::ostream* out) {
    switch (outcome) {
        case ReceiveOutcome::Received:
            *out << "Received";
            return;
        case ReceiveOutcome::NoLine:
            *out << "NoLine";
            return;
        case ReceiveOutcome::Overlong:
            *out << "Overlong";
            return;
    }
    *out << "ReceiveOutcome(" << static_cast<int>(outcome) << ")";
}

// A listed outcome prints as its bare name; only the fallback adds the type, since a number alone
// would not tell which enumeration it came from.
inline void PrintTo(DecodeOutcome outcome, std::ostream* out) {
    switch (outcome) {
        case DecodeOutcome::Decoded:
            *out << "Decoded";
            return;
        case DecodeOutcome::MissingInput:
            *out << "MissingInput";
            return;
        case DecodeOutcome::Undecodable:
            *out << "Undecodable";
            return;
    }
    *out << "DecodeOutcome(" << static_cast<int>(outcome) << ")";
}

inline void PrintTo(StageOutcome outcome, std::ostream* out) {
    switch (outcome) {
        case StageOutcome::Done:
            *out << "Done";
            // Without this return the case would run on into the next and print
            // "DoneCommunicationFailed".
            return;
        case StageOutcome::CommunicationFailed:
            *out << "CommunicationFailed";
            return;
        case StageOutcome::SupplyWarning:
            *out << "SupplyWarning";
            return;
    }
    *out << "StageOutcome(" << static_cast<int>(outcome) << ")";
}

// An enumerator added to PortOutcome needs its own case here to be shown by name.
inline void PrintTo(PortOutcome outcome, std::ostream* out) {
    switch (outcome) {
        case PortOutcome::Ready:
            *out << "Ready";
            return;
        case PortOutcome::PlatformCallFailed:
            *out << "PlatformCallFailed";
            return;
        case PortOutcome::NoDevicePath:
            *out << "NoDevicePath";
            return;
        case PortOutcome::UnsupportedBaudRate:
            *out << "UnsupportedBaudRate";
            return;
    }
    *out << "PortOutcome(" << static_cast<int>(outcome) << ")";
}

// As with QueryOutcome, one comparison decides: a third enumerator would also print as "Refused".
inline void PrintTo(SettingsOutcome outcome, std::ostream* out) {
    *out << (outcome == SettingsOutcome::Loaded ? "Loaded" : "Refused");
}

}  // namespace movra

#endif  // MOVRA_TESTS_SUPPORT_OUTCOMES_H
