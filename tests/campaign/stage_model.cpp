#include "stage_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace movra::campaign {

namespace {

constexpr std::size_t kLineBytes = 64;  // the driver's receive buffer
constexpr std::size_t kFieldChars = 7;  // a field holds at most this many characters
constexpr std::size_t kDataChars = 128;

std::string CommandLine(const std::string& command, int axis) {
    return "/" + std::to_string(kDevice) + " " + std::to_string(axis) + " " + command + "\n";
}

bool Holds(const std::string& text, const char* flag) {
    return text.find(flag) != std::string::npos;
}

// A number read from a data text as atoi reads it.
double LeadingNumber(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    long long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
    }
    return static_cast<double>(negative ? -value : value);
}

// Reads one field at `at`: up to a blank, the end of the line or 7
// characters, and moves past one separator.  False when the line ends inside
// the field, so that nothing follows it.
bool NextField(const std::string& line, std::size_t& at, std::string& field) {
    std::size_t n = 0;
    while (n < kFieldChars && at + n < line.size() && line[at + n] != ' ') {
        ++n;
    }
    field = line.substr(at, n);
    if (at + n >= line.size()) {
        at = line.size();
        return false;
    }
    at += n + 1;
    return true;
}

}  // namespace

const char* FaultName(FaultKind kind) {
    switch (kind) {
        case FaultKind::None:
            return "Clean";
        case FaultKind::Silent:
            return "Silent";
        case FaultKind::Late:
            return "Late";
        case FaultKind::Slow:
            return "SlowBytes";
        case FaultKind::Garbage:
            return "Garbage";
        case FaultKind::BadKind:
            return "BadFirstCharacter";
        case FaultKind::Overlong:
            return "Overlong";
        case FaultKind::BareLf:
            return "BareLineFeed";
        case FaultKind::LfAlone:
            return "LineFeedAlone";
        case FaultKind::Refusal:
            return "Refusal";
        case FaultKind::Hangup:
            return "Hangup";
    }
    return "?";
}

std::string GarbageBytes() {
    return "#$%garbage\r\n";
}

std::string BadKindBytes(int axis) {
    return "$01 " + std::to_string(axis) + " OK IDLE -- 0\r\n";
}

std::string RefusalBytes(int axis) {
    return "@01 " + std::to_string(axis) + " RJ IDLE -- BADDATA\r\n";
}

std::string FaultCommand(FaultKind kind, int index, int axis) {
    const std::string once = " skip=" + std::to_string(index) + " count=1";
    // The simulator's raw text takes \r and \n as escapes.
    const auto raw = [&](const std::string& bytes) {
        std::string text;
        for (const char c : bytes) {
            text += c == '\r'   ? std::string("\\r")
                    : c == '\n' ? std::string("\\n")
                                : std::string(1, c);
        }
        return "fault raw" + once + " " + text;
    };
    switch (kind) {
        case FaultKind::None:
            return "";
        case FaultKind::Silent:
            return "fault silent" + once;
        case FaultKind::Late:
            return "fault late " + std::to_string(static_cast<int>(kLateMs)) + once;
        case FaultKind::Slow:
            return "fault slow " + std::to_string(static_cast<int>(kSlowGapMs)) + once;
        case FaultKind::Garbage:
            return raw(GarbageBytes());
        case FaultKind::BadKind:
            return raw(BadKindBytes(axis));
        case FaultKind::Overlong:
            return "fault overlong " + std::to_string(kOverlongLength) + once;
        case FaultKind::BareLf:
            return "fault bare-lf" + once;
        case FaultKind::LfAlone:
            return "fault lf-alone" + once;
        case FaultKind::Refusal:
            return raw(RefusalBytes(axis));
        case FaultKind::Hangup:
            return "fault hangup" + once;
    }
    return "";
}

// ---- ControllerModel ---------------------------------------------------------------

ControllerModel::ControllerModel(Setup setup)
    : setup_(std::move(setup)),
      warnings_(setup_.warnings),
      axes_{{1, setup_.position1, setup_.minimum1, setup_.maximum1}, {2, 0, 0, 100000}} {}

std::vector<std::string> ControllerModel::SimArgs() const {
    std::string warnings;
    for (const std::string& flag : setup_.warnings) {
        warnings += (warnings.empty() ? "" : ",") + flag;
    }
    return {"--device", std::to_string(kDevice), "--axes", "1,2", "--warnings",
            warnings.empty() ? "none" : warnings, "--home-time", std::to_string(setup_.homeTimeMs),
            "--position", "1," + std::to_string(setup_.position1), "--limits",
            "1," + std::to_string(setup_.minimum1) + "," + std::to_string(setup_.maximum1),
            // Moves end within a few tens of milliseconds.
            "--speed", "1000000"};
}

