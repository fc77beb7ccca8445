// A port name longer than the driver keeps: the settings file holds the whole
// name, but the driver opens only its first characters.  The stable names of
// USB adapters (/dev/serial/by-id/...) are usually that long; the doctor never
// proposes one, and says how to give the adapter a short stable name.
#include "checks/checks.h"
#include "settings/settings.h"

namespace movra::doctor {

namespace {

constexpr const char* kStableLink = "/dev/movra-stage";
constexpr const char* kRuleFile = "/etc/udev/rules.d/99-movra-stage.rules";

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

std::size_t PortNameLength(const std::string& name) {
    return sys::Utf16(name).size();
}

bool PortNameFits(const std::string& name) {
    return PortNameLength(name) <= static_cast<std::size_t>(kPortNameUnits - 1);
}

std::vector<std::string> ShortLinkAdvice(const sys::AdapterFacts& adapter) {
    if (adapter.device.rfind("/dev/", 0) != 0 || adapter.device.rfind("/dev/pts/", 0) == 0) {
        return {};  // no udev here, or a pseudo-terminal, which no rule names
    }
    if (adapter.vendor.empty()) {
        return {
            "to give the adapter a short stable name, a udev rule can match its attributes: "
            "udevadm info -a -n " +
            adapter.device + " shows them (idVendor, idProduct, serial)"};
    }
    std::string rule = "SUBSYSTEM==\"tty\", ATTRS{idVendor}==" + Quoted(adapter.vendor) +
                       ", ATTRS{idProduct}==" + Quoted(adapter.product);
    if (!adapter.serial.empty()) {
        rule += ", ATTRS{serial}==" + Quoted(adapter.serial);
    }
    rule += ", SYMLINK+=" + Quoted(std::string(kStableLink).substr(5));
    return {std::string("a short stable name for this adapter: as root, put this line into ") +
                kRuleFile + ", run udevadm control --reload && udevadm trigger, and set name=" +
                kStableLink + ":",
            "  " + rule};
}

Finding CheckPortNameLength(Context& context) {
    Finding check;
    const sys::Entry* entry = EntryRead(*context.settings, SettingId::PortName);
    if (entry == nullptr || PortNameFits(entry->value)) {
        return check;
    }
    const std::string opened = Text(context.settings->values.portName);
    check.summary = "the port name is " + std::to_string(PortNameLength(entry->value)) +
                    " characters and the driver uses only the first " +
                    std::to_string(kPortNameUnits - 1) + ": " + entry->value + " is opened as " +
                    opened;
    const sys::AdapterFacts adapter = sys::DescribeAdapter(entry->value);
    // The kernel's name of the device the whole name leads to, when it does.
    const bool resolves = adapter.device != entry->value && PortNameFits(adapter.device);
    // The driver still reaches the same port when the whole name leads
    // nowhere else (whether the cut one opens is the port check's finding,
    // made just before); a whole name that leads to another device than the
    // cut one, which opened, is the wrong port.
    const bool otherPort =
        resolves && context.port.IsOpen() && adapter.device != sys::DeviceShownFor(opened);
    const auto complain = [&](const std::string& fix) {
        otherPort ? check.Fail(fix) : check.Warn(fix);
    };
    if (otherPort) {
        check.found.push_back("the driver opens another port than " + entry->value + " leads to (" +
                              adapter.device + ")");
    }
    if (!resolves) {
        complain("Set name= in [port] of " + SettingsPath(context) + " to a name of at most " +
                 std::to_string(kPortNameUnits - 1) +
                 " characters; movra-doctor --scan --write finds the port and stores a short "
                 "name.");
        return check;
    }
    const std::vector<std::string> advice = ShortLinkAdvice(adapter);
    check.found.insert(check.found.end(), advice.begin(), advice.end());
    complain("Set name= in [port] of " + SettingsPath(context) + " to " + adapter.device +
             " (the same adapter; the kernel may give it another name when adapters are "
             "plugged in another order)" +
             (advice.size() > 1 ? ", or to " + std::string(kStableLink) +
                                      " once the udev rule above gives it "
                                      "that name."
                                : "."));
    return check;
}

}  // namespace movra::doctor
