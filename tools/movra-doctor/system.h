// What movra-doctor asks of the operating system beyond the driver's own
// platform layer: where the application-data folder comes from, the settings
// file as it is written (its sections and entries with their lines), the
// serial ports of this machine and why one does not open.  Each answer is a
// fact; the checks turn facts into sentences.  One implementation per system
// (posix/, win32/), chosen by the build, and one for the tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movra::doctor::sys {

std::string Utf8(std::u16string_view text);
std::u16string Utf16(std::string_view text);

// Where the application-data folder comes from, and whether the driver makes
// it when it is missing.
struct AppDataOrigin {
    std::string source;               // e.g. "APPDATA", "XDG_CONFIG_HOME", "HOME (~/.config)"
    bool createdWhenMissing = false;  // the driver creates it (mode 0700) before its own folder
};
AppDataOrigin DescribeAppData();

enum class PathKind { Missing, Folder, File, Other };
PathKind KindOf(const std::u16string& path);

// ---- The settings file as written ------------------------------------------------

// One entry of a section, with its line (0 when the line cannot be told).
struct Entry {
    std::string key;
    std::string value;
    int line = 0;
};

// One section header, with its line.
struct Header {
    std::string name;
    int line = 0;
};

// Every section header of the file, in file order; nothing when the file
// cannot be read.  A missing file has none.
std::optional<std::vector<Header>> SectionHeaders(const std::u16string& file);

// The entries of the first section named `section` (names compared without
// regard to case, as the driver's reading does), in file order; nothing when
// the file cannot be read.  A missing file has no entries.
std::optional<std::vector<Entry>> SectionEntries(const std::u16string& file,
                                                 const std::string& section);

// A byte-for-byte copy of the settings file (an empty file when it is
// missing) in a private folder, on which the driver's reading is rehearsed.
// The copy's path; nothing on failure, with `error` saying why.
std::optional<std::u16string> MakeScratchCopy(const std::u16string& file, bool exists,
                                              std::string& error);
void RemoveScratchCopy(const std::u16string& copy);

// ---- Serial ports ----------------------------------------------------------------

// A serial port of this machine, under the name that goes into the settings
// file, with what is known about it ("serial device, driver ftdi_sio").
struct Port {
    std::string name;
    std::string detail;
};

// The driver behind a listed port: its kernel driver (Linux: ftdi_sio,
// serial) or its SERIALCOMM device (Windows: \Device\VCP0); empty when the
// system does not say.
std::string PortDriver(const std::string& portName);
// `configured` is the configured port's name as the driver opens it (the
// device path without its "\\.\" prefix).
std::vector<Port> ListPorts(const std::string& configured);

// The device the driver opens for a port name, as a user would name it; two
// names of one device give the same text.
std::string DeviceShownFor(const std::string& portName);

// What identifies the adapter behind a port, for a rule that gives it a
// stable name of its own: its device (/dev/ttyUSB0) and, for a USB adapter on
// Linux, its idVendor, idProduct and serial attributes; empty where the
// system does not say.
struct AdapterFacts {
    std::string device;
    std::string vendor;
    std::string product;
    std::string serial;
};
AdapterFacts DescribeAdapter(const std::string& portName);

// A process that has a port open.
struct Holder {
    std::string pid;
    std::string name;        // its command name, "unknown" when /proc does not say
    bool exclusive = false;  // it holds the port's exclusive lock
};

enum class PortFault {
    None,          // the device opens as a terminal and can be had
    Missing,       // no such device
    DanglingLink,  // a link whose target is gone (an adapter unplugged)
    NoPermission,  // the system refuses this user
    Busy,          // another program has it for itself
    NotSerial,     // it opens, but is no serial port
    OpenFailed,    // another reason, in `error`
};

// What the system says about a port name.
struct PortFacts {
    PortFault fault = PortFault::None;
    std::string device;      // the device file (Linux) or port (Windows) the name opens
    std::string linkTarget;  // DanglingLink: where the link points
    std::string error;       // OpenFailed: the system's reason, in words
    // NoPermission (Linux):
    std::string owner;
    std::string group;
    unsigned mode = 0;               // permission bits
    std::string user;                // this process's user
    bool groupMayReadWrite = false;  // the owning group may read and write it
    bool inGroupNow = false;         // this process is in the owning group
    bool listedInGroup = false;      // the account is listed in it (a new login joins it)
    // Every other process that has the port open (Linux: from /proc); for a
    // Missing device, those that still hold the node that went away.
    std::vector<Holder> holders;
};
PortFacts ExaminePort(const std::string& portName);

// Every other process that has the port open, also while this one has it.
std::vector<Holder> PortHolders(const std::string& portName);

// ---- The session -------------------------------------------------------------------

bool InputIsTerminal();
bool ErrorIsTerminal();

// Runs the jobs at once, each on a thread of its own, and returns when all
// have ended.
void RunTogether(const std::vector<std::function<void()>>& jobs);

// Runs `job` while no other thread runs a job through this.
void OneAtATime(const std::function<void()>& job);

}  // namespace movra::doctor::sys
