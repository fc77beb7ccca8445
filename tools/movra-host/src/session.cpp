#include "session.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

#include "text.h"

namespace movra::host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kSettlePollInterval{100};
// A module reporting more components than this is broken; listing stops there.
constexpr int kMaxListedComponents = 32;
// Room behind a name buffer in which writes past its end show up.
constexpr std::size_t kNameGuardBytes = 64;
constexpr char kNameFiller = '\xa5';

// Bit for bit rather than by value, so that a NaN the module wrote equals
// itself and 0 is told from -0.
template <typename T>
bool sameBits(T a, T b) {
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b);
}

// An output variable filled beforehand with a pattern no module writes by chance, so that the
// host can tell whether the call wrote it at all.
template <typename T>
class Output {
  public:
    Output() : value_(filler()) {}
    T* address() { return &value_; }
    T value() const { return value_; }
    bool written() const { return !sameBits(value_, filler()); }

  private:
    static T filler() {
        if constexpr (sizeof(T) == 8) {
            return std::bit_cast<T>(std::uint64_t{0xa5a5a5a5a5a5a5a5});
        } else {
            return std::bit_cast<T>(std::uint32_t{0xa5a5a5a5});
        }
    }
    T value_;
};

std::string describe(int value) {
    return std::to_string(value);
}
std::string describe(double value) {
    return formatNumber(value);
}

struct Shown {
    std::string label;
    std::string value;
    bool written;
};

template <typename T>
Shown shown(const char* label, const Output<T>& output) {
    return {label, output.written() ? describe(output.value()) : "untouched", output.written()};
}

// "Call -> result[, label value]...": outputs are shown after a success, and after a failure
// only when the call wrote some of them anyway.  A success that left an output unwritten fails.
bool report(const std::string& call, int result, const std::vector<Shown>& outputs) {
    std::string line = call + " -> " + std::to_string(result);
    const bool anyWritten =
        std::any_of(outputs.begin(), outputs.end(), [](const Shown& s) { return s.written; });
    const bool allWritten =
        std::all_of(outputs.begin(), outputs.end(), [](const Shown& s) { return s.written; });
    if (result == 1 || anyWritten) {
        for (const auto& output : outputs) {
            line += ", " + output.label + " " + output.value;
        }
    }
    say(line);
    return result == 1 && allWritten;
}

std::string handleText(DriverHandle handle) {
    if (handle == MOVRA_NO_DRIVER) {
        return "no driver";
    }
    return formatAddress(reinterpret_cast<std::uintptr_t>(handle));
}

std::string callText(const char* function, std::initializer_list<std::string> arguments) {
    std::string text = std::string(function) + "(handle";
    for (const auto& argument : arguments) {
        text += ", " + argument;
    }
    return text + ")";
}

}  // namespace

std::vector<std::string> bindDriverApi(const ModuleLibrary& module, DriverApi& api) {
    std::vector<std::string> missing;
    const auto bind = [&](const char* name, auto& slot) {
        const ModuleFunction function = module.find(name);
        if (function == nullptr) {
            missing.emplace_back(name);
        } else {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(function);
        }
    };
    bind("OpenDriver", api.openDriver);
    bind("CloseDriver", api.closeDriver);
    bind("GetNumberOfComponents", api.getNumberOfComponents);
    bind("GetComponentName", api.getComponentName);
    bind("ContinuousGetUsage", api.continuousGetUsage);
    bind("ContinuousGetPosition", api.continuousGetPosition);
    bind("ContinuousGetRange", api.continuousGetRange);
    bind("ContinuousSetPosition", api.continuousSetPosition);
    return missing;
}

Session::Session(const DriverApi& api, std::function<void()> afterCall)
    : api_(api), afterCall_(std::move(afterCall)) {}

bool Session::run(const Action& action) {
    const bool withoutDriver = handle_ == MOVRA_NO_DRIVER;
    const bool succeeded = dispatch(action);
    const bool passesHandle = action.kind != ActionKind::Open && action.kind != ActionKind::Sleep &&
                              action.kind != ActionKind::SetHandle &&
                              action.kind != ActionKind::Help && action.kind != ActionKind::Quit;
    if (!succeeded && withoutDriver && passesHandle) {
        adviseOpening();
    }
    return succeeded;
}

