#include "controller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text.h"

namespace movra::sim {

namespace {

// Axis and device fields longer than this are not numbers the controller knows.
constexpr std::size_t kMaxNumberDigits = 9;

std::size_t digitsAt(std::string_view text, std::size_t pos) {
    std::size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    return end - pos;
}

int toInt(std::string_view digits) {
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

Axis* Controller::findAxis(int number) {
    for (auto& axis : axes_) {
        if (axis.number == number) {
            return &axis;
        }
    }
    return nullptr;
}

void Controller::setAxisNumbers(int first, int second) {
    axes_[0].number = first;
    axes_[1].number = second;
}

long long Controller::position(const Axis& axis, Clock::time_point now) const {
    if (axis.origin == axis.target) {
        return axis.target;
    }
    const double elapsed = std::chrono::duration<double>(now - axis.since).count();
    const double travel = std::max(0.0, speed_ * elapsed);
    const long long distance = std::llabs(axis.target - axis.origin);
    if (travel >= static_cast<double>(distance)) {
        return axis.target;
    }
    const auto step = static_cast<long long>(travel);
    return axis.target > axis.origin ? axis.origin + step : axis.origin - step;
}

void Controller::stop(Axis& axis, Clock::time_point now) {
    axis.origin = axis.target = position(axis, now);
    axis.since = now;
}

void Controller::setPosition(Axis& axis, long long position, Clock::time_point now) {
    axis.origin = axis.target = position;
    axis.since = now;
}

void Controller::setLimits(Axis& axis, long long minimum, long long maximum) {
    axis.minimum = minimum;
    axis.maximum = maximum;
}

void Controller::setParked(Axis& axis, bool parked, Clock::time_point now) {
    stop(axis, now);
    axis.parked = parked;
}

void Controller::setSpeed(double unitsPerSecond, Clock::time_point now) {
    // Moves under way keep their reached position and go on at the new speed.
    for (auto& axis : axes_) {
        axis.origin = position(axis, now);
        axis.since = now;
    }
    speed_ = unitsPerSecond;
}

void Controller::advance(Clock::time_point now) {
    if (homingUntil_ && now >= *homingUntil_) {
        homingUntil_.reset();
        for (auto& axis : axes_) {
            setPosition(axis, axis.minimum, now);
        }
        std::erase(warnings_, "WR");
    }
    for (auto& axis : axes_) {
        if (axis.origin != axis.target && position(axis, now) == axis.target) {
            axis.origin = axis.target;
        }
    }
}

void Controller::powerCycle(Clock::time_point now) {
    homingUntil_.reset();
    for (auto& axis : axes_) {
        setPosition(axis, 0, now);
    }
    warnings_ = {"WR"};
}

bool Controller::homing(Clock::time_point now) {
    advance(now);
    return homingUntil_.has_value();
}

bool Controller::busy(Clock::time_point now) {
    advance(now);
    return homingUntil_.has_value() || std::any_of(axes_.begin(), axes_.end(), [](const Axis& a) {
               return a.origin != a.target;
           });
}

std::vector<Axis*> Controller::addressed(int axisNumber) {
    if (axisNumber == 0) {
        return {&axes_[0], &axes_[1]};
    }
    return {findAxis(axisNumber)};
}

std::string Controller::warningList() const {
    char count[8];
    std::snprintf(count, sizeof count, "%02zu", warnings_.size());
    std::string list = count;
    for (const auto& flag : warnings_) {
        list += ' ';
        list += flag;
    }
    return list;
}

std::optional<std::string> Controller::answer(std::string_view line, Clock::time_point now) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (line.empty() || line.front() != '/') {
        return std::nullopt;
    }
    const std::size_t deviceDigits = digitsAt(line, 1);
    if (deviceDigits == 0) {
        return std::nullopt;
    }
    if (deviceDigits > kMaxNumberDigits) {
        return std::nullopt;  // no device has such a number
    }
    const int addressedDevice = toInt(line.substr(1, deviceDigits));
    if (addressedDevice != 0 &&
        std::find(devices_.begin(), devices_.end(), addressedDevice) == devices_.end()) {
        return std::nullopt;  // another controller on the chain answers
    }
    const int answeringDevice = addressedDevice == 0 ? devices_.front() : addressedDevice;
    advance(now);

    // The axis field of the reply; for lines too garbled to name an axis, the device's.
    std::string axisField = "0";
    std::optional<Reply> reply;
    std::size_t pos = 1 + deviceDigits;
    int axisNumber = 0;
    std::vector<std::string_view> words;
    if (line.size() > kMaxLineLength) {
        reply = Reply{false, "BADCOMMAND"};
    } else if (pos < line.size()) {
        if (line[pos] != ' ') {
            reply = Reply{false, "BADCOMMAND"};
        } else {
            while (pos < line.size() && line[pos] == ' ') {
                ++pos;
            }
            const std::size_t axisDigits = digitsAt(line, pos);
            if (axisDigits == 0 && pos < line.size()) {
                reply = Reply{false, "BADCOMMAND"};
            } else if (axisDigits > 0) {
                axisField = std::string(line.substr(pos, axisDigits));
                pos += axisDigits;
                if (axisDigits > kMaxNumberDigits) {
                    reply = Reply{false, "BADAXIS"};
                } else {
                    axisNumber = toInt(axisField);
                    if (axisNumber != 0 && findAxis(axisNumber) == nullptr) {
                        reply = Reply{false, "BADAXIS"};
                    } else if (pos < line.size() && line[pos] != ' ') {
                        reply = Reply{false, "BADCOMMAND"};
                    } else {
                        words = splitWords(line.substr(pos), " ");
                    }
                }
            }
        }
    }
    // Taken before the command runs, so "warnings clear" still reports what it cleared.
    const std::string warningField = warnings_.empty() ? std::string("--") : warnings_.front();
    if (!reply) {
        reply = execute(axisNumber, words, now);
    }
    const bool isBusy = reply->forceBusy || busy(now);
    char head[16];
    std::snprintf(head, sizeof head, "@%02d ", answeringDevice);
    return std::string(head) + axisField + (reply->accepted ? " OK " : " RJ ") +
           (isBusy ? "BUSY " : "IDLE ") + warningField + ' ' + reply->data;
}

Controller::Reply Controller::execute(int axisNumber, const std::vector<std::string_view>& words,
                                      Clock::time_point now) {
    if (words.empty()) {
        return {true, "0"};
    }
    const std::string_view verb = words[0];
    if (verb == "get") {
        if (words.size() < 2) {
            return {false, "BADDATA"};
        }
        const std::string_view setting = words[1];
        if (setting != "pos" && setting != "limit.min" && setting != "limit.max") {
            return {false, "BADCOMMAND"};
        }
        if (words.size() > 2) {
            return {false, "BADDATA"};
        }
        std::string data;
        for (const Axis* axis : addressed(axisNumber)) {
            const long long value = setting == "pos"         ? position(*axis, now)
                                    : setting == "limit.min" ? axis->minimum
                                                             : axis->maximum;
            if (!data.empty()) {
                data += ' ';
            }
            data += std::to_string(value);
        }
        return {true, data};
    }
    if (verb == "move") {
        return move(axisNumber, words, now);
    }
    if (verb == "tools") {
        if (words.size() < 2) {
            return {false, "BADDATA"};
        }
        if (words[1] == "findrange") {
            if (words.size() != 2) {
                return {false, "BADDATA"};
            }
            return findRange(axisNumber, now);
        }
        if (words[1] == "parking") {
            if (words.size() == 3 && words[2] == "state") {
                return parkingState(axisNumber);
            }
            if (words.size() != 3 || (words[2] != "park" && words[2] != "unpark")) {
                return {false, "BADDATA"};
            }
            return park(axisNumber, words[2] == "park", now);
        }
        return {false, "BADCOMMAND"};
    }
    if (verb == "warnings") {
        if (words.size() == 1) {
            return {true, warningList()};
        }
        if (words.size() == 2 && words[1] == "clear") {
            std::string list = warningList();
            std::erase_if(warnings_, [](const std::string& flag) { return flag != "WR"; });
            return {true, list};
        }
        return {false, "BADDATA"};
    }
    return {false, "BADCOMMAND"};
}

Controller::Reply Controller::move(int axisNumber, const std::vector<std::string_view>& words,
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
    const auto target = parseInteger(words[2]);
    const auto axes = addressed(axisNumber);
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
        axis->origin = position(*axis, now);
        axis->since = now;
        axis->target = *target;
    }
    return {true, "0", true};
}

Controller::Reply Controller::findRange(int /*axisNumber*/, Clock::time_point now) {
    // Homing always drives both axes, so a parked one anywhere blocks it.
    for (const Axis& axis : axes_) {
        if (axis.parked) {
            return {false, "PARKED"};
        }
    }
    for (Axis& axis : axes_) {
        stop(axis, now);
    }
    homingUntil_ = now + homeTime_;
    return {true, "0", true};
}

Controller::Reply Controller::park(int axisNumber, bool parked, Clock::time_point now) {
    for (Axis* axis : addressed(axisNumber)) {
        setParked(*axis, parked, now);
    }
    return {true, "0"};
}

Controller::Reply Controller::parkingState(int axisNumber) {
    std::string states;
    for (const Axis* axis : addressed(axisNumber)) {
        states += states.empty() ? "" : " ";
        states += axis->parked ? "1" : "0";
    }
    return {true, states};
}

std::string Controller::summary(Clock::time_point now) {
    const bool isBusy = busy(now);
    std::string parked;
    std::string text = "device=";
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        text += (i > 0 ? "," : "") + std::to_string(devices_[i]);
    }
    text += " axes=" + std::to_string(axes_[0].number) + "," + std::to_string(axes_[1].number);
    text += " position=" + std::to_string(position(axes_[0], now)) + "," +
            std::to_string(position(axes_[1], now));
    text += " target=" + std::to_string(axes_[0].target) + "," + std::to_string(axes_[1].target);
    text += " limits=" + std::to_string(axes_[0].minimum) + ":" + std::to_string(axes_[0].maximum) +
            "," + std::to_string(axes_[1].minimum) + ":" + std::to_string(axes_[1].maximum);
    for (const Axis& axis : axes_) {
        if (axis.parked) {
            if (!parked.empty()) {
                parked += ',';
            }
            parked += std::to_string(axis.number);
        }
    }
    text += " parked=" + (parked.empty() ? std::string("none") : parked);
    text += " warnings=" + (warnings_.empty() ? std::string("none") : joinWords(warnings_, ","));
    text += std::string(" state=") + (isBusy ? "BUSY" : "IDLE");
    text += std::string(" homing=") + (homingUntil_ ? "yes" : "no");
    char speed[64];
    std::snprintf(speed, sizeof speed, "%.17g", speed_);
    text += std::string(" speed=") + speed;
    text += " home-time=" + std::to_string(homeTime_.count());
    return text;
}

}  // namespace movra::sim