ControllerModel::Axis* ControllerModel::Find(int number) {
    for (Axis& axis : axes_) {
        if (axis.number == number) {
            return &axis;
        }
    }
    return nullptr;
}

bool ControllerModel::Homing() {
    if (homingUntil_ && now_ >= *homingUntil_) {
        // Homing has ended: both axes stand at their lower limit, WR is gone.
        homingUntil_.reset();
        for (Axis& axis : axes_) {
            axis.position = axis.minimum;
        }
        std::erase(warnings_, "WR");
    }
    return homingUntil_.has_value();
}

std::string ControllerModel::WarningList() const {
    std::string list = std::to_string(warnings_.size());
    if (list.size() < 2) {
        list = "0" + list;
    }
    for (const std::string& flag : warnings_) {
        list += " " + flag;
    }
    return list;
}

std::string ControllerModel::Answer(const std::string& command, int axisNumber) {
    Homing();
    // The warning field shows what was pending when the command arrived.
    const std::string warningField = warnings_.empty() ? "--" : warnings_.front();
    bool accepted = true;
    bool busy = false;
    std::string data = "0";
    Axis* axis = Find(axisNumber);
    const auto needAxis = [&] {
        if (axis == nullptr) {
            throw std::logic_error("the campaign addresses axes 1 and 2 only");
        }
        return axis;
    };
    if (command.empty()) {
        // the status poll
    } else if (command == "get pos") {
        data = std::to_string(needAxis()->position);
    } else if (command == "get limit.min") {
        data = std::to_string(needAxis()->minimum);
    } else if (command == "get limit.max") {
        data = std::to_string(needAxis()->maximum);
    } else if (command == "warnings") {
        data = WarningList();
    } else if (command == "warnings clear") {
        data = WarningList();
        std::erase_if(warnings_, [](const std::string& flag) { return flag != "WR"; });
    } else if (command == "tools findrange") {
        homingUntil_ = now_ + setup_.homeTimeMs;
        busy = true;
    } else if (command.starts_with("move abs ")) {
        const long long target = std::stoll(command.substr(9));
        Axis* moved = needAxis();
        if (target < moved->minimum || target > moved->maximum) {
            accepted = false;
            data = "BADDATA";
        } else if (Homing()) {
            accepted = false;
            data = "BUSY";
        } else {
            moved->position = target;
            busy = true;
        }
    } else {
        throw std::logic_error("no model of the command '" + command + "'");
    }
    // The status shows homing and the move just started; a move still under
    // way from an earlier command (the speed makes that a few milliseconds)
    // is not modelled, and no decision of the driver's depends on it.
    const std::string status = busy || Homing() ? "BUSY" : "IDLE";
    return "@0" + std::to_string(kDevice) + " " + std::to_string(axisNumber) +
           (accepted ? " OK " : " RJ ") + status + " " + warningField + " " + data;
}

// ---- decoding ------------------------------------------------------------------------------

std::optional<Reply> DecodeLine(const std::string& content) {
    // A zero byte ends the content for decoding.
    const std::string line = content.substr(0, content.find('\0'));
    if (line.empty()) {
        return std::nullopt;
    }
    Reply reply;
    std::size_t at = 0;
    std::string field;
    const auto fieldsThrough = [&](int count) {
        for (int i = 0; i < count; ++i) {
            if (!NextField(line, at, field)) {
                return false;
            }
        }
        return true;
    };
    switch (line[0]) {
        case '@':
            // device, axis, reply flag, status, warning flag, then the data
            if (line.size() < 18 || !fieldsThrough(2)) {
                return std::nullopt;
            }
            if (!NextField(line, at, reply.replyFlag) || reply.replyFlag.size() > 2 ||
                !NextField(line, at, reply.status) || reply.status.size() > 4 ||
                !NextField(line, at, reply.warningFlag) || reply.warningFlag.size() > 2) {
                return std::nullopt;
            }
            reply.data = line.substr(at);
            break;
        case '!':
            // device, axis, status, warning flag (which may end the line)
            if (line.size() < 13 || !fieldsThrough(2) || !NextField(line, at, reply.status) ||
                reply.status.size() > 4) {
                return std::nullopt;
            }
            NextField(line, at, reply.warningFlag);
            if (reply.warningFlag.size() > 2) {
                return std::nullopt;
            }
            break;
        case '#':
            // device, axis, then the data
            if (line.size() < 7 || !fieldsThrough(2)) {
                return std::nullopt;
            }
            reply.data = line.substr(at);
            break;
        default:
            return std::nullopt;
    }
    if (reply.data.size() > kDataChars) {
        return std::nullopt;
    }
    // A colon and two characters ending the data are dropped.
    if (reply.data.size() >= 3 && reply.data[reply.data.size() - 3] == ':') {
        reply.data.resize(reply.data.size() - 3);
    }
    return reply;
}

