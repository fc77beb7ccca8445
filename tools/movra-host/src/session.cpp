#include "session.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

#include "help.h"
#include "text.h"

namespace movra::host {

namespace {

using Clock = std::chrono::steady_clock;

// Settle takes an axis as stopped when two reads about this far apart agree, so a shorter interval
// would sooner mistake a slow move for a stop.
constexpr std::chrono::milliseconds kSettlePollInterval{100};
// A module reporting more components than this is broken; listing stops there.
constexpr int kMaxListedComponents = 32;
// Room behind a name buffer in which writes past its end show up.
constexpr std::size_t kNameGuardBytes = 64;
constexpr char kNameFiller = '\xa5';

// OpenDriver gives 0 only when it refused the settings file; every other way it fails (the
// settings folder, the port, its baud rate, the homing) gives 1, with a notice that tells which.
constexpr std::string_view kNotOpened =
    ", no driver: the driver did not open (1 means only that the settings file was not "
    "refused); its notice says why";

// Why the driver shows a notice again.
constexpr std::string_view kMoveReadsRange =
    "a move first reads the axis's range as ContinuousGetRange does, notices included, and then "
    "moves";
constexpr std::string_view kEveryCallShows =
    "the driver shows a notice at every call that meets its cause";

// Bit for bit rather than by value, so that a NaN the module wrote equals
// itself and 0 is told from -0.
template <typename T>
bool SameBits(T a, T b) {
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    // bit_cast needs types of equal size, so a T of neither 4 nor 8 bytes does not compile here.
    return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b);
}

// An output variable filled beforehand with a pattern no module writes by chance, so that the
// host can tell whether the call wrote it at all.
template <typename T>
class Output {
  public:
    Output() : value_(Filler()) {}
    T* Address() { return &value_; }
    T Value() const { return value_; }
    // A value of which only some bytes were changed counts as written too, since any bit that
    // differs from the filler is enough.
    bool Written() const { return !SameBits(value_, Filler()); }

  private:
    static T Filler() {
        if constexpr (sizeof(T) == 8) {
            return std::bit_cast<T>(std::uint64_t{0xa5a5a5a5a5a5a5a5});
        } else {
            return std::bit_cast<T>(std::uint32_t{0xa5a5a5a5});
        }
    }
    T value_;
};

// ShownOutput picks between these overloads by the type of its output. Built-in types are looked
// up only where that template is defined, so an overload for another one must stand above it.
std::string Describe(int value) {
    return std::to_string(value);
}
std::string Describe(double value) {
    return FormatNumber(value);
}

struct Shown {
    std::string label;
    std::string value;
    bool written;
};

template <typename T>
Shown ShownOutput(const char* label, const Output<T>& output) {
    // The word "untouched" takes the place of the filler, which would otherwise be printed as if
    // the module had given that number.
    return {label, output.Written() ? Describe(output.Value()) : "untouched", output.Written()};
}

// "Call -> result[, label value]...": outputs are shown after a success, and after a failure
// only when the call wrote some of them anyway.  A success that left an output unwritten fails.
bool Report(const std::string& call, int result, const std::vector<Shown>& outputs) {
    std::string line = call + " -> " + std::to_string(result);
    // For a call without outputs any_of is false and all_of is true, so the result alone decides.
    // For a range call that gives 0 but wrote a minimum of 5, the line ends in "-> 0, minimum 5,
    // maximum untouched" and the call fails.
    const bool anyWritten =
        std::any_of(outputs.begin(), outputs.end(), [](const Shown& s) { return s.written; });
    const bool allWritten =
        std::all_of(outputs.begin(), outputs.end(), [](const Shown& s) { return s.written; });
    if (result == 1 || anyWritten) {
        for (const auto& output : outputs) {
            line += ", " + output.label + " " + output.value;
        }
    }
    Say(line);
    return result == 1 && allWritten;
}

std::string HandleText(DriverHandle handle) {
    if (handle == MOVRA_NO_DRIVER) {
        return "no driver";
    }
    return FormatAddress(reinterpret_cast<std::uintptr_t>(handle));
}

std::string CallText(const char* function, std::initializer_list<std::string> arguments) {
    // The word "handle" stands in the text for the pointer, whose value can differ from run to
    // run. A move of axis 0 to 12.5 reads "ContinuousSetPosition(handle, 0, 12.5)".
    std::string text = std::string(function) + "(handle";
    for (const auto& argument : arguments) {
        text += ", " + argument;
    }
    return text + ")";
}

}  // namespace

