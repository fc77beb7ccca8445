// The serial ports of this machine, and the configured one opened as the
// driver opens it: why it does not open, and who else has it.
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "checks/checks.h"
#include "link/serial_port.h"
#include "notices/notices.h"
#include "probe.h"

namespace movra::doctor {

namespace {

// Lists the serial ports, opens the configured one through the driver's own OpenSerialPort, and
// turns a failure into a cause and a remedy. CheckPort runs the sequence: the listing comes first
// because several remedies point to it, then the open, then either RefuseOpen or the checks that
// need an open port. RefuseOpen examines the port and lets WhyItDoesNotOpen choose the sentence by
// fault. On success the handle passes to context.port and stays open after the check.
// context.settings must be filled before the call.
constexpr char kPickListed[] =
    "Plug the controller in, or set name= in [port] to one of the ports listed.";

// Prints octal with at least four digits, so 432 becomes "0660", the form chmod and udev rules
// use. The buffer holds seven digits and the terminator; snprintf would cut anything longer rather
// than overrun it.
std::string Mode(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// The two halves travel together so that cause and remedy come from the same branch: found ends up
// in the check's summary, fix in its failure advice.
struct Sentence {
    std::string found;
    std::string fix;
};

// Name a group only when joining it gives access; otherwise say what has to
// change, and how to see what a rule would match.
Sentence NoPermission(const sys::PortFacts& facts) {
    // Each branch below continues this text right after the user's name, so an added branch has to
    // begin with a verb.
    const std::string found = "no permission to open " + facts.device + " (owner group " +
                              facts.group + ", mode " + Mode(facts.mode) + "); user " + facts.user;
    // Tested before membership, because joining a group that may not read and write the device
    // would gain nothing.
    if (!facts.groupMayReadWrite) {
        return {found + " may not open it: only its owner " + facts.owner +
                    " may, neither its group nor other users may read and write it",
                "Ask the administrator to give " + facts.device +
                    " to a group of yours with a udev rule, e.g. a file "
                    "/etc/udev/rules.d/50-movra.rules with a line like KERNEL==\"" +
                    facts.device.substr(facts.device.rfind('/') + 1) +
                    "\", GROUP=\"dialout\", MODE=\"0660\" (udevadm info -a -n " + facts.device +
                    " shows the attributes a rule can match), then join that group."};
    }
    // Must come before the listedInGroup test: a user who is both listed and in the group now
    // would otherwise be told to log in again, which changes nothing.
    if (facts.inGroupNow) {
        return {found + " is in " + facts.group + ", but the system refuses the open all the same",
                "Ask the administrator to check the access rules of " + facts.device +
                    " (an ACL or a security module)."};
    }
    // Group membership is fixed when a session starts, so a user added later is in the group
    // database but not yet in the running process's groups.
    if (facts.listedInGroup) {
        return {found + " is listed in " + facts.group + ", but this session started before that",
                "Log out and in again (or run: newgrp " + facts.group + ")."};
    }
    return {found + " is not in " + facts.group, "Add yourself to " + facts.group +
                                                     " (sudo usermod -aG " + facts.group + " " +
                                                     facts.user + ") and log in again."};
}

// The kernel gives an adapter plugged in again its old name only once every
// program has let go of the port that went away.
Sentence Removed(const sys::PortFacts& facts) {
    // Needs at least one holder, since front() on an empty vector is undefined. WhyItDoesNotOpen
    // ensures this by coming here only when holders is not empty.
    const sys::Holder& first = facts.holders.front();
    return {facts.device + " does not exist: it went away (unplugged?) while process " +
                HolderList(facts.holders) + " had it open, and " +
                (facts.holders.size() > 1 ? "they still hold" : "it still holds") +
                " the port that is gone",
            "Close " + first.name + " (or end process " + first.pid +
                "), then plug the adapter in again: until then the system gives it another "
                "name (see the ports listed)."};
}

Sentence Busy(const sys::PortFacts& facts) {
    // The port can be busy without a known holder; then no process can be named, and front() below
    // must not be reached.
    if (facts.holders.empty()) {
        return {facts.device + " is busy: another program has it open",
                "Close the program that uses " + facts.device +
                    " (a terminal program, another host) and try again."};
    }
    const sys::Holder& first = facts.holders.front();
    return {
        facts.device + " is busy: another program holds it: process " + HolderList(facts.holders),
        "Close " + first.name + " (or end process " + first.pid + ") and try again."};
}

Sentence WhyItDoesNotOpen(const sys::PortFacts& facts) {
    switch (facts.fault) {
        case sys::PortFault::Missing:
            // Holders of a missing device mean that it vanished while open, which calls for
            // closing those programs first; without holders, plugging in or choosing another port
            // is enough.
            return facts.holders.empty() ? Sentence{facts.device + " does not exist", kPickListed}
                                         : Removed(facts);
        case sys::PortFault::DanglingLink:
            return {facts.device + " is a link to " + facts.linkTarget +
                        ", which does not exist: the device is gone (unplugged?)",
                    kPickListed};
        case sys::PortFault::NoPermission:
            return NoPermission(facts);
        case sys::PortFault::Busy:
            return Busy(facts);
        case sys::PortFault::NotSerial:
            return {facts.device + " is not a serial port (" + facts.error + ")",
                    "Set name= in [port] to one of the ports listed."};
        case sys::PortFault::OpenFailed:
            return {"cannot open " + facts.device + ": " + facts.error,
                    "Check the device and its cable; set name= in [port] to one of the ports "
                    "listed."};
        // The driver's open failed although the examination found no fault, so this case leaves
        // the switch for the sentence about line settings.
        case sys::PortFault::None:
            break;
    }
    return {facts.device +
                " opens, but does not work as a serial port (its line settings "
                "cannot be read or applied)",
            "Set name= in [port] to one of the listed ports that has the controller behind it."};
}

}  // namespace

// Gives each process as pid and name, for example "1234 (term)", and leaves the joining to ListOf.
// An empty list is not handled here; callers in this file test for it first.
std::string HolderList(const std::vector<sys::Holder>& holders) {
    std::vector<std::string> items;
    items.reserve(holders.size());
    for (const sys::Holder& holder : holders) {
        items.push_back(holder.pid + " (" + holder.name + ")");
    }
    return ListOf(items);
}

// Gives the cause without the remedy, for callers that have advice of their own.
std::string WhyPortDoesNotOpen(const sys::PortFacts& facts) {
    return WhyItDoesNotOpen(facts).found;
}

namespace {

// Who else has a listed port open: a port held for exclusive use is busy.
std::string InUse(const std::vector<sys::Holder>& holders) {
    if (holders.empty()) {
        return {};
    }
    // One exclusive holder is enough to call the port busy, even if the others share it. The list
    // still names all holders, not just the exclusive one.
    const bool exclusive = std::any_of(holders.begin(), holders.end(),
                                       [](const sys::Holder& holder) { return holder.exclusive; });
    return (exclusive ? "; busy: held by process " : "; in use by process ") + HolderList(holders);
}

// A listed name the driver would cut short, and the name to use instead.
std::string TooLong(const std::string& name) {
    if (PortNameFits(name)) {
        return {};
    }
    return "; " + std::to_string(PortNameLength(name)) + " characters, too long for the driver (" +
           std::to_string(kPortNameUnits - 1) + "): use " + sys::DescribeAdapter(name).device;
}

void ListPorts(Context& context, const std::string& opened, Finding& check) {
    context.ports = sys::ListPorts(opened);
    check.found.emplace_back(context.ports.empty()
                                 ? "no serial ports found on this machine"
                                 : "serial ports on this machine (* configured):");
    for (const sys::Port& port : context.ports) {
        const bool configured = sys::DeviceShownFor(port.name) == sys::DeviceShownFor(opened);
        const std::vector<sys::Holder>& holders = context.portHolders[port.name] =
            sys::PortHolders(port.name);
        check.found.push_back(std::string(configured ? "* " : "  ") + port.name + "  " +
                              port.detail + InUse(holders) + TooLong(port.name));
    }
}

void RefuseOpen(const Context& context, const std::string& portName, const std::string& opened,
                Finding& check) {
    const sys::PortFacts facts = sys::ExaminePort(opened);
    const Sentence why = WhyItDoesNotOpen(facts);
    check.summary = portName + ": " + why.found;
    const SettingsFacts& settings = *context.settings;
    // The driver's own notice has to be shown before TakeShown can collect it into the finding.
    ShowFormatted(kConnectFailedFormat, {settings.values.portName, settings.file.c_str()}, nullptr);
    check.notices = TakeShown();
    // The view makes this a comparison of text; comparing the arrays directly would compare
    // addresses. The match is exact, so the default name in other letter case does not count as
    // the default.
    const bool isDefault =
        std::u16string_view(settings.values.portName) == KeyOf(SettingId::PortName).defaultText;
    // A missing default port usually means that name= was not set to a real one, so the advice is
    // to choose a port. Other faults of the default port, such as a busy one, keep the ordinary
    // remedy.
    if (isDefault && facts.fault == sys::PortFault::Missing) {
        check.found.push_back(portName +
                              " is the driver's default port name, which it writes when name= is "
                              "missing; it names no port on this machine");
        check.Fail("Set name= in [port] of " + settings.path +
                   " to the port the controller is on, one of those listed; movra-doctor "
                   "--scan --write looks for it on each and stores where it answers" +
                   (settings.exists ? "." : ", making the file as the driver would."));
        return;
    }
    check.Fail(why.fix);
}

// Another process with the port open can read the controller's answers
// before the driver does.
void WarnAboutOtherHolders(const std::string& opened, Finding& check) {
    const std::vector<sys::Holder> holders = sys::PortHolders(opened);
    if (holders.empty()) {
        return;
    }
    // This is a warning and not a failure, because the open has already succeeded and the later
    // steps can go on.
    check.found.push_back("process " + HolderList(holders) + " also " +
                          (holders.size() > 1 ? "have " : "has ") + opened +
                          " open: it can take the controller's answers before the driver sees "
                          "them");
    check.Warn("Close " + holders.front().name + " (or end process " + holders.front().pid +
               ") before using the stage.");
}

}  // namespace

Finding CheckPort(Context& context) {
    Finding check;
    const SettingsFacts& settings = *context.settings;
    const std::string portName = Text(settings.values.portName);
    char devicePath[kDevicePathBytes];
    BuildDevicePath(devicePath, settings.values.portName);
    const std::string opened = devicePath + 4;  // without the "\\.\" prefix
    // Done before the open, so that the ports are listed even when the check ends early with
    // advice to choose one of them.
    ListPorts(context, opened, check);

    platform::Handle port = platform::NoHandle();
    // Anything but Ready ends the check with context.port unset. The handle is closed before
    // RefuseOpen examines the port, so that this process is not holding it during the examination.
    if (OpenSerialPort(&port, devicePath) != PortOutcome::Ready) {
        platform::CloseHandle(port);
        RefuseOpen(context, portName, opened, check);
        return check;
    }
    // context.port takes over the handle, while the plain copy is still used below; resetting the
    // owner before the end of this method would leave that copy closed.
    context.port = PortOwner(port);
    SetAnswerTime(port, kAnswerMs);
    check.summary = portName + " opens (" + sys::DeviceShownFor(opened) + ")";
    WarnAboutOtherHolders(opened, check);
    const std::int32_t rate = settings.values.baudRate;
    // The conditions run in order, so SetBaud is tried only for an accepted rate other than the
    // opening one. A rate outside the accepted list is reported by CheckBaudRate with the settings
    // values.
    if (rate != kOpeningBaudRate && IsAcceptedBaudRate(rate) && !SetBaud(port, rate)) {
        ShowFormatted(kBaudFailedFormat, {settings.values.portName, rate}, nullptr);
        check.notices = TakeShown();
        check.Fail("Use a port that supports " + std::to_string(rate) +
                   " baud, or set the controller and baudrate= to another rate.");
    }
    return check;
}

}  // namespace movra::doctor