void Session::adviseOpening() const {
    switch (noDriver_) {
        case NoDriver::NeverOpened:
            complain("no driver is open: run \"open\" first");
            break;
        case NoDriver::OpenGaveNone:
            complain(
                "no driver is open: the last \"open\" gave none (its notice tells why); put "
                "that right and run \"open\" again");
            break;
        case NoDriver::Closed:
            complain("no driver is open: it was closed; run \"open\" again");
            break;
        case NoDriver::SetByHand:
            break;  // asked for
    }
}

bool Session::dispatch(const Action& action) {
    switch (action.kind) {
        case ActionKind::Open:
            return open();
        case ActionKind::Close:
            return close();
        case ActionKind::Count:
            return count(action.componentClass);
        case ActionKind::Name:
            return name(action.componentClass, action.index, action.nameLength);
        case ActionKind::Usage:
            return usage(action.index);
        case ActionKind::Position:
            return position(action.index);
        case ActionKind::Range:
            return range(action.index);
        case ActionKind::Move:
            return move(action.index, action.target);
        case ActionKind::List:
            return list();
        case ActionKind::Settle:
            return settle(action.index, action.milliseconds);
        case ActionKind::Sleep:
            say("sleep " + std::to_string(action.milliseconds) + " ms");
            std::this_thread::sleep_for(std::chrono::milliseconds(action.milliseconds));
            return true;
        case ActionKind::SetHandle:
            return setHandle(action);
        case ActionKind::Help:
        case ActionKind::Quit:
            break;
    }
    return true;
}

bool Session::open() {
    const int result = api_.openDriver(&handle_);
    afterCall_();
    if (handle_ != MOVRA_NO_DRIVER) {
        lastOpened_ = handle_;
        say("OpenDriver(&handle) -> " + std::to_string(result) + ", handle " + handleText(handle_));
    } else {
        noDriver_ = NoDriver::OpenGaveNone;
        say("OpenDriver(&handle) -> " + std::to_string(result) + ", no driver");
    }
    return result == 1 && handle_ != MOVRA_NO_DRIVER;
}

bool Session::close() {
    const int result = api_.closeDriver(handle_);
    afterCall_();
    handle_ = MOVRA_NO_DRIVER;
    noDriver_ = NoDriver::Closed;
    say("CloseDriver(handle) -> " + std::to_string(result));
    return result == 1;
}

bool Session::count(int componentClass) {
    Output<int> components;
    const int result = api_.getNumberOfComponents(handle_, componentClass, components.address());
    afterCall_();
    return report(callText("GetNumberOfComponents", {std::to_string(componentClass)}), result,
                  {shown("count", components)});
}

bool Session::name(int componentClass, int index, int length) {
    const std::size_t size = static_cast<std::size_t>(std::max(length, 0));
    std::vector<char> buffer(size + kNameGuardBytes, kNameFiller);
    const int result = api_.getComponentName(handle_, componentClass, index, buffer.data(), length);
    afterCall_();

    const auto changed = [&](std::size_t at) { return buffer[at] != kNameFiller; };
    std::size_t lastChanged = buffer.size();
    for (std::size_t at = buffer.size(); at-- > 0;) {
        if (changed(at)) {
            lastChanged = at;
            break;
        }
    }
    const bool written = lastChanged != buffer.size();

    std::string line =
        callText("GetComponentName",
                 {std::to_string(componentClass), std::to_string(index), std::to_string(length)}) +
        " -> " + std::to_string(result);
    const std::string_view contents(buffer.data(), size);
    const auto terminator = contents.find('\0');
    if (written) {
        if (terminator != std::string_view::npos) {
            line += ", name \"" + escapeBytes(contents.substr(0, terminator)) + "\" (terminated)";
        } else {
            line += ", name \"" + escapeBytes(contents) + "\" (not terminated)";
        }
    } else if (result == 1) {
        line += ", name untouched";
    }
    say(line);

    bool succeeded = result == 1 && written;
    if (written && lastChanged >= size) {
        say("GetComponentName wrote " + std::to_string(lastChanged - size + 1) +
            " bytes past the end of its " + std::to_string(size) + "-byte buffer");
        succeeded = false;
    }
    return succeeded;
}

