// Who answers where: the configured device number at the configured rate and
// the other four on the configured port, and with --scan every device number
// on every port.
#include <algorithm>

#include "checks/checks.h"
#include "link/exchange.h"
#include "link/serial_port.h"
#include "notices/notices.h"
#include "probe.h"

namespace movra::doctor {

namespace {

std::string AnswerText(const Answer& answer) {
    return "controller " + std::to_string(answer.device) + " answers on " + answer.port + " at " +
           std::to_string(answer.baudRate) + " baud";
}

std::string PortName(const Context& context) {
    return Text(context.settings->values.portName);
}

bool DeviceValid(const Context& context) {
    const SettingKey& key = KeyOf(SettingId::DeviceNumber);
    const std::int32_t device = context.settings->values.deviceNumber;
    return context.settings->detail.Of(SettingId::DeviceNumber).reached && device >= key.minimum &&
           device <= key.maximum;
}

std::string Says(const Context& context) {
    const SettingsFacts& facts = *context.settings;
    const auto known = [&](SettingId id, std::int32_t value) {
        return facts.detail.Of(id).reached ? std::to_string(value) : std::string("(unread)");
    };
    const bool deviceRead = facts.detail.Of(SettingId::DeviceNumber).reached;
    return "the settings say device " + known(SettingId::DeviceNumber, facts.values.deviceNumber) +
           (deviceRead && !DeviceValid(context) ? " (refused)" : "") + " at " +
           known(SettingId::BaudRate, facts.values.baudRate) + " baud";
}

// The driver's own first exchange with an axis, as the driver makes it: where
// the status poll gets no answer, this decides whether the controller answers
// as configured.
bool AnswersTheDriver(const Context& context, int device, Finding& check) {
    const std::int32_t axis = context.settings->values.axisX;
    if (axis < KeyOf(SettingId::AxisX).minimum || axis > KeyOf(SettingId::AxisX).maximum) {
        return false;
    }
    const platform::Handle port = context.port.Get();
    Settle(port);  // the poll's answer may still be on its way
    StageReply reply{};
    if (QueryCommand(port, &reply, "get limit.min", device, axis) != QueryOutcome::Answered) {
        return false;
    }
    check.found.push_back("the status poll (an empty command) got no answer naming controller " +
                          std::to_string(device) + ", but get limit.min on axis " +
                          std::to_string(axis) +
                          " did; the driver sends that poll only while it homes (see the "
                          "homing check)");
    check.Warn(
        "Nothing to change in the settings; if answers go missing again, check the cable "
        "and the adapter.");
    return true;
}

// The configured device at the configured rate, with the driver's answer
// time.
std::optional<Answer> AskAsConfigured(Context& context, int device, Finding& check) {
    const platform::Handle port = context.port.Get();
    const std::int32_t rate = context.settings->values.baudRate;
    if (!context.port.IsOpen() || !DeviceValid(context) || !SetBaud(port, rate)) {
        return std::nullopt;
    }
    SetAnswerTime(port, kDriverAnswerMs);
    bool pollRead = false;
    const bool answers = Answers(port, device, &pollRead);
    context.statusPollRead = pollRead;
    if (answers || AnswersTheDriver(context, device, check)) {
        return Answer{PortName(context), rate, device};
    }
    return std::nullopt;
}

// The device at the other rates, with the search's short answer time.
std::optional<Answer> AskAtOtherRates(const Context& context, int device) {
    if (!context.port.IsOpen()) {
        return std::nullopt;
    }
    const platform::Handle port = context.port.Get();
    std::optional<Answer> found;
    SetAnswerTime(port, kAnswerMs);
    for (const int rate : RatesToTry(context.settings->values.baudRate)) {
        if (rate != context.settings->values.baudRate && SetBaud(port, rate) &&
            Answers(port, device)) {
            found = Answer{PortName(context), rate, device};
            break;
        }
    }
    SetAnswerTime(port, kDriverAnswerMs);
    return found;
}

// The name a listed port is scanned, and then proposed, under: its own, or
// where the driver would cut that short, the kernel's short name of the same
// device; empty when it has none.
std::string ScanName(const std::string& listed, Finding& check) {
    if (PortNameFits(listed)) {
        return listed;
    }
    std::string device = sys::DescribeAdapter(listed).device;
    const std::string length = std::to_string(PortNameLength(listed));
    if (device == listed || !PortNameFits(device)) {
        check.found.push_back(listed + " was not scanned: its name is " + length +
                              " characters, and the driver uses only the first " +
                              std::to_string(kPortNameUnits - 1));
        return {};
    }
    check.found.push_back(listed + " is scanned as " + device + ": its name is " + length +
                          " characters, and the driver uses only the first " +
                          std::to_string(kPortNameUnits - 1));
    return device;
}

// Where the stable name of the port a controller answered on is too long,
// the udev rule that gives its adapter a short one.
void AdviseShortLink(const Context& context, const std::string& port, Finding& check) {
    for (const sys::Port& listed : context.ports) {
        if (!PortNameFits(listed.name) && sys::DeviceShownFor(listed.name) == port) {
            const std::vector<std::string> advice =
                ShortLinkAdvice(sys::DescribeAdapter(listed.name));
            check.found.insert(check.found.end(), advice.begin(), advice.end());
            return;
        }
    }
}

// Why a port is someone's terminal, which probe lines must not reach: they
// would show on a screen, and keys typed there would read as answers.
std::string NotForScanning(const std::string& port) {
    const sys::TerminalUse use = sys::UseAsTerminal(port);
    if (use.kernelConsole) {
        return "it is the kernel's console";
    }
    if (use.terminalOf) {
        return "it is a terminal (process " + use.terminalOf->pid + ", " + use.terminalOf->name +
               ", has it as its terminal)";
    }
    return {};
}

// --scan: the configured port and every other listed one that opens.
void Scan(Context& context, int device, Finding& check) {
    context.scanned = true;
    std::vector<PortOwner> opened;
    std::vector<ScanTarget> targets;
    if (context.port.IsOpen()) {
        targets.push_back({PortName(context), context.port.Get()});
    }
    for (const sys::Port& listed : context.ports) {
        if (sys::DeviceShownFor(listed.name) == sys::DeviceShownFor(PortName(context))) {
            continue;
        }
        if (const std::string why = NotForScanning(listed.name); !why.empty()) {
            check.found.push_back(listed.name + " was not scanned: " + why);
            continue;
        }
        const std::string name = ScanName(listed.name, check);
        if (name.empty()) {
            continue;
        }
        // Another program's port (a shell's terminal, a modem manager's probe) is
        // left alone: the probe lines would reach that program's far end and the
        // answers could go to it.
        const std::vector<sys::Holder> holders = sys::PortHolders(listed.name);
        if (!holders.empty()) {
            check.found.push_back(listed.name + " was not scanned: process " + HolderList(holders) +
                                  (holders.size() > 1 ? " have" : " has") + " it open");
            continue;
        }
        PortOwner other = OpenLikeDriver(name, kScanAnswerMs);
        if (!other.IsOpen()) {
            check.found.push_back(listed.name + " was not scanned: it does not open (" +
                                  WhyPortDoesNotOpen(sys::ExaminePort(name)) + ")");
            continue;
        }
        targets.push_back({name, other.Get()});
        opened.push_back(std::move(other));
    }
    for (const PortScan& scan : ScanPorts(targets, device, context.options)) {
        for (const Answer& answer : scan.answers) {
            const bool known =
                std::any_of(context.answers.begin(), context.answers.end(), [&](const Answer& a) {
                    return a.port == answer.port && a.baudRate == answer.baudRate &&
                           a.device == answer.device;
                });
            if (!known) {
                context.answers.push_back(answer);
            }
        }
        context.scans.push_back({scan.port, scan.seconds});
    }
}

// Where the controller answered: on the configured port at the configured
// rate and device if it did, else on the configured port, else the first.
const Answer* Chosen(const Context& context) {
    const Answer* chosen = nullptr;
    for (const Answer& answer : context.answers) {
        const bool here = answer.port == PortName(context);
        if (here && answer.device == context.settings->values.deviceNumber &&
            answer.baudRate == context.settings->values.baudRate) {
            return &answer;
        }
        if (chosen == nullptr || (here && chosen->port != PortName(context))) {
            chosen = &answer;
        }
    }
    return chosen;
}

void Elsewhere(Context& context, const Answer& answer, Finding& check) {
    const std::string portName = PortName(context);
    check.summary = AnswerText(answer) + "; " + Says(context) +
                    (answer.port != portName ? " on " + portName : "");
    std::string change;
    if (answer.port != portName) {
        change += KeyName(SettingId::PortName) + "=" + answer.port + " ";
    }
    if (answer.baudRate != context.settings->values.baudRate) {
        change += KeyName(SettingId::BaudRate) + "=" + std::to_string(answer.baudRate) + " ";
    }
    if (answer.device != context.settings->values.deviceNumber) {
        change += KeyName(SettingId::DeviceNumber) + "=" + std::to_string(answer.device) + " ";
    }
    change.pop_back();
    if (answer.port != portName) {
        AdviseShortLink(context, answer.port, check);
    }
    check.Fail("Set " + change + " in " + context.settings->path + " (movra-doctor --write" +
               (context.scanned ? " --scan" : "") + " does it).");
    // The later checks talk to the controller where it answered.
    if (answer.port == portName) {
        SetBaud(context.port.Get(), answer.baudRate);
        SetAnswerTime(context.port.Get(), kDriverAnswerMs);
        context.talking = true;
    }
}

void NoAnswer(const Context& context, int device, Finding& check) {
    check.summary = !context.port.IsOpen()
                        ? "no controller answers on any listed port"
                        : "no answer from controller " + std::to_string(device) + " on " +
                              PortName(context) + " at any of the " +
                              CountWord(std::size(kAcceptedBaudRates)) + " baud rates";
    if (context.scanned) {
        const SettingKey& key = KeyOf(SettingId::DeviceNumber);
        check.Fail(
            "Switch the controller on and check its cable and the port; no device number from " +
            std::to_string(key.minimum) + " to " + std::to_string(key.maximum) +
            " answered at any baud rate.");
    } else {
        check.Fail(
            "Switch the controller on and check its cable; if it is on, run movra-doctor --scan "
            "to look for it under another device number or port.");
    }
}

// The driver talks only to the configured device at the configured rate; where
// that stays silent, its first exchange fails: at open when it homes or asks
// for the warnings, else at every range read and move.
void ShowSilenceNotices(const Context& context, Finding& check) {
    const SettingsFacts& facts = *context.settings;
    if (!facts.loaded || !IsAcceptedBaudRate(facts.values.baudRate)) {
        return;  // the driver stops before it talks to the controller
    }
    if (facts.values.homingMode != HomeNever) {
        ShowNotice(kCommunicationError, kHomingErrorCaption);
        AddShown(check, {});
        return;
    }
    for (const char* axis : {"X", "Y"}) {
        ShowNotice(kCommunicationError, kGetRangeCaption);
        AddShown(check, std::string("at every range read and move of ") + axis);
        ShowNotice(kCommunicationError, kSetPositionCaption);
        AddShown(check, std::string("at every move of ") + axis);
    }
}

}  // namespace

Finding CheckController(Context& context) {
    Finding check;
    const int device = DeviceValid(context) ? context.settings->values.deviceNumber
                                            : KeyOf(SettingId::DeviceNumber).defaultValue;
    if (const std::optional<Answer> configured = AskAsConfigured(context, device, check)) {
        context.answers.push_back(*configured);
    }
    if (context.options.scan) {
        Scan(context, device, check);  // asks the configured device on this port first
    } else if (context.answers.empty()) {
        if (const std::optional<Answer> other = AskAtOtherRates(context, device)) {
            context.answers.push_back(*other);
        }
    }
    const Answer* chosen = Chosen(context);
    for (const Answer& answer : context.answers) {
        if (&answer != chosen) {
            check.found.push_back(AnswerText(answer));  // the chosen one is the summary
        }
    }
    if (chosen == nullptr) {
        NoAnswer(context, device, check);
        ShowSilenceNotices(context, check);
        return check;
    }
    context.found = *chosen;
    const SettingsFacts& facts = *context.settings;
    if (chosen->port == PortName(context) && chosen->device == facts.values.deviceNumber &&
        chosen->baudRate == facts.values.baudRate) {
        check.summary = AnswerText(*chosen);
        SetBaud(context.port.Get(), chosen->baudRate);  // a scan may have left another rate
        SetAnswerTime(context.port.Get(), kDriverAnswerMs);
        context.talking = true;
        context.asConfigured = true;
        return check;
    }
    Elsewhere(context, *chosen, check);
    ShowSilenceNotices(context, check);
    return check;
}

}  // namespace movra::doctor
