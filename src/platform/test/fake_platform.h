// A platform backend for unit tests: scripted serial ports, an in-memory
// settings store, recorded notices and traces, a simulated clock, and a
// countdown that makes a chosen platform call fail.  Nothing here waits for
// real time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace movra::fake {

// Every platform call that can fail, by name, in the order they were made.
enum class Call {
    GetAppDataFolder,
    AppendPath,
    CreateFolder,
    TestSettingsFileAccess,
    ReadSettingText,
    ReadSettingInt,
    WriteSettingText,
    OpenPort,
    GetLineState,
    SetLineState,
    SetPortTimeouts,
    ReadPort,
    WritePort,
    DiscardInput,
};
const char* CallName(Call call);

struct Notice {
    std::u16string text;
    std::u16string caption;  // empty when none was given
    bool hasCaption = false;
};

// One scripted port: the device path it answers to, what the driver wrote
// and what it will read.
struct Port {
    std::string devicePath;
    bool open = false;
    platform::LineState line{};
    platform::PortTimeouts timeouts{};
    std::string written;  // every byte written, in order
    // Bytes waiting to be read, each with the simulated time it arrives.
    struct Byte {
        unsigned char value;
        std::uint64_t arrivesAt;
    };
    std::deque<Byte> input;
    // Called with each complete line written (line feed included); the
    // returned bytes arrive `answerDelay` ms later.
    std::function<std::string(const std::string& line)> responder;
    std::uint64_t answerDelay = 0;
    std::string pendingLine;
    bool hungUp = false;
    int discards = 0;
};

// A port's handle is kHandleBase + its index + 1.  On a 64-bit build the base
// has bits set above the low 32, so that a handle cut to 32 bits anywhere (an
// int, a DWORD, a long on Windows) names no port and the call that gets it
// fails, as the real module's calls would with a mangled pointer.
inline constexpr std::uintptr_t kHandleBase =
    static_cast<std::uintptr_t>(std::uint64_t{0x5A5A} << 32);

struct SettingWrite {
    std::u16string section, key, value;
};

struct World {
    // Time, in simulated milliseconds.
    std::uint64_t now = 0;
    std::vector<std::uint32_t> sleeps;

    // Application-data folder; empty makes the look-up fail.
    std::u16string appData = u"C:\\Users\\operator\\AppData\\Roaming";
    std::set<std::u16string> folders;  // folders that exist
    std::set<std::u16string> uncreatableFolders;
    std::set<std::u16string> inaccessibleFiles;  // access test fails
    // Settings files: path -> ((section, key) -> value), names compared as
    // given (tests use the exact spelling).
    std::map<std::u16string, std::map<std::pair<std::u16string, std::u16string>, std::u16string>>
        files;
    // Settings files held as INI text instead, read and written by the Linux
    // backend's text rules (duplicate keys, comments and case as in a real file).
    std::map<std::u16string, std::string> iniFiles;
    bool newFilesAsIni = false;  // a file the access test creates is held as INI text
    std::vector<SettingWrite> settingWrites;

    std::vector<Port> ports;  // handles from kHandleBase on
    std::vector<std::string> openAttempts;
    int closes = 0;

    std::vector<Notice> notices;
    std::vector<std::string> traces;  // UTF-16 traces narrowed, 8-bit as is

    // Failure countdown: the call numbered `failAt` (1-based, counting only
    // the calls listed in Call) fails; with `failFromThenOn` every later one
    // too.  0 disables it.
    std::uint64_t failAt = 0;
    bool failFromThenOn = false;
    std::uint64_t callCount = 0;
    std::vector<Call> calls;
    std::uint64_t firedAt = 0;  // the call number that failed first, 0 if none

    Port& AddPort(const std::string& devicePath);
    Port* PortFor(platform::Handle handle);
    // The handle OpenPort gives for `port`, one of `ports`.
    platform::Handle HandleOf(const Port& port) const;
    int OpenPortCount() const;
    // Appends bytes that arrive `delay` ms from now.
    void Deliver(Port& port, const std::string& bytes, std::uint64_t delay = 0);
};

// The one world the backend works on; Reset() starts a fresh one.
World& TheWorld();
void Reset();

// Narrows UTF-16 to 8-bit for comparisons in tests (units above 0xFF become '?').
std::string Narrow(const std::u16string& text);

}  // namespace movra::fake