// ---- LinkModel -----------------------------------------------------------------------------

LinkModel::LinkModel(ControllerModel& controller, Record& record, FaultAt fault)
    : controller_(controller), record_(record), fault_(fault) {}

std::optional<Reply> LinkModel::Take(const std::string& bytes) {
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string::npos && bytes.size() < kLineBytes) {
        // The rest never comes: the read time-out ends the line.
        ++timeouts_;
        controller_.Advance(kReadTimeoutMs);
        record_.trace += kErrorReceiving;
        return std::nullopt;
    }
    if (lf == std::string::npos || lf + 1 >= kLineBytes || lf == 0) {
        // 64 bytes without a line feed among the first 63, or a line feed first.
        record_.trace += kErrorReceiving;
        return std::nullopt;
    }
    // The line feed and the byte before it are dropped.
    std::optional<Reply> reply = DecodeLine(bytes.substr(0, lf - 1));
    if (!reply) {
        record_.trace += kErrorDecoding;
    }
    return reply;
}

std::optional<Reply> LinkModel::Query(const std::string& command, int axis) {
    const std::string line = CommandLine(command, axis);
    record_.trace += line;
    controller_.Advance(1);  // an exchange without a fault takes about that
    if (hungUp_) {
        record_.trace += kErrorSending;
        return std::nullopt;
    }
    received_.push_back(line);
    const int index = commands_++;
    const std::string answer = controller_.Answer(command, axis);

    // Input pending before the send is discarded, but a late answer still on
    // its way arrives during this exchange and is taken as its answer: the
    // controller answers in order, so it comes first.  This command's own
    // answer follows it at once and waits for the next discard.  (The
    // exchanges that follow a failed one at once are the range queries before
    // a move and the query after a failed warning clearance; in neither does
    // it matter whether that leftover is already in when the next exchange
    // discards its input.)
    if (late_) {
        const Late late = *late_;
        late_.reset();
        if (late.arrivesAt > controller_.Now()) {
            controller_.Advance(late.arrivesAt - controller_.Now());
            return Take(late.bytes);
        }
    }

    const FaultKind kind = index == fault_.index ? fault_.kind : FaultKind::None;
    faultHit_ = faultHit_ || kind != FaultKind::None;
    switch (kind) {
        case FaultKind::None:
            return Take(answer + "\r\n");
        case FaultKind::Silent:
            ++timeouts_;
            controller_.Advance(kReadTimeoutMs);
            record_.trace += kErrorReceiving;
            return std::nullopt;
        case FaultKind::Late:
            late_ = Late{answer + "\r\n", controller_.Now() + kLateMs};
            ++timeouts_;
            controller_.Advance(kReadTimeoutMs);
            record_.trace += kErrorReceiving;
            return std::nullopt;
        case FaultKind::Slow: {
            const std::string bytes = answer + "\r\n";
            controller_.Advance(kSlowGapMs * static_cast<double>(bytes.size() - 1));
            return Take(bytes);
        }
        case FaultKind::Garbage:
            return Take(GarbageBytes());
        case FaultKind::BadKind:
            return Take(BadKindBytes(axis));
        case FaultKind::Overlong: {
            std::string padded = answer;
            padded.resize(kOverlongLength, '0');
            return Take(padded + "\r\n");
        }
        case FaultKind::BareLf:
            return Take(answer + "\n");
        case FaultKind::LfAlone:
            return Take("\n");
        case FaultKind::Refusal:
            return Take(RefusalBytes(axis));
        case FaultKind::Hangup:
            // Every later write to the closed line fails.
            hungUp_ = true;
            record_.trace += kErrorReceiving;
            return std::nullopt;
    }
    return std::nullopt;
}

// ---- DriverModel -----------------------------------------------------------------------------

int DriverModel::ClearWarnings() {
    const std::optional<Reply> reply = link_.Query("warnings clear", 0);
    if (!reply) {
        return 2;
    }
    return Holds(reply->data, "WV") || Holds(reply->data, "WT") ? 3 : 1;
}