std::vector<std::string> BindDriverApi(const ModuleLibrary& module, DriverApi& api) {
    std::vector<std::string> missing;
    // A missing name leaves its slot as it was and the binding goes on, so the caller learns of
    // every lacking entry point at once. The handlers call the slots without a check, so the
    // returned list must be empty before a Session uses them.
    const auto bind = [&](const char* name, auto& slot) {
        const ModuleFunction function = module.Find(name);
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

// AfterCall invokes the function without testing it, so it must not be empty: an empty
// std::function throws when called.
Session::Session(const DriverApi& api, std::function<std::vector<std::string>()> afterCall)
    : api_(api), afterCall_(std::move(afterCall)) {}

bool Session::Run(const Action& action) {
    const bool withoutDriver = handle_ == MOVRA_NO_DRIVER;
    passedHandle_ = false;
    word_ = action.word;
    const bool succeeded = (this->*action.row->handler)(action.arguments);
    ExplainRepeatedNotices();
    if (!succeeded && withoutDriver && passedHandle_) {
        AdviseOpening();
    }
    return succeeded;
}

DriverHandle Session::PassedHandle() {
    passedHandle_ = true;
    return handle_;
}

// Notes each notice text that this run has seen before, so that a notice shown twice is
// explained once.
void Session::AfterCall(std::string_view function) {
    // Calls are numbered from 1 across the whole run, which lets ExplainRepeatedNotices tell one
    // call that showed a text twice from two calls of the same entry point.
    const FirstShown call{std::string(function), ++calls_};
    for (std::string& text : afterCall_()) {
        // try_emplace keeps the first call for a text already known. A text shown in calls 3, 5
        // and 7 gives one repeat, of 3 and 5: at call 7 explained_ already holds it. Both
        // containers have their own copy before the text is moved away.
        const auto [first, isNew] = shownBy_.try_emplace(text, call);
        if (!isNew && explained_.insert(text).second) {
            repeats_.push_back({std::move(text), first->second, call});
        }
    }
}

void Session::ExplainRepeatedNotices() {
    for (const Repeat& repeat : repeats_) {
        const std::string& again = repeat.again.function;
        const std::string where = repeat.first.call == repeat.again.call
                                      ? "both in one " + again + " call"
                                  : repeat.first.function == again
                                      ? "in two " + again + " calls"
                                      : "first in " + repeat.first.function + ", then in " + again;
        // Only a move's own range read shows a notice again because of the move.
        const bool moveReadRange =
            again == "ContinuousSetPosition" && (repeat.first.call == repeat.again.call ||
                                                 repeat.first.function == "ContinuousGetRange");
        const std::string_view why = moveReadRange ? kMoveReadsRange : kEveryCallShows;
        Complain("the driver showed the notice \"" + EscapeNoticeText(repeat.text) + "\" twice (" +
                 where + "): " + std::string(why));
    }
    // Without this the next action would explain the same repeats again.
    repeats_.clear();
}

void Session::AdviseOpening() const {
    // The reason counts only while the handle is "no driver". A successful open leaves the old
    // reason in place, so Run checks the handle before it calls this.
    switch (noDriver_) {
        case NoDriver::NeverOpened:
            Complain("no driver is open: run \"open\" first");
            break;
        case NoDriver::OpenGaveNone:
            Complain(
                "no driver is open: the last \"open\" gave none (its notice tells why); put "
                "that right and run \"open\" again");
            break;
        case NoDriver::Closed:
            Complain("no driver is open: it was closed; run \"open\" again");
            break;
        case NoDriver::SetByHand:
            break;  // asked for
    }
}

bool Session::Open(const ActionArguments&) {
    ranges_.clear();  // another opening may read other settings
    const int result = api_.openDriver(&handle_);
    AfterCall("OpenDriver");
    std::string line = "OpenDriver(&handle) -> " + std::to_string(result);
    if (handle_ != MOVRA_NO_DRIVER) {
        lastOpened_ = handle_;
        Say(line + ", handle " + HandleText(handle_));
    } else {
        noDriver_ = NoDriver::OpenGaveNone;
        Say(line.append(result == 1 ? kNotOpened : ", no driver"));
    }
    return result == 1 && handle_ != MOVRA_NO_DRIVER;
}

bool Session::Close(const ActionArguments&) {
    const int result = api_.closeDriver(PassedHandle());
    AfterCall("CloseDriver");
    // The handle is dropped whatever the result was, so later calls pass "no driver" until an open
    // or SetHandle gives another.
    handle_ = MOVRA_NO_DRIVER;
    noDriver_ = NoDriver::Closed;
    Say("CloseDriver(handle) -> " + std::to_string(result));
    return result == 1;
}

bool Session::Count(const ActionArguments& arguments) {
    Output<int> components;
    const int result =
        api_.getNumberOfComponents(PassedHandle(), arguments.componentClass, components.Address());
    AfterCall("GetNumberOfComponents");
    return Report(CallText("GetNumberOfComponents", {std::to_string(arguments.componentClass)}),
                  result, {ShownOutput("count", components)});
}

bool Session::Name(const ActionArguments& arguments) {
    return ReadName(arguments.componentClass, arguments.index, arguments.nameLength);
}

bool Session::ReadName(int componentClass, int index, int length) {
    // A length of -1 gives a size of 0 and a buffer of guard bytes alone, while the module still
    // receives -1.
    const std::size_t size = static_cast<std::size_t>(std::max(length, 0));
    std::vector<char> buffer(size + kNameGuardBytes, kNameFiller);
    const int result =
        api_.getComponentName(PassedHandle(), componentClass, index, buffer.data(), length);
    AfterCall("GetComponentName");

    // The search runs from the back, so it finds the last byte that no longer holds the filler. If
    // bytes 0 to 9 were changed, writtenEnd is 10, which for a length of 8 means 2 bytes past the
    // end. An untouched buffer gives 0.
    const auto lastChanged =
        std::find_if(buffer.rbegin(), buffer.rend(), [](char byte) { return byte != kNameFiller; });
    const bool written = lastChanged != buffer.rend();
    const std::size_t writtenEnd = static_cast<std::size_t>(buffer.rend() - lastChanged);

    std::string line =
        CallText("GetComponentName",
                 {std::to_string(componentClass), std::to_string(index), std::to_string(length)}) +
        " -> " + std::to_string(result);
    // Only the part the module was told of is searched. "Axis" and its '\0' written for a length
    // of 4 put the terminator in the guard, so the name shows as not terminated and 1 byte past
    // the end is reported.
    const std::string_view contents(buffer.data(), size);
    const auto terminator = contents.find('\0');
    if (written) {
        if (terminator != std::string_view::npos) {
            line += ", name \"" + EscapeBytes(contents.substr(0, terminator)) + "\" (terminated)";
        } else {
            // The whole buffer is shown here, so bytes the module left alone appear as \xa5.
            line += ", name \"" + EscapeBytes(contents) + "\" (not terminated)";
        }
    } else if (result == 1) {
        line += ", name untouched";
    }
    Say(line);

    // A missing terminator alone does not fail the action; an untouched buffer or a write past the
    // end does.
    bool succeeded = result == 1 && written;
    if (written && writtenEnd > size) {
        Say("GetComponentName wrote " + std::to_string(writtenEnd - size) +
            " bytes past the end of its " + std::to_string(size) + "-byte buffer");
        succeeded = false;
    }
    return succeeded;
}

bool Session::Usage(const ActionArguments& arguments) {
    return ReadUsage(arguments.index);
}

bool Session::ReadUsage(int index) {
    Output<int> value;
    const int result = api_.continuousGetUsage(PassedHandle(), index, value.Address());
    AfterCall("ContinuousGetUsage");
    return Report(CallText("ContinuousGetUsage", {std::to_string(index)}), result,
                  {ShownOutput("usage", value)});
}

bool Session::Position(const ActionArguments& arguments) {
    Output<double> value;
    const int result = api_.continuousGetPosition(PassedHandle(), arguments.index, value.Address());
    AfterCall("ContinuousGetPosition");
    return Report(CallText("ContinuousGetPosition", {std::to_string(arguments.index)}), result,
                  {ShownOutput("position", value)});
}

bool Session::Range(const ActionArguments& arguments) {
    Output<double> minimum;
    Output<double> maximum;
    const int result = api_.continuousGetRange(PassedHandle(), arguments.index, minimum.Address(),
                                               maximum.Address());
    AfterCall("ContinuousGetRange");
    const bool read =
        Report(CallText("ContinuousGetRange", {std::to_string(arguments.index)}), result,
               {ShownOutput("minimum", minimum), ShownOutput("maximum", maximum)});
    if (read) {
        ranges_[arguments.index] = {minimum.Value(), maximum.Value()};
    }
    return read;
}

bool Session::Move(const ActionArguments& arguments) {
    const int result =
        api_.continuousSetPosition(PassedHandle(), arguments.index, arguments.target);
    AfterCall("ContinuousSetPosition");
    const bool moved = Report(CallText("ContinuousSetPosition", {std::to_string(arguments.index),
                                                                 FormatNumber(arguments.target)}),
                              result, {});
    if (moved) {
        SayClamp(arguments);
    }
    return moved;
}

// The driver clamps a target to the axis's range; the range this session last read for the
// axis tells where a target beyond it went, without asking the module again.
void Session::SayClamp(const ActionArguments& arguments) const {
    const auto known = ranges_.find(arguments.index);
    if (known == ranges_.end() || std::isnan(arguments.target)) {
        return;
    }
    const auto [minimum, maximum] = known->second;
    if (arguments.target < minimum || arguments.target > maximum) {
        const double bound = arguments.target < minimum ? minimum : maximum;
        Say(word_ + " \u2192 clamped to " + FormatNumber(bound) + " (the range " +
            FormatNumber(minimum) + " to " + FormatNumber(maximum) + " read before)");
    }
}

bool Session::List(const ActionArguments&) {
    Output<int> components;
    const int result =
        api_.getNumberOfComponents(PassedHandle(), MOVRA_CONTINUOUS_CLASS, components.Address());
    AfterCall("GetNumberOfComponents");
    // Report also fails when the count was left unwritten, so the value used below came from the
    // module.
    if (!Report(CallText("GetNumberOfComponents", {std::to_string(MOVRA_CONTINUOUS_CLASS)}), result,
                {ShownOutput("count", components)})) {
        return false;
    }
    // A count of 40 lists 32 components and a count of -3 lists none. Both are told and make the
    // action fail, even if every listed component reads well.
    const int listed = std::clamp(components.Value(), 0, kMaxListedComponents);
    if (listed != components.Value()) {
        Say("list: showing " + std::to_string(listed) + " of " +
            std::to_string(components.Value()) + " components");
    }
    bool succeeded = listed == components.Value();
    for (int index = 0; index < listed; ++index) {
        // The call stands before && so that an earlier failure does not skip it: every listed
        // component is read, and one failure is enough to fail the list.
        succeeded = ReadName(MOVRA_CONTINUOUS_CLASS, index, kDefaultNameLength) && succeeded;
        succeeded = ReadUsage(index) && succeeded;
    }
    return succeeded;
}

// One read of a settle; a failed one is reported with the settle's prefix.
bool Session::ReadPosition(const std::string& prefix, int index, double& value,
                           ProgressLine& line) {
    Output<double> output;
    const int result = api_.continuousGetPosition(PassedHandle(), index, output.Address());
    AfterCall("ContinuousGetPosition");
    if (result != 1 || !output.Written()) {
        line.Drop();
        Report(prefix + CallText("ContinuousGetPosition", {std::to_string(index)}), result,
               {ShownOutput("position", output)});
        return false;
    }
    value = output.Value();
    return true;
}

bool Session::Settle(const ActionArguments& arguments) {
    const std::string prefix = "settle " + std::to_string(arguments.index) + ": ";
    const auto start = Clock::now();
    const auto elapsedMs = [&] {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };
    // One line: rewritten in place at a terminal, only its final state on a pipe or in a file.
    ProgressLine line(StandardOutputIsTerminal());
    double previous = 0;
    if (!ReadPosition(prefix, arguments.index, previous, line)) {
        return false;
    }
    const double first = previous;
    line.Show(prefix + "position " + FormatNumber(previous));
    for (int poll = 1;; ++poll) {
        std::this_thread::sleep_until(start + poll * kSettlePollInterval);
        double current = 0;
        if (!ReadPosition(prefix, arguments.index, current, line)) {
            return false;
        }
        const std::string from =
            ", from " + FormatNumber(first) + " in " + std::to_string(poll + 1) + " reads";
        if (SameBits(current, previous)) {
            line.Finish(prefix + "stopped at " + FormatNumber(current) + " after " + elapsedMs() +
                        " ms" + from);
            return true;
        }
        line.Show(prefix + "position " + FormatNumber(current) + " after " + elapsedMs() + " ms");
        previous = current;
        if (Clock::now() - start >= std::chrono::milliseconds(arguments.milliseconds)) {
            line.Finish(prefix + "still moving after " + elapsedMs() + " ms, at " +
                        FormatNumber(current) + from);
            return false;
        }
    }
}

bool Session::Sleep(const ActionArguments& arguments) {
    Say("sleep " + std::to_string(arguments.milliseconds) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(arguments.milliseconds));
    return true;
}

bool Session::SetHandle(const ActionArguments& arguments) {
    // Set for every choice, so that calls failing on a "no driver" handle chosen on purpose bring
    // no advice.
    noDriver_ = NoDriver::SetByHand;
    switch (arguments.handle) {
        case HandleChoice::NoDriver:
            handle_ = MOVRA_NO_DRIVER;
            break;
        case HandleChoice::LastOpened:
            // This is "no driver" as long as no open has given a handle.
            handle_ = lastOpened_;
            break;
        case HandleChoice::Value:
            handle_ = reinterpret_cast<DriverHandle>(arguments.handleValue);
            break;
    }
    Say("handle set to " + HandleText(handle_));
    return true;
}

bool Session::Help(const ActionArguments&) {
    SayPartial(PromptHelp());
    return true;
}

bool Session::Quit(const ActionArguments&) {
    // Nothing stops here; whoever runs the actions has to ask QuitRequested afterwards.
    quitRequested_ = true;
    return true;
}

}  // namespace movra::host