bool Session::usage(int index) {
    Output<int> value;
    const int result = api_.continuousGetUsage(handle_, index, value.address());
    afterCall_();
    return report(callText("ContinuousGetUsage", {std::to_string(index)}), result,
                  {shown("usage", value)});
}

bool Session::position(int index) {
    Output<double> value;
    const int result = api_.continuousGetPosition(handle_, index, value.address());
    afterCall_();
    return report(callText("ContinuousGetPosition", {std::to_string(index)}), result,
                  {shown("position", value)});
}

bool Session::range(int index) {
    Output<double> minimum;
    Output<double> maximum;
    const int result =
        api_.continuousGetRange(handle_, index, minimum.address(), maximum.address());
    afterCall_();
    return report(callText("ContinuousGetRange", {std::to_string(index)}), result,
                  {shown("minimum", minimum), shown("maximum", maximum)});
}

bool Session::move(int index, double target) {
    const int result = api_.continuousSetPosition(handle_, index, target);
    afterCall_();
    return report(callText("ContinuousSetPosition", {std::to_string(index), formatNumber(target)}),
                  result, {});
}

bool Session::list() {
    Output<int> components;
    const int result =
        api_.getNumberOfComponents(handle_, MOVRA_CONTINUOUS_CLASS, components.address());
    afterCall_();
    if (!report(callText("GetNumberOfComponents", {std::to_string(MOVRA_CONTINUOUS_CLASS)}), result,
                {shown("count", components)})) {
        return false;
    }
    const int listed = std::clamp(components.value(), 0, kMaxListedComponents);
    if (listed != components.value()) {
        say("list: showing " + std::to_string(listed) + " of " +
            std::to_string(components.value()) + " components");
    }
    bool succeeded = listed == components.value();
    for (int index = 0; index < listed; ++index) {
        succeeded = name(MOVRA_CONTINUOUS_CLASS, index, 64) && succeeded;
        succeeded = usage(index) && succeeded;
    }
    return succeeded;
}

bool Session::settle(int index, int timeoutMs) {
    const std::string prefix = "settle " + std::to_string(index) + ": ";
    const auto read = [&](double& value) {
        Output<double> output;
        const int result = api_.continuousGetPosition(handle_, index, output.address());
        afterCall_();
        if (result != 1 || !output.written()) {
            report(prefix + callText("ContinuousGetPosition", {std::to_string(index)}), result,
                   {shown("position", output)});
            return false;
        }
        value = output.value();
        return true;
    };
    const auto start = Clock::now();
    const auto elapsedMs = [&] {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };

    double previous = 0;
    if (!read(previous)) {
        return false;
    }
    say(prefix + "position " + formatNumber(previous));
    for (int poll = 1;; ++poll) {
        std::this_thread::sleep_until(start + poll * kSettlePollInterval);
        double current = 0;
        if (!read(current)) {
            return false;
        }
        if (sameBits(current, previous)) {
            say(prefix + "stopped at " + formatNumber(current) + " after " + elapsedMs() + " ms");
            return true;
        }
        say(prefix + "position " + formatNumber(current) + " after " + elapsedMs() + " ms");
        previous = current;
        if (Clock::now() - start >= std::chrono::milliseconds(timeoutMs)) {
            say(prefix + "still moving after " + elapsedMs() + " ms");
            return false;
        }
    }
}

bool Session::setHandle(const Action& action) {
    noDriver_ = NoDriver::SetByHand;
    switch (action.handle) {
        case HandleChoice::NoDriver:
            handle_ = MOVRA_NO_DRIVER;
            break;
        case HandleChoice::LastOpened:
            handle_ = lastOpened_;
            break;
        case HandleChoice::Value:
            handle_ = reinterpret_cast<DriverHandle>(action.handleValue);
            break;
    }
    say("handle set to " + handleText(handle_));
    return true;
}

}  // namespace movra::host