int DriverModel::HomeStage() {
    std::optional<Reply> reply = link_.Query("tools findrange", 0);
    // A refused start homes nothing and fails like a lost answer.
    if (!reply || reply->replyFlag == "RJ") {
        Trace(kFindRangeFailed);
        return 2;
    }
    if (reply->warningFlag != "--") {
        const int cleared = ClearWarnings();
        if (cleared == 3) {
            Show("Warning", kSupplyWarning);
        } else if (cleared == 2) {
            return 2;
        }
    }
    if (reply->status != "BUSY") {
        return 1;
    }
    // A busy controller is polled for as long as it stays busy; the model
    // gives up long after any case of the campaign would have ended.
    for (int poll = 0; poll < 1000; ++poll) {
        reply = link_.Query("", 0);
        if (!reply) {
            Trace(kStatusPollFailed);
            return 2;
        }
        link_.Sleep(kPollPauseMs);
        if (reply->status != "BUSY") {
            return 1;
        }
    }
    throw std::logic_error("the modelled homing never ends");
}

Outcome DriverModel::Open(Homing homing) {
    Trace(kOpenDriverTrace);
    Outcome outcome;
    outcome.result = 1;
    bool accepted = true;
    switch (homing) {
        case Homing::Always:
            accepted = HomeStage() != 2;
            break;
        case Homing::IfNecessary: {
            const std::optional<Reply> reply = link_.Query("warnings", 0);
            if (!reply) {
                accepted = false;
            } else if (Holds(reply->data, "WR")) {
                accepted = HomeStage() != 2;
            }
            break;
        }
        case Homing::Never:
            break;
    }
    if (!accepted) {
        Show("Homing Error", kCommunicationError);
    }
    outcome.accepted = accepted;
    return outcome;
}

Outcome DriverModel::GetPosition(int axis) {
    Trace(kGetPositionTrace);
    Outcome outcome;
    const std::optional<Reply> reply = link_.Query("get pos", axis);
    if (!reply) {
        return outcome;
    }
    if (reply->replyFlag == "RJ") {
        Trace("Command 'get pos' refused: " + reply->data + ".");
        return outcome;
    }
    outcome.position = LeadingNumber(reply->data);
    outcome.result = 1;
    return outcome;
}

int DriverModel::Range(int axis, Outcome& outcome) {
    Trace(kGetRangeTrace);
    const auto failure = [&](const std::string& command) {
        Trace("Command '" + command + "' failed.");
        Show("Failed to Get Range", kCommunicationError);
        return 0;
    };
    const auto checkWarning = [&](const Reply& reply) {
        if (reply.warningFlag != "--" && ClearWarnings() == 3) {
            Show("Warning", kSupplyWarning);
        }
    };
    const std::optional<Reply> low = link_.Query("get limit.min", axis);
    if (!low) {
        return failure("get limit.min");
    }
    checkWarning(*low);
    if (low->data == "BADAXIS") {
        Show("Invalid Movra Configuration File", "Invalid axis number " + std::to_string(axis));
        return 0;
    }
    if (low->replyFlag == "RJ") {
        Trace("Command 'get limit.min' refused: " + low->data + ".");
        return failure("get limit.min");
    }
    outcome.minimum = LeadingNumber(low->data);

    const std::optional<Reply> high = link_.Query("get limit.max", axis);
    if (!high) {
        return failure("get limit.max");
    }
    checkWarning(*high);
    if (high->replyFlag == "RJ") {
        Trace("Command 'get limit.max' refused: " + high->data + ".");
        return failure("get limit.max");
    }
    outcome.maximum = LeadingNumber(high->data);
    return 1;
}

Outcome DriverModel::GetRange(int axis) {
    Outcome outcome;
    outcome.result = Range(axis, outcome);
    return outcome;
}

Outcome DriverModel::SetPosition(int axis, double target) {
    Trace(kSetPositionTrace);
    Outcome range;
    if (Range(axis, range) == 1) {
        if (target < *range.minimum) {
            target = *range.minimum;
        } else if (target > *range.maximum) {
            target = *range.maximum;
        }
    }
    const auto position = static_cast<std::int32_t>(std::trunc(target));
    Outcome outcome;
    const std::optional<Reply> reply = link_.Query("move abs " + std::to_string(position), axis);
    if (!reply) {
        Trace("Command 'move abs' failed.");
        Show("Failed to Set Position", kCommunicationError);
        return outcome;
    }
    if (reply->data == "PARKED") {
        Show("Failed to Set Position",
             "The Movra stage cannot move because it is currently parked.");
        return outcome;
    }
    if (reply->replyFlag == "RJ") {
        Trace("Command 'move abs' refused: " + reply->data + ".");
        return outcome;
    }
    outcome.result = 1;
    return outcome;
}

}  // namespace movra::campaign
