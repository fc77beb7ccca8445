/*
 * Simulates a two-axis motion controller that answers text commands, working out all movement from
 * the clock instead of running anything in the background. An axis stores where its move began,
 * when, and its target, and Position computes the present place from these. Answer drops lines
 * meant for others, brings the state up to date with Advance, then parses, executes and formats
 * the reply. The control commands change the same state through the setters, so a time passed in
 * should not run behind earlier ones.
 */
#include "controller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text.h"

namespace movra::sim {

namespace {

// Axis and device fields longer than this are not numbers the controller knows.
constexpr std::size_t kMaxNumberDigits = 9;

// Counts the digits from `pos` on, giving 0 when there are none or `pos` is at the end of the
// text.
std::size_t DigitsAt(std::string_view text, std::size_t pos) {
    std::size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    return end - pos;
}

// Expects digits only, and at most kMaxNumberDigits of them: 999999999 still fits a 32-bit int,
// while a tenth digit could overflow. Callers check the length first.
int ToInt(std::string_view digits) {
    int value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

Controller::Controller() {
    axes_[0].number = 1;
    axes_[1].number = 2;
}

Axis* Controller::FindAxis(int number) {
    for (auto& axis : axes_) {
        if (axis.number == number) {
            return &axis;
        }
    }
    return nullptr;
}

// Only the numbers change. Position, limits and parked state stay with their place in the array,
// and pointers to the axes remain valid.
void Controller::SetAxisNumbers(int first, int second) {
    axes_[0].number = first;
    axes_[1].number = second;
}

// At 20000 units per second, a move from 0 to 10000 is at 5000 after 0.25 s and at its target from
// 0.5 s on. An axis whose origin equals its target is at rest, and its start time no longer
// matters.
long long Controller::Position(const Axis& axis, Clock::time_point now) const {
    if (axis.origin == axis.target) {
        return axis.target;
    }
    const double elapsed = std::chrono::duration<double>(now - axis.since).count();
    // A time before the start of the move counts as no travel, so the axis cannot run backwards
    // past its origin.
    const double travel = std::max(0.0, speed_ * elapsed);
    const long long distance = std::llabs(axis.target - axis.origin);
    // Comparing as doubles before the cast keeps the step below the distance: a long run time can
    // neither overshoot the target nor overflow the integer.
    if (travel >= static_cast<double>(distance)) {
        return axis.target;
    }
    const auto step = static_cast<long long>(travel);
    return axis.target > axis.origin ? axis.origin + step : axis.origin - step;
}

void Controller::Stop(Axis& axis, Clock::time_point now) {
    // The position has to be computed before `since` is renewed; with the new start time the
    // elapsed time would be zero and the axis would jump back to its origin.
    axis.origin = axis.target = Position(axis, now);
    axis.since = now;
}

// Setting origin and target alike ends any move under way. The position is not compared with the
// limits.
void Controller::SetPosition(Axis& axis, long long position, Clock::time_point now) {
    axis.origin = axis.target = position;
    axis.since = now;
}

// A move under way keeps its target, since Move compares with the limits only when the command
// arrives.
void Controller::SetLimits(Axis& axis, long long minimum, long long maximum) {
    axis.minimum = minimum;
    axis.maximum = maximum;
}

// The axis halts where it is at this moment, when unparking as well as when parking.
void Controller::SetParked(Axis& axis, bool parked, Clock::time_point now) {
    Stop(axis, now);
    axis.parked = parked;
}

void Controller::SetSpeed(double unitsPerSecond, Clock::time_point now) {
    // Moves under way keep their reached position and go on at the new speed.
    for (auto& axis : axes_) {
        axis.origin = Position(axis, now);
        axis.since = now;
    }
    // Changed last, because the positions reached so far must still be computed with the old
    // speed.
    speed_ = unitsPerSecond;
}

void Controller::Advance(Clock::time_point now) {
    // Homing ends at the first call at or after its deadline, not by a timer. The axes stand still
    // until then and jump to their lower limits here, and the WR warning goes.
    if (homingUntil_ && now >= *homingUntil_) {
        homingUntil_.reset();
        for (auto& axis : axes_) {
            SetPosition(axis, axis.minimum, now);
        }
        std::erase(warnings_, "WR");
    }
    for (auto& axis : axes_) {
        // Finished moves are folded into the at-rest form, which lets Busy tell a moving axis just
        // by comparing origin with target.
        if (axis.origin != axis.target && Position(axis, now) == axis.target) {
            axis.origin = axis.target;
        }
    }
}

bool Controller::SwitchOn(Clock::time_point now) {
    if (poweredOn_) {
        return false;
    }
    poweredOn_ = true;
    // Copied before the warnings are replaced. With WR and WV pending, the dropped list becomes WV
    // and the pending list WR; WR does not count as dropped because power-on raises it again.
    droppedAtPowerOn_ = warnings_;
    std::erase(droppedAtPowerOn_, "WR");
    homingUntil_.reset();
    for (auto& axis : axes_) {
        // The position is lost and restarts at 0, whatever the limits say. Limits, axis numbers
        // and parked states are not touched here.
        SetPosition(axis, 0, now);
    }
    warnings_ = {"WR"};
    return true;
}

bool Controller::Homing(Clock::time_point now) {
    Advance(now);
    return homingUntil_.has_value();
}

// Advance has to come first: without it, a move that has already arrived would still have origin
// and target apart and count as busy.
bool Controller::Busy(Clock::time_point now) {
    Advance(now);
    return homingUntil_.has_value() || std::any_of(axes_.begin(), axes_.end(), [](const Axis& a) {
               return a.origin != a.target;
           });
}

std::vector<Axis*> Controller::Addressed(int axisNumber) {
    if (axisNumber == 0) {
        return {&axes_[0], &axes_[1]};
    }
    // The number must belong to an axis, or the list would hold a null pointer that callers
    // dereference. ParseAxisAndWords refuses unknown numbers before a command gets this far.
    return {FindAxis(axisNumber)};
}

std::string Controller::WarningList() const {
    char count[8];
    // The count is padded to two digits: no warnings give "00", WR and WV give "02 WR WV".
    std::snprintf(count, sizeof count, "%02zu", warnings_.size());
    std::string list = count;
    for (const auto& flag : warnings_) {
        list += ' ';
        list += flag;
    }
    return list;
}

// Silence and refusal differ: no answer at all when the power is off, the line does not start with
// '/' or it addresses another device, but an RJ answer when the line is for this controller and
// wrong.
std::optional<std::string> Controller::Answer(std::string_view line, Clock::time_point now) {
    if (!poweredOn_) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (line.empty() || line.front() != '/') {
        return std::nullopt;
    }
    const std::size_t deviceDigits = DigitsAt(line, 1);
    if (deviceDigits == 0 || deviceDigits > kMaxNumberDigits) {
        return std::nullopt;  // no device has such a number
    }
    const int addressedDevice = ToInt(line.substr(1, deviceDigits));
    if (addressedDevice != 0 &&
        std::find(devices_.begin(), devices_.end(), addressedDevice) == devices_.end()) {
        return std::nullopt;  // another controller on the chain answers
    }
    // A broadcast is answered once, under the first number of the list, which must therefore not
    // be empty.
    const int answeringDevice = addressedDevice == 0 ? devices_.front() : addressedDevice;
    // Done before the warning is read, so that a homing that is already over has taken its WR
    // away.
    Advance(now);
    const Command command = ParseCommand(line, 1 + deviceDigits);
    // Taken before the command runs, so "warnings clear" still reports what it cleared.
    const std::string warningField = warnings_.empty() ? std::string("--") : warnings_.front();
    const Reply reply =
        command.refusal ? *command.refusal : Execute(command.axisNumber, command.words, now);
    // Evaluated after the command has run, so a move shows BUSY in its own answer. forceBusy
    // covers a move to the place where the axis already stands, which would otherwise read as
    // idle.
    const bool isBusy = reply.forceBusy || Busy(now);
    char head[16];
    std::snprintf(head, sizeof head, "@%02d ", answeringDevice);
    // With WR pending, "/1 1 move abs 5000" is answered by "@01 1 OK BUSY WR 0".
    return std::string(head) + command.axisField + (reply.accepted ? " OK " : " RJ ") +
           (isBusy ? "BUSY " : "IDLE ") + warningField + ' ' + reply.data;
}

Controller::Command Controller::ParseCommand(std::string_view line, std::size_t pos) {
    Command command;
    // An overlong line is refused before its axis is read, so the answer carries the default axis
    // field. A line that ends right after the device number leaves the command without words,
    // which Execute takes as a status request.
    if (line.size() > kMaxLineLength) {
        command.refusal = Reply{false, "BADCOMMAND"};
    } else if (pos < line.size()) {
        if (line[pos] != ' ') {
            command.refusal = Reply{false, "BADCOMMAND"};
        } else {
            ParseAxisAndWords(line, pos, command);
        }
    }
    return command;
}

void Controller::ParseAxisAndWords(std::string_view line, std::size_t pos, Command& command) {
    while (pos < line.size() && line[pos] == ' ') {
        ++pos;
    }
    const std::size_t axisDigits = DigitsAt(line, pos);
    if (axisDigits == 0) {
        // Blanks alone after the device number are a status request of the whole device.
        if (pos < line.size()) {
            command.refusal = Reply{false, "BADCOMMAND"};
        }
        return;
    }
    // Stored before the checks, so that a refusal still names the axis, and stored as typed: "01"
    // comes back as "01".
    command.axisField = std::string(line.substr(pos, axisDigits));
    pos += axisDigits;
    if (axisDigits > kMaxNumberDigits) {
        command.refusal = Reply{false, "BADAXIS"};
        return;
    }
    command.axisNumber = ToInt(command.axisField);
    // The axis is judged before what follows it: with axes 1 and 2, "/1 9x" gives BADAXIS and "/1
    // 1x" gives BADCOMMAND.
    if (command.axisNumber != 0 && FindAxis(command.axisNumber) == nullptr) {
        command.refusal = Reply{false, "BADAXIS"};
    } else if (pos < line.size() && line[pos] != ' ') {
        command.refusal = Reply{false, "BADCOMMAND"};
    } else {
        // The words are views into the line, so the line must outlive the command.
        command.words = SplitWords(line.substr(pos), " ");
    }
}

Controller::Reply Controller::Execute(int axisNumber, const std::vector<std::string_view>& words,
                                      Clock::time_point now) {
    // A bare status request succeeds with data "0"; what it tells is in the busy and warning
    // fields that Answer adds.
    if (words.empty()) {
        return {true, "0"};
    }
    const std::string_view verb = words[0];
    if (verb == "get") {
        return Get(axisNumber, words, now);
    }
    if (verb == "move") {
        return Move(axisNumber, words, now);
    }
    if (verb == "tools") {
        return Tools(axisNumber, words, now);
    }
    if (verb == "warnings") {
        return WarningsCommand(words);
    }
    return {false, "BADCOMMAND"};
}

Controller::Reply Controller::Get(int axisNumber, const std::vector<std::string_view>& words,
                                  Clock::time_point now) {
    if (words.size() < 2) {
        return {false, "BADDATA"};
    }
    const std::string_view setting = words[1];
    // The setting is checked before extra words, so "get foo 1" is BADCOMMAND while "get pos 1" is
    // BADDATA.
    if (setting != "pos" && setting != "limit.min" && setting != "limit.max") {
        return {false, "BADCOMMAND"};
    }
    if (words.size() > 2) {
        return {false, "BADDATA"};
    }
    std::string data;
    for (const Axis* axis : Addressed(axisNumber)) {
        const long long value = setting == "pos"         ? Position(*axis, now)
                                : setting == "limit.min" ? axis->minimum
                                                         : axis->maximum;
        if (!data.empty()) {
            data += ' ';
        }
        data += std::to_string(value);
    }
    return {true, data};
}

Controller::Reply Controller::Tools(int axisNumber, const std::vector<std::string_view>& words,
                                    Clock::time_point now) {
    if (words.size() < 2) {
        return {false, "BADDATA"};
    }
    if (words[1] == "findrange") {
        if (words.size() != 2) {
            return {false, "BADDATA"};
        }
        return FindRange(now);
    }
    if (words[1] == "parking") {
        // Tested before the remaining words, so that with parking commands off even a malformed
        // one is refused as unknown, not as bad data.
        if (!parkingCommands_) {
            return {false, "BADCOMMAND"};
        }
        if (words.size() == 3 && words[2] == "state") {
            return ParkingState(axisNumber);
        }
        if (words.size() != 3 || (words[2] != "park" && words[2] != "unpark")) {
            return {false, "BADDATA"};
        }
        return Park(axisNumber, words[2] == "park", now);
    }
    return {false, "BADCOMMAND"};
}

Controller::Reply Controller::WarningsCommand(const std::vector<std::string_view>& words) {
    if (words.size() == 1) {
        return {true, WarningList()};
    }
    if (words.size() == 2 && words[1] == "clear") {
        // The list is built before the flags are erased, so the answer names what was pending: WR
        // and WV answer "02 WR WV" and leave WR. Clearing keeps WR, which goes when a homing
        // completes.
        std::string list = WarningList();
        std::erase_if(warnings_, [](const std::string& flag) { return flag != "WR"; });
        return {true, list};
    }
    return {false, "BADDATA"};
}

Controller::Reply Controller::Move(int axisNumber, const std::vector<std::string_view>& words,
                                   Clock::time_point now) {
    if (words.size() < 2) {
        return {false, "BADDATA"};
    }
    if (words[1] != "abs") {
        return {false, "BADCOMMAND"};
    }
    if (words.size() != 3) {
        return {false, "BADDATA"};
    }
    const auto target = ParseInteger(words[2]);
    const auto axes = Addressed(axisNumber);
    // All axes are checked before any is started, so a move of axis 0 happens on both or on
    // neither. The order of the checks sets the answer: a bad target outranks a parked axis, and
    // that outranks a running homing.
    for (const Axis* axis : axes) {
        if (!target || *target < axis->minimum || *target > axis->maximum) {
            return {false, "BADDATA"};
        }
    }
    for (const Axis* axis : axes) {
        if (axis->parked) {
            return {false, "PARKED"};
        }
    }
    if (homingUntil_) {
        return {false, "BUSY"};
    }
    for (Axis* axis : axes) {
        // A move may replace one under way. The origin is taken while the old target and start
        // time still stand: an axis at 5000 on its way to 10000, sent to 2000, turns back from
        // 5000.
        axis->origin = Position(*axis, now);
        axis->since = now;
        axis->target = *target;
    }
    return {true, "0", true};
}

Controller::Reply Controller::FindRange(Clock::time_point now) {
    // Homing always drives both axes, so a parked one anywhere blocks it.
    for (const Axis& axis : axes_) {
        if (axis.parked) {
            return {false, "PARKED"};
        }
    }
    // Moves under way end where they are, and the axes hold that position until the homing is
    // over.
    for (Axis& axis : axes_) {
        Stop(axis, now);
    }
    // A findrange during a homing is accepted too and starts the full time again.
    homingUntil_ = now + homeTime_;
    return {true, "0", true};
}

Controller::Reply Controller::Park(int axisNumber, bool parked, Clock::time_point now) {
    for (Axis* axis : Addressed(axisNumber)) {
        SetParked(*axis, parked, now);
    }
    return {true, "0"};
}

Controller::Reply Controller::ParkingState(int axisNumber) {
    std::string states;
    // One digit per axis, 1 for parked: with the first parked and the second not, axis 0 answers
    // "1 0".
    for (const Axis* axis : Addressed(axisNumber)) {
        states += states.empty() ? "" : " ";
        states += axis->parked ? "1" : "0";
    }
    return {true, states};
}

std::string Controller::Summary(Clock::time_point now) {
    // Called first because it advances the state; the positions, warnings and homing fields read
    // afterwards then agree with this one.
    const bool isBusy = Busy(now);
    std::vector<std::string> devices;
    std::vector<std::string> parked;
    for (const int device : devices_) {
        devices.push_back(std::to_string(device));
    }
    for (const Axis& axis : axes_) {
        if (axis.parked) {
            parked.push_back(std::to_string(axis.number));
        }
    }
    const auto pair = [](long long first, long long second, const char* separator) {
        return std::to_string(first) + separator + std::to_string(second);
    };
    std::string text = "device=" + JoinWords(devices, ",");
    text += " axes=" + pair(axes_[0].number, axes_[1].number, ",");
    // The control commands' x and y, since no settings file says which axis is which here.
    text += " x=" + std::to_string(axes_[0].number) + " y=" + std::to_string(axes_[1].number);
    text += " position=" + pair(Position(axes_[0], now), Position(axes_[1], now), ",");
    text += " target=" + pair(axes_[0].target, axes_[1].target, ",");
    text += " limits=" + pair(axes_[0].minimum, axes_[0].maximum, ":") + "," +
            pair(axes_[1].minimum, axes_[1].maximum, ":");
    text += " parked=" + (parked.empty() ? std::string("none") : JoinWords(parked, ","));
    text += " warnings=" + (warnings_.empty() ? std::string("none") : JoinWords(warnings_, ","));
    text += std::string(" state=") + (isBusy ? "BUSY" : "IDLE");
    text += std::string(" homing=") + (homingUntil_ ? "yes" : "no");
    char speed[64];
    // Seventeen significant digits are enough to read back exactly the same double.
    std::snprintf(speed, sizeof speed, "%.17g", speed_);
    text += std::string(" speed=") + speed;
    text += " home-time=" + std::to_string(homeTime_.count());
    return text;
}

}  // namespace movra::sim
