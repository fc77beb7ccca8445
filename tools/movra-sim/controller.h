// The simulated stage controller: its state and its answers to command lines. Every call that
// depends on time takes the moment it happens at, so the controller runs on any clock.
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
    static constexpr long long kDefaultLineSpeed = 115200;

    Controller();

    // Answers one received line, given without its line feed (a CR before it is stripped here).
    // Nothing when the controller stays silent: garbage, a line for another device, or the
    // power is off.
    std::optional<std::string> Answer(std::string_view line, Clock::time_point now);

    // The device numbers the controller answers to; the first is its own for broadcasts.
    const std::vector<int>& Devices() const { return devices_; }
    void SetDevices(std::vector<int> devices) { devices_ = std::move(devices); }

    Axis* FindAxis(int number);
    std::array<Axis, 2>& Axes() { return axes_; }
    void SetAxisNumbers(int first, int second);

    long long Position(const Axis& axis, Clock::time_point now) const;
    void SetPosition(Axis& axis, long long position, Clock::time_point now);
    void SetLimits(Axis& axis, long long minimum, long long maximum);
    void SetParked(Axis& axis, bool parked, Clock::time_point now);

    const std::vector<std::string>& Warnings() const { return warnings_; }
    void SetWarnings(std::vector<std::string> warnings) { warnings_ = std::move(warnings); }

    // Whether the controller knows the parking commands; without them it answers only what the
    // driver itself sends, and only a refused move tells that an axis is parked.
    bool ParkingCommands() const { return parkingCommands_; }
    void SetParkingCommands(bool known) { parkingCommands_ = known; }

    double Speed() const { return speed_; }
    void SetSpeed(double unitsPerSecond, Clock::time_point now);
    std::chrono::milliseconds HomeTime() const { return homeTime_; }
    void SetHomeTime(std::chrono::milliseconds time) { homeTime_ = time; }

    // The bits per second of the controller's serial line.
    long long LineSpeed() const { return lineSpeed_; }
    void SetLineSpeed(long long bitsPerSecond) { lineSpeed_ = bitsPerSecond; }

    bool PoweredOn() const { return poweredOn_; }
    void SwitchOff() { poweredOn_ = false; }
    // Switching on a controller that was off is a power cycle: both axes at rest at 0, no
    // homing under way, and only WR pending, since the controller no longer knows where the
    // stage is. Limits, parking, devices, speeds and home time are configuration and stay.
    // False when it was on already (nothing changes).
    bool SwitchOn(Clock::time_point now);
    // The warnings other than WR that the last power cycle dropped; empty before the first.
    const std::vector<std::string>& DroppedAtPowerOn() const { return droppedAtPowerOn_; }

    bool Busy(Clock::time_point now);
    bool Homing(Clock::time_point now);
    std::string Summary(Clock::time_point now);

  private:
    struct Reply {
        bool accepted;
        std::string data;
        bool forceBusy = false;
    };
    // A command line taken apart after its device number.
    struct Command {
        std::string axisField = "0";  // for lines too garbled to name an axis, the device's
        int axisNumber = 0;
        std::vector<std::string_view> words;
        std::optional<Reply> refusal;  // set when the line is refused before it runs
    };

    Command ParseCommand(std::string_view line, std::size_t pos);
    void ParseAxisAndWords(std::string_view line, std::size_t pos, Command& command);
    // Finishes homing and moves whose time has come.
    void Advance(Clock::time_point now);
    void Stop(Axis& axis, Clock::time_point now);
    Reply Execute(int axisNumber, const std::vector<std::string_view>& words,
                  Clock::time_point now);
    Reply Get(int axisNumber, const std::vector<std::string_view>& words, Clock::time_point now);
    Reply Move(int axisNumber, const std::vector<std::string_view>& words, Clock::time_point now);
    Reply Tools(int axisNumber, const std::vector<std::string_view>& words, Clock::time_point now);
    Reply WarningsCommand(const std::vector<std::string_view>& words);
    Reply FindRange(Clock::time_point now);
    Reply Park(int axisNumber, bool parked, Clock::time_point now);
    Reply ParkingState(int axisNumber);
    std::string WarningList() const;
    // The axes a command for `axisNumber` addresses: one, or both for axis 0.
    std::vector<Axis*> Addressed(int axisNumber);

    std::vector<int> devices_{1};
    std::array<Axis, 2> axes_;
    std::vector<std::string> warnings_{"WR"};
    double speed_ = 20000.0;
    bool parkingCommands_ = true;
    std::chrono::milliseconds homeTime_{1500};
    std::optional<Clock::time_point> homingUntil_;
    long long lineSpeed_ = kDefaultLineSpeed;
    bool poweredOn_ = true;
    std::vector<std::string> droppedAtPowerOn_;
};

}  // namespace movra::sim

#endif
