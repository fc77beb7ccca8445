// What the checks share: each check reads what earlier ones found and fills
// in only what it declares (see the table in runner.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "doctor.h"
#include "link/exchange.h"
#include "notices/notices.h"
#include "platform/platform.h"
#include "report.h"
#include "settings/settings.h"
#include "system.h"

namespace movra::doctor {

// An open port, closed when the owner goes.
class PortOwner {
  public:
    PortOwner() = default;
    explicit PortOwner(platform::Handle handle) : handle_(handle) {}
    PortOwner(PortOwner&& other) noexcept : handle_(other.Release()) {}
    PortOwner& operator=(PortOwner&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = other.Release();
        }
        return *this;
    }
    PortOwner(const PortOwner&) = delete;
    PortOwner& operator=(const PortOwner&) = delete;
    ~PortOwner() { Close(); }

    platform::Handle Get() const { return handle_; }
    bool IsOpen() const { return handle_ != platform::NoHandle(); }
    void Close() {
        platform::CloseHandle(handle_);
        handle_ = platform::NoHandle();
    }

  private:
    platform::Handle Release() {
        const platform::Handle handle = handle_;
        handle_ = platform::NoHandle();
        return handle;
    }
    platform::Handle handle_ = platform::NoHandle();
};

// A refusal of the settings file, and the key it is about.
struct Refusal {
    SettingsRefusal kind = SettingsRefusal::None;
    SettingId key = SettingId::PortName;
};

// The settings file as the driver finds it and reads it.
struct SettingsFacts {
    std::u16string file;  // the settings file's path
    std::string path;     // the same in UTF-8, as the notices and fixes name it
    bool exists = false;  // the file is there already
    bool folderExists = false;
    std::vector<sys::Header> headers;
    std::map<std::string, std::vector<sys::Entry>> entries;  // of the driver's sections
    bool loaded = false;                                     // the driver accepts the file
    SettingsLoadDetail detail;                               // the load, key by key
    StageSettings values{};                                  // the record as the load left it
    std::vector<Refusal> refusals;  // the first, then each once the earlier one is corrected
    std::vector<ShownNotice> notices;
};

// What the axes check learnt of one axis.
struct AxisFacts {
    std::string name;  // "X", "Y"
    SettingId key = SettingId::AxisX;
    std::int32_t axis = 0;
    enum class Parking { Unknown, Parked, Free } parking = Parking::Unknown;
    // The controller answered "tools parking state": it can also be told to unpark.
    bool parkingReported = false;
    std::int32_t minimum = 0;  // its range, as the driver read it
    std::int32_t maximum = 0;
    std::optional<std::int32_t> position;  // as the driver read it; none when that failed
};

struct Context {
    explicit Context(Options given) : options(std::move(given)) {}

    Options options;
    std::string settingsPath;               // settings file: the path, once it is known
    std::optional<SettingsFacts> settings;  // settings file: located, readable, rehearsed
    std::vector<SettingRow> rows;           // settings values
    std::vector<sys::Port> ports;           // port
    std::map<std::string, std::vector<sys::Holder>> portHolders;  // port: of each listed one
    PortOwner port;               // port: the configured port, opened as the driver does
    std::vector<Answer> answers;  // controller
    std::vector<ScanTime> scans;  // controller, with --scan
    bool scanned = false;
    std::optional<Answer> found;  // controller: where the controller answered
    bool talking = false;         // controller: it answers on the open port
    bool asConfigured = false;    // controller: at the settings' own rate and device number
    // controller: whether the driver's answer rule read the status poll to the configured
    // device at the configured rate (the poll the driver sends while it homes)
    std::optional<bool> statusPollRead;
    std::vector<AxisFacts> axes;  // axes
    bool answerOnItsWay = false;  // axes: one of the driver's reads gave up on an answer
    std::optional<std::vector<std::string>> warnings;  // homing: the pending warning flags
};

// ---- Helpers the checks share --------------------------------------------------------

std::string Text(const char16_t* text);

// A small count as a word ("five"); a larger one in digits.
std::string CountWord(std::size_t count);

// The items as a list in a sentence: "a, b and c", with `last` before the last
// item and `between` before the others.
std::string ListOf(const std::vector<std::string>& items, const std::string& last = " and ",
                   const std::string& between = ", ");

// `text` with every `from` replaced by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

// The notices the driver's code has shown since the last call; the scratch
// copy's path in them is put back to the settings file's.
std::vector<ShownNotice> TakeShown(const std::string& scratch = {}, const std::string& real = {});

// Adds the notices the driver's code has shown since the last call to
// `check`, each shown `when` the driver would show it ("at every move of X").
void AddShown(Finding& check, const std::string& when);

// The doctor's action for a range answer that flags a warning.  Where the
// driver clears the warnings, the doctor leaves them: a cleared WR would skip
// the homing that the next open needs.  The warnings check tells of them.
void LeaveFlaggedWarnings(platform::Handle port, std::int32_t deviceNumber,
                          const StageReply& reply);

// Shows a notice of the driver's own wording, to be captured.
void ShowFormatted(const char16_t* format, std::initializer_list<NoticeValue> values,
                   const char16_t* caption);

// The entry the driver reads for a key (the first one of its section), or
// none.
const sys::Entry* EntryRead(const SettingsFacts& facts, SettingId id);
std::string KeyName(SettingId id);      // "axisX"
std::string SectionName(SettingId id);  // "device"

// "axisX= in [device] (line 6) of <file>"
std::string Where(const Context& context, SettingId id);

// The settings file's path for a fix, or a description when it is unknown.
std::string SettingsPath(const Context& context);

// The device number to talk to: where the controller answered, else the
// settings' own.
int Device(const Context& context);

}  // namespace movra::doctor
