// The checks of movra-doctor, one file each.  A check reads what the checks
// before it found in the context, fills in what it declares, and returns its
// finding; it never prints and never reads input.  runner.cpp lists them in
// the order they run, with what each needs.
#pragma once

#include "context.h"
#include "report.h"

namespace movra::doctor {

// Locates the settings file as the driver does and rehearses the driver's
// load on a copy.  Fills `settings`.
Finding CheckSettingsFile(Context& context);

// Each setting as written, as used and as defaulted; refused values and
// their fixes; duplicate entries; a baud rate the port will refuse.  Fills
// `rows`.
Finding CheckSettingsValues(Context& context);

// Keys and sections that the driver does not read but that look like its own.
Finding CheckMisspeltKeys(Context& context);

// The machine's serial ports and the configured one, opened as the driver
// opens it.  Fills `ports` and `port`.
Finding CheckPort(Context& context);

// A port name longer than the driver keeps, with a short one to use instead.
Finding CheckPortNameLength(Context& context);

// A port name's length as the driver counts it (UTF-16 units), and whether
// the driver keeps all of it.
std::size_t PortNameLength(const std::string& name);
bool PortNameFits(const std::string& name);

// How to give the adapter behind a port a short stable name: a udev rule
// made from its attributes, ready to copy (or how to see them); nothing where
// there is no udev.
std::vector<std::string> ShortLinkAdvice(const sys::AdapterFacts& adapter);

// Processes as a list: "812 (minicom)", "1 (sh) and 57 (sh)".
std::string HolderList(const std::vector<sys::Holder>& holders);

// Why a port does not open, in one sentence ("/dev/ttyS4 does not exist").
std::string WhyPortDoesNotOpen(const sys::PortFacts& facts);

// Who answers where: the configured device at every rate, and with --scan
// every device on every port.  Fills `answers`, `scans`, `found`, `talking`.
Finding CheckController(Context& context);

// Each axis's travel and parking.  Fills `axes`.
Finding CheckAxes(Context& context);

// The controller's own parking report of an axis ("tools parking state"),
// where it gives one: a question the driver never asks, so it only informs
// advice.  `silent` is set when no answer of that axis came back.
AxisFacts::Parking AskParking(const Context& context, std::int32_t axis, bool* silent = nullptr);

// What "home on startup" will do with the stage as it is.  Fills `warnings`.
Finding CheckHoming(Context& context);

// Supply-voltage and temperature warnings.
Finding CheckWarnings(Context& context);

}  // namespace movra::doctor
