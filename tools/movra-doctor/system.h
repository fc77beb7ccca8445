// What movra-doctor asks of the operating system beyond the driver's own
// platform layer: where the settings folder comes from, the settings file's
// entries as written, the serial ports this machine has, and why a port does
// not open.  One implementation per system (posix/, win32/), chosen by the
// build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movra::doctor::sys {

std::string Utf8(std::u16string_view text);
std::u16string Utf16(std::string_view text);

// Where the application-data folder comes from, and what the driver does
// when it is missing.
struct AppDataOrigin {
    std::string source;               // e.g. "APPDATA", "XDG_CONFIG_HOME", "HOME (~/.config)"
    bool createdWhenMissing = false;  // the driver creates it (mode 0700) before its own folder
};
AppDataOrigin DescribeAppData();

enum class PathKind { Missing, Folder, File, Other };
PathKind KindOf(const std::u16string& path);

// One entry of a section as the settings file holds it, with its line (0
// when the line cannot be told).
struct Entry {
    std::string key;
    std::string value;
    int line = 0;
};
// The entries of `section` in the file, in file order; nothing when the
// file cannot be read.  A missing file has no entries.
std::optional<std::vector<Entry>> SectionEntries(const std::u16string& file, const char* section);

// A byte-for-byte copy of the settings file (an empty file when it is
// missing) in a private folder, removed again by RemoveScratchCopy().  The
// copy's path; nothing on failure, with `error` saying why.
std::optional<std::u16string> MakeScratchCopy(const std::u16string& file, bool exists,
                                              std::string& error);
void RemoveScratchCopy(const std::u16string& copy);

// A serial port of this machine, under the name that goes into the settings
// file, with what is known about it.
struct Port {
    std::string name;
    std::string detail;
};
// `configured` is the configured port's name as the driver opens it (the
// device path without its "\\.\" prefix).
std::vector<Port> ListPorts(const std::string& configured);

// Why a port name that the driver could not open does not open.
struct PortProblem {
    std::string found;  // e.g. "/dev/ttyUSB0 is held by process 812 (minicom)"
    std::string fix;    // one sentence
};
PortProblem DiagnosePort(const std::string& portName);

// The device the driver opens for a port name, as a user would name it; two names of one
// device give the same text.
std::string DeviceShownFor(const std::string& portName);

bool InputIsTerminal();

}  // namespace movra::doctor::sys
