// Supply-voltage and temperature warnings: the driver clears them when it
// next reads a range or homes, and then shows its "Warning" notice.
#include <algorithm>

#include "checks/checks.h"
#include "link/homing.h"

namespace movra::doctor {

Finding CheckWarnings(Context& context) {
    Finding check;
    const std::vector<std::string>& flags = *context.warnings;
    const bool supply = std::find(flags.begin(), flags.end(), "WV") != flags.end();
    const bool heat = std::find(flags.begin(), flags.end(), "WT") != flags.end();
    if (!supply && !heat) {
        return check;
    }
    check.found.push_back(std::string(supply ? "WV: the supply voltage is out of range" : "") +
                          (supply && heat ? "; " : "") +
                          (heat ? "WT: the system temperature is too high" : ""));
    ShowSupplyWarning();
    AddShown(check, "when it next reads a range or homes (it clears the warning first)");
    check.Warn("Check the controller's power supply and its cooling before using the stage.");
    return check;
}

}  // namespace movra::doctor
