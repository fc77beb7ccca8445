// The simulated stage controller: its state and its answers to command lines.
#ifndef MOVRA_SIM_CONTROLLER_H
#define MOVRA_SIM_CONTROLLER_H

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra::sim {

using Clock = std::chrono::steady_clock;

struct Axis {
    int number = 0;
    // A move runs from `origin` (left at `since`) toward `target`; at rest both are equal.
    long long origin = 0;
    long long target = 0;
    Clock::time_point since{};
    long long minimum = 0;
    long long maximum = 100000;
    bool parked = false;
};

class Controller {
  public:
    // Longer command lines are refused whole, so that a cut-off line never passes as a command.
    static constexpr std::size_t kMaxLineLength = 256;
    // Bounds positions and limits so that the motion arithmetic stays exact.
    static constexpr long long kValueLimit = 1'000'000'000'000;

    Controller();

    // Answers one received line, given without its line feed (a CR before it is stripped here).
    // Nothing when the controller stays silent: garbage, or a line for another device.
    std::optional<std::string> answer(std::string_view line, Clock::time_point now);

    // The device numbers the controller answers to; the first is its own for broadcasts.
    const std::vector<int>& devices() const { return devices_; }
    void setDevices(std::vector<int> devices) { devices_ = std::move(devices); }

    Axis* findAxis(int number);
    std::array<Axis, 2>& axes() { return axes_; }
    void setAxisNumbers(int first, int second);

    long long position(const Axis& axis, Clock::time_point now) const;
    void setPosition(Axis& axis, long long position, Clock::time_point now);
    void setLimits(Axis& axis, long long minimum, long long maximum);
    void setParked(Axis& axis, bool parked, Clock::time_point now);

    const std::vector<std::string>& warnings() const { return warnings_; }
    void setWarnings(std::vector<std::string> warnings) { warnings_ = std::move(warnings); }

    double speed() const { return speed_; }
    void setSpeed(double unitsPerSecond, Clock::time_point now);
    std::chrono::milliseconds homeTime() const { return homeTime_; }
    void setHomeTime(std::chrono::milliseconds time) { homeTime_ = time; }

    // What switching the power off and on again leaves: both axes at rest at 0, no homing under
    // way, and only WR pending, since the controller no longer knows where the stage is. Limits,
    // parking, speed and home time are configuration and stay.
    void powerCycle(Clock::time_point now);

    bool busy(Clock::time_point now);
    bool homing(Clock::time_point now);
    std::string summary(Clock::time_point now);

  private:
    struct Reply {
        bool accepted;
        std::string data;
        bool forceBusy = false;
    };

    // Finishes homing and moves whose time has come.
    void advance(Clock::time_point now);
    void stop(Axis& axis, Clock::time_point now);
    Reply execute(int axisNumber, const std::vector<std::string_view>& words,
                  Clock::time_point now);
    Reply move(int axisNumber, const std::vector<std::string_view>& words, Clock::time_point now);
    Reply findRange(int axisNumber, Clock::time_point now);
    Reply park(int axisNumber, bool parked, Clock::time_point now);
    Reply parkingState(int axisNumber);
    std::string warningList() const;
    // The axes a command for `axisNumber` addresses: one, or both for axis 0.
    std::vector<Axis*> addressed(int axisNumber);

    std::vector<int> devices_{1};
    std::array<Axis, 2> axes_;
    std::vector<std::string> warnings_{"WR"};
    double speed_ = 20000.0;
    std::chrono::milliseconds homeTime_{1500};
    std::optional<Clock::time_point> homingUntil_;
};

}  // namespace movra::sim

#endif
