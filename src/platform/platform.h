// The operating-system services that the driver's core uses, and nothing
// else.  The build links exactly one backend: posix/ on Linux, win32/ on
// Windows, or test/ for the unit tests.  Every call is synchronous and runs on
// the caller's thread.  Texts are UTF-16 (char16_t) or 8-bit (char) as noted;
// paths are zero-terminated.
#pragma once

#include <cstdint>

namespace movra::platform {

// An open serial port; the same value is the host's driver handle.
using Handle = void*;

// The "no handle" value: all bits set.
inline Handle NoHandle() {
    return reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1));
}

// Path buffers hold at most this many UTF-16 units, terminator included.
inline constexpr int kPathUnits = 260;

// ---- Application-data folder and settings folder --------------------------

// Writes the current user's application-data folder into `path` (kPathUnits
// units).  Does not block.  False when the folder cannot be determined or
// does not fit.
bool GetAppDataFolder(char16_t* path);

// Appends `name` to `path` (kPathUnits units) behind one separator.  False,
// with `path` unchanged, when the result would not fit.
bool AppendPath(char16_t* path, const char16_t* name);

enum class FolderResult { Created, AlreadyExists, Failed };

// Creates the folder `path`.  Blocks on the file system only.
FolderResult CreateFolder(const char16_t* path);

// ---- Settings file (INI: sections, key=value lines) -------------------------

// Opens the file for reading and writing with nobody else holding it,
// creating it empty when missing, and closes it again.  False when that is
// not possible (read-only, locked or held by another program, not creatable).
bool TestSettingsFileAccess(const char16_t* path);

// Copies the value of `key` in `section` into `value` (`size` units), cut to
// size - 1 units and always terminated.  Gives the number of units copied: 0
// when the key is missing or its value empty; -1 when the file could not be
// read (`value` then empty).
int ReadSettingText(const char16_t* section, const char16_t* key, char16_t* value, int size,
                    const char16_t* path);

// Stores the value of `key` in `section` as a signed 32-bit integer in
// `value`, 0 when missing.  False, with `value` 0, when the file could not be
// read.
bool ReadSettingInt(const char16_t* section, const char16_t* key, const char16_t* path,
                    std::int32_t& value);

// Creates or replaces the entry (and its section); every other byte of the
// file stays.  False when the file could not be written.
bool WriteSettingText(const char16_t* section, const char16_t* key, const char16_t* value,
                      const char16_t* path);

// ---- Serial port -------------------------------------------------------------

enum class Parity : std::uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class StopBits : std::uint8_t { One = 0, OneAndHalf = 1, Two = 2 };
enum class LineControl : std::uint8_t { Disable = 0, Enable = 1, Handshake = 2, Toggle = 3 };

// The line state of a port, field for field as the port reports it.  Fields
// the driver does not set are carried back unchanged.
struct LineState {
    std::uint32_t length = 0;  // size of the native record, set before writing
    std::uint32_t baudRate = 0;
    bool binary = false;
    bool parityCheck = false;
    bool outCtsFlow = false;
    bool outDsrFlow = false;
    LineControl dtrControl = LineControl::Disable;
    bool dsrSensitivity = false;
    bool txContinueOnXoff = false;
    bool outX = false;
    bool inX = false;
    bool errorChar = false;
    bool discardNulls = false;
    LineControl rtsControl = LineControl::Disable;
    bool abortOnError = false;
    std::uint32_t reservedBits = 0;  // carried back unchanged
    std::uint16_t reserved = 0;
    std::uint16_t xonLimit = 0;
    std::uint16_t xoffLimit = 0;
    std::uint8_t byteSize = 0;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    char xonChar = 0;
    char xoffChar = 0;
    char errorCharValue = 0;
    char eofChar = 0;
    char eventChar = 0;
    std::uint16_t reserved1 = 0;  // carried back unchanged
};

inline constexpr std::uint32_t kLineStateLength = 28;

struct PortTimeouts {
    std::uint32_t readInterval = 0;
    std::uint32_t readTotalMultiplier = 0;
    std::uint32_t readTotalConstant = 0;
    std::uint32_t writeTotalMultiplier = 0;
    std::uint32_t writeTotalConstant = 0;
};

inline constexpr std::uint32_t kTimeoutForever = 0xFFFFFFFFu;

// The driver's time-outs: a read waits this long for its first byte, a write
// takes at most this long in all.
inline constexpr std::uint32_t kReadTimeoutMilliseconds = 2000;
inline constexpr std::uint32_t kWriteTimeoutMilliseconds = 100;

// Opens the device path (8-bit, "\\.\" followed by the port name) for
// exclusive use.  Does not block on the line.  NoHandle() when the device is
// missing, busy or refused.
Handle OpenPort(const char* devicePath);

// Reads the port's current line state.  False on failure.
bool GetLineState(Handle port, LineState& state);

// Puts every setting of `state` into force.  False on failure.
bool SetLineState(Handle port, const LineState& state);

// Puts the time-outs into force.  False on failure.
bool SetPortTimeouts(Handle port, const PortTimeouts& timeouts);

// Reads at most one byte.  Returns at once with a byte already waiting,
// otherwise waits up to the read time-out (kReadTimeoutMilliseconds) for one.  False on
// failure; otherwise true with `count` 1 (the byte stored) or 0 (time-out).
bool ReadPort(Handle port, unsigned char* byte, std::uint32_t& count);

// Writes `size` bytes, taking at most the write time-out
// (kWriteTimeoutMilliseconds) in all.
// False on failure; otherwise true with `written` the bytes written by then.
bool WritePort(Handle port, const void* bytes, std::uint32_t size, std::uint32_t& written);

// Discards every byte received and not yet read.  Does not block.
bool DiscardInput(Handle port);

// Releases the handle; the port can be opened again.  NoHandle() is ignored.
void CloseHandle(Handle port);

// ---- Operator notices and trace ------------------------------------------------

// Shows a modal error notice (caption nullptr: the platform's default) and
// returns when the operator has dismissed it.
void ShowMessage(const char16_t* text, const char16_t* caption);

// Writes a trace text to the debugger channel, exactly as given.  Never fails
// as far as the caller is concerned.
void WriteDebugText(const char16_t* text);
void WriteDebugBytes(const char* text);

// ---- Time ------------------------------------------------------------------------

// Blocks the calling thread for `milliseconds`.
void SleepMilliseconds(std::uint32_t milliseconds);

}  // namespace movra::platform
