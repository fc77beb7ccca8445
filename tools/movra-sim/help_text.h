// The parts of movra-sim's --help made from its tables: the setting options and the control
// commands (from the verb table), and the faults (from the fault table).
#ifndef MOVRA_SIM_HELP_TEXT_H
#define MOVRA_SIM_HELP_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace movra::sim {

inline constexpr std::size_t kHelpWidth = 98;
inline constexpr std::size_t kHelpColumn = 24;

// "  FORM" and the description from kHelpColumn on, wrapped at kHelpWidth, ending in a line
// feed; a form too wide for the column puts the description on a line of its own.
std::string HelpRow(std::string_view form, std::string_view description);

// The option a verb is: "--limits AXIS,MIN,MAX" for "limits" with "AXIS MIN MAX".
std::string OptionForm(std::string_view verb, std::string_view arguments);

// One row for every control verb that is also an option.
std::string SettingOptionRows();
// The control commands: those that only set what an option sets in one list, then one row for
// each of the others.
std::string ControlVerbRows();
// One row for every option a fault takes after its name.
std::string FaultOptionRows();
// One row for every fault.
std::string FaultRows();
// The control "help" answer: "ok commands: ..." on one line, with the faults.
std::string ControlHelpAnswer();

}  // namespace movra::sim

#endif
