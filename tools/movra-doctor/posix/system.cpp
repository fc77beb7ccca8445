// movra-doctor's system facts on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/posix/paths.h"
#include "platform/posix/profile_text.h"
#include "platform/posix/utf.h"
#include "settings/settings.h"
#include "system.h"

namespace movra::doctor::sys {

namespace {

// A variable that is set but empty counts as not set. The text belongs to the environment and must
// not be freed.
const char* EnvValue(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != 0) ? value : nullptr;
}

bool ReadFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream bytes;
    // For an empty file this inserts nothing and marks `bytes` as failed, not `in`. The result
    // rests on `in` alone, so an empty file counts as read, with empty content.
    bytes << in.rdbuf();
    content = bytes.str();
    return !in.bad();
}

// The file's content; an empty text when it is missing, nothing when it
// cannot be read.
std::optional<std::string> Content(const std::u16string& file) {
    // The two outcomes must stay apart: an empty text lets the callers report no sections, while
    // nothing tells them that the file is there but its content is unknown.
    const std::string path = Utf8(file);
    if (::access(path.c_str(), F_OK) != 0) {
        return std::string();
    }
    std::string content;
    if (!ReadFile(path, content)) {
        return std::nullopt;
    }
    return content;
}

std::string ReadLink(const std::string& path) {
    char target[4096];
    // readlink writes no terminating null, so the string is built from the returned length. A
    // failure, such as a process that has just ended or belongs to another user, gives an empty
    // text that matches no device.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) {
        return {};
    }
    return std::string(target, static_cast<std::size_t>(n));
}

std::string RealPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result, which has to be freed here. A path that
    // can't be resolved comes back unchanged, so a port that is not there still has a name to
    // show.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// Gives an empty text for a file that is missing or can't be read; the callers take that as "not
// known" for attributes in /sys and /proc.
std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A folder that can't be opened gives an empty list. That is normal under /proc, where processes
// end during the walk and other users' descriptors are closed to this one.
std::vector<std::string> FolderNames(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes repeated runs list ports in the same order.
    std::sort(names.begin(), names.end());
    return names;
}

// The file the driver opens for a port name.
std::string DeviceFile(const std::string& portName) {
    // An empty result means that the name can't be turned into a device path; ExaminePort and
    // PortHolders test for it before they call stat.
    char file[platform::posix::kDeviceFileBytes];
    if (!platform::posix::PortDeviceFile(portName.c_str(), file)) {
        return {};
    }
    return file;
}

std::string ProcessName(const std::string& pid) {
    // The process may have ended since its number was read, hence the stand-by name.
    const std::string comm = FirstLine("/proc/" + pid + "/comm");
    return comm.empty() ? "unknown" : comm;
}

// Processes that hold an exclusive lock on the device (the driver's way of
// keeping a port to itself), as /proc/locks shows them.
std::vector<std::string> LockHolders(const struct stat& device) {
    std::vector<std::string> holders;
    std::ifstream locks("/proc/locks");
    std::string line;
    // The place in a lock line reads like "00:05:345", with the inode last. The colon in front
    // keeps inode 345 from matching one that ends in "12345".
    const std::string wanted = ":" + std::to_string(device.st_ino);
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string number, kind, mode, access, pid, where;
        words >> number >> kind >> mode >> access >> pid >> where;
        // A process still waiting for a lock has "->" in the second column, so `kind` is not
        // "FLOCK" there and it isn't taken for a holder. This program's own locks are left out
        // too.
        if (kind == "FLOCK" && where.size() > wanted.size() &&
            where.compare(where.size() - wanted.size(), wanted.size(), wanted) == 0 &&
            std::to_string(::getpid()) != pid) {
            holders.push_back(pid);
        }
    }
    return holders;
}

// Processes other than this one with the device open, from their descriptor
// links in /proc.
std::vector<std::string> OpenedBy(const std::string& device) {
    // The comparison is by text with the link's target, so callers pass the resolved path: a
    // /dev/serial/by-id name would never match. Processes whose descriptors this user may not read
    // go unnoticed here, and Holders makes up for some of them from the lock table.
    std::vector<std::string> holders;
    const std::string self = std::to_string(::getpid());
    for (const std::string& pid : FolderNames("/proc")) {
        // Only the folders named by digits alone are processes; the rest of /proc is skipped.
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
            continue;
        }
        for (const std::string& fd : FolderNames("/proc/" + pid + "/fd")) {
            if (ReadLink("/proc/" + pid + "/fd/" + fd) == device) {
                holders.push_back(pid);
                // One match is enough, so a process with several descriptors on the port is listed
                // once.
                break;
            }
        }
    }
    return holders;
}

// The pseudo-terminal number of a /dev/pts/N device, or -1.
int PtsNumber(const std::string& device) {
    // "/dev/pts/3" gives 3, while "/dev/pts/ptmx" and the bare folder give -1.
    constexpr std::string_view kPts = "/dev/pts/";
    if (device.rfind(kPts, 0) != 0 || device.size() == kPts.size() ||
        device.find_first_not_of("0123456789", kPts.size()) != std::string::npos) {
        return -1;
    }
    return std::atoi(device.c_str() + kPts.size());
}

// Whether the process holds the master side of pseudo-terminal `number`: it
// is the terminal's other end (a simulated controller), not a competitor.
bool HoldsMasterOf(const std::string& pid, int number) {
    const std::string fds = "/proc/" + pid + "/fd/";
    for (const std::string& fd : FolderNames(fds)) {
        const std::string target = ReadLink(fds + fd);
        // Masters of different terminals share this link target, so the link alone can't say which
        // terminal it is; the number has to come from fdinfo.
        if (target != "/dev/ptmx" && target != "/dev/pts/ptmx") {
            continue;
        }
        std::ifstream info("/proc/" + pid + "/fdinfo/" + fd);
        std::string line;
        while (std::getline(info, line)) {
            // The label has 10 characters, and atoi skips the blank space between it and the
            // number.
            if (line.rfind("tty-index:", 0) == 0 && std::atoi(line.c_str() + 10) == number) {
                return true;
            }
        }
    }
    return false;
}

std::vector<Holder> Holders(const std::string& device, const struct stat& st) {
    // Joins two sources: the descriptor links find programs that hold the port without a lock, and
    // the lock table also names processes whose descriptors are closed to this user.
    const std::vector<std::string> locking = LockHolders(st);
    const std::string resolved = RealPath(device);
    std::vector<std::string> pids = OpenedBy(resolved);
    const int pts = PtsNumber(resolved);
    if (pts >= 0) {
        // Done before the lock holders are added, so a process that has the master side but also a
        // lock on the device is listed after all.
        std::erase_if(pids, [&](const std::string& pid) { return HoldsMasterOf(pid, pts); });
    }
    for (const std::string& pid : locking) {
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) {
            pids.push_back(pid);
        }
    }
    std::vector<Holder> holders;
    for (const std::string& pid : pids) {
        // Tells a program that locked the port from one that merely has it open.
        const bool exclusive = std::find(locking.begin(), locking.end(), pid) != locking.end();
        holders.push_back({pid, ProcessName(pid), exclusive});
    }
    return holders;
}

// Processes that still hold a device node that has gone (a USB adapter
// pulled out while a program had it open): their descriptor links name it
// with " (deleted)" after it.
std::vector<Holder> RemovedNodeHolders(const std::string& device) {
    std::vector<Holder> holders;
    // Marked as not exclusive, because with the node gone there is no inode to look up in the lock
    // table.
    for (const std::string& pid : OpenedBy(device + " (deleted)")) {
        holders.push_back({pid, ProcessName(pid), false});
    }
    return holders;
}

// The UART chips of the 8250 family by the type number the kernel reports
// (serial_core's PORT_ numbers, part of its user interface).
std::string UartName(const std::string& type) {
    // A type that is not in the table gives an empty text, and TtyDetail then names no chip.
    static const std::pair<const char*, const char*> kUarts[] = {
        {"1", "8250"},    {"2", "16450"}, {"3", "16550"},   {"4", "16550A"},    {"6", "16650"},
        {"7", "16650V2"}, {"8", "16750"}, {"10", "16C950"}, {"14", "NS16550A"},
    };
    for (const auto& [number, name] : kUarts) {
        if (type == number) {
            return name;
        }
    }
    return {};
}

// Whether the kernel prints its messages on the tty `name`.
bool IsKernelConsole(const std::string& name) {
    // The kernel can have several consoles, listed in one line as in "tty0 ttyS0". Reading whole
    // words keeps ttyS1 from matching ttyS10.
    std::istringstream active(FirstLine("/sys/class/tty/console/active"));
    std::string console;
    while (active >> console) {
        if (console == name) {
            return true;
        }
    }
    return false;
}

std::string LastPart(const std::string& path) {
    // Without a slash, rfind's npos plus one wraps to 0 and the whole text is returned, so an
    // empty link stays empty.
    return path.substr(path.rfind('/') + 1);
}

// The kernel driver of the hardware behind a tty.  Since Linux 6.5 the serial
// core puts devices of its own between a UART's tty and its hardware, on the
// "serial-base" bus, whose drivers ("port", "ctrl") say nothing of the port.
std::string DriverOf(const std::string& sys) {
    // Resolved first, because the climb below cuts folders off the path and needs the real device
    // tree for that. From /sys/devices/pnp0/00:05/00:05:0/00:05:0.0 it goes up twice, to 00:05. A
    // missing subsystem link reads as empty and ends the climb.
    std::string device = RealPath(sys + "/device");
    while (LastPart(ReadLink(device + "/subsystem")) == "serial-base") {
        device = device.substr(0, device.rfind('/'));
    }
    return LastPart(ReadLink(device + "/driver"));
}

// What is known of a tty with a device behind it: its kernel driver, and for
// a UART its chip and I/O address (how a PC's firmware names its COM ports).
std::string TtyDetail(const std::string& name) {
    const std::string sys = "/sys/class/tty/" + name;
    const std::string driver = DriverOf(sys);
    std::string detail = driver.empty() ? "serial device" : "serial device, driver " + driver;
    std::string chip = UartName(FirstLine(sys + "/type"));
    const std::string ioPort = FirstLine(sys + "/port");
    // An address of 0x0 counts as none, and then only the chip is named.
    if (!chip.empty() && !ioPort.empty() && ioPort != "0x0") {
        chip += " UART at I/O " + ioPort;
    } else if (!chip.empty()) {
        chip += " UART";
    }
    if (IsKernelConsole(name)) {
        // `chip` collects what goes in the brackets, whether or not a chip is known: "serial
        // device, driver serial (16550A UART at I/O 0x3F8; the kernel's console)" or "serial
        // device (the kernel's console)".
        chip += chip.empty() ? "the kernel's console" : "; the kernel's console";
    }
    return chip.empty() ? detail : detail + " (" + chip + ")";
}

bool InGroupNow(gid_t group) {
    // Asked separately, since the list from getgroups need not contain the effective group.
    if (::getegid() == group) {
        return true;
    }
    // A size of 0 asks only for the number of groups; the second call fills the list and must
    // return the same number to be used.
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 0));
    if (count > 0 && ::getgroups(count, groups.data()) == count) {
        return std::find(groups.begin(), groups.end(), group) != groups.end();
    }
    return false;
}

bool ListedInGroup(const char* user, gid_t group) {
    if (user == nullptr) {
        return false;
    }
    // Looks in the account database, where InGroupNow looks at the running process. A user added
    // to the group who has not logged in again is listed here but not in the group now.
    const struct group* entry = ::getgrgid(group);
    if (entry == nullptr) {
        return false;
    }
    for (char** member = entry->gr_mem; *member != nullptr; ++member) {
        if (std::strcmp(*member, user) == 0) {
            return true;
        }
    }
    // The member list need not name users who have the group as their primary one, so the
    // account's own entry is checked too.
    const struct passwd* account = ::getpwnam(user);
    return account != nullptr && account->pw_gid == group;
}

void DescribePermission(const struct stat& st, PortFacts& facts) {
    // These lookups may reuse one static buffer, so the owner's name is copied into `facts` before
    // getpwuid is called again for the current user. An id without an entry is shown as its
    // number.
    const struct group* group = ::getgrgid(st.st_gid);
    facts.group = group != nullptr ? group->gr_name : std::to_string(st.st_gid);
    const struct passwd* owner = ::getpwuid(st.st_uid);
    facts.owner = owner != nullptr ? owner->pw_name : std::to_string(st.st_uid);
    const struct passwd* account = ::getpwuid(::geteuid());
    const char* user = account != nullptr ? account->pw_name : nullptr;
    facts.user = user != nullptr ? user : std::to_string(::geteuid());
    // Keeps the permission bits and drops the file type that st_mode also carries.
    facts.mode = static_cast<unsigned>(st.st_mode & 07777);
    // Both bits are needed: a device with mode 0660 passes, one with 0640 does not.
    facts.groupMayReadWrite = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    facts.inGroupNow = InGroupNow(st.st_gid);
    facts.listedInGroup = ListedInGroup(user, st.st_gid);
}

// The facts of a device that exists: whether it opens, and for whom.
void ExamineDevice(const std::string& device, const struct stat& st, PortFacts& facts) {
    // Non-blocking, so that the open does not wait for a modem's carrier signal, and with
    // O_NOCTTY, so that the port can't become this process's controlling terminal.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because the calls below may change errno.
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            facts.fault = PortFault::NoPermission;
            DescribePermission(st, facts);
        } else if (error == EBUSY) {
            facts.fault = PortFault::Busy;  // another program set the terminal exclusive
        } else {
            facts.fault = PortFault::OpenFailed;
            facts.error = std::strerror(error);
        }
        // Looked up after a failed open too, so that a busy port can be shown with the program
        // that has it.
        facts.holders = Holders(device, st);
        return;
    }
    // A device that opens is then tried with the driver's kind of lock, without waiting. If the
    // lock is gained, closing the only descriptor below gives it up again.
    if (::isatty(fd) != 1) {
        facts.fault = PortFault::NotSerial;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        facts.fault = PortFault::Busy;
    }
    ::close(fd);
    facts.holders = Holders(device, st);
}

}  // namespace

AppDataOrigin DescribeAppData() {
    const platform::posix::AppDataLookup lookup = platform::posix::LookUpAppData();
    return {platform::posix::AppDataSourceName(lookup.source),
            platform::posix::CreatesMissingAppData(lookup.source)};
}

PathKind KindOf(const std::u16string& path) {
    struct stat st {};
    if (::stat(Utf8(path).c_str(), &st) != 0) {
        // ENOTDIR means that a file stands where the path needs a folder, so nothing can exist at
        // that path. Other failures, such as a folder closed to this user, don't prove that and
        // give Other.
        return errno == ENOENT || errno == ENOTDIR ? PathKind::Missing : PathKind::Other;
    }
    if (S_ISDIR(st.st_mode)) {
        return PathKind::Folder;
    }
    return S_ISREG(st.st_mode) ? PathKind::File : PathKind::Other;
}

std::optional<std::vector<Header>> SectionHeaders(const std::u16string& file) {
    const std::optional<std::string> content = Content(file);
    if (!content) {
        return std::nullopt;
    }
    std::vector<Header> headers;
    // The names are copied into strings of their own, because `content` ends with this call.
    for (const auto& header : platform::posix::profile::SectionHeaders(*content)) {
        headers.push_back(Header{std::string(header.name), header.line});
    }
    return headers;
}

std::optional<std::vector<Entry>> SectionEntries(const std::u16string& file,
                                                 const std::string& section) {
    const std::optional<std::string> content = Content(file);
    if (!content) {
        return std::nullopt;
    }
    std::vector<Entry> entries;
    // Copies key and value for the same reason; the line number lets a finding point into the
    // file.
    for (const auto& entry : platform::posix::profile::SectionEntries(*content, section)) {
        entries.push_back(Entry{std::string(entry.key), std::string(entry.value), entry.line});
    }
    return entries;
}

std::optional<std::u16string> MakeScratchCopy(const std::u16string& file, bool exists,
                                              std::string& error) {
    const char* tmp = EnvValue("TMPDIR");
    std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/movra-doctor.XXXXXX";
    // mkdtemp replaces the X's inside `folder` itself, so from here on it holds the real name, and
    // the folder is new and open to this user alone.
    if (::mkdtemp(folder.data()) == nullptr) {
        error = "cannot create a scratch folder in " + folder.substr(0, folder.rfind('/')) + ": " +
                std::strerror(errno);
        return std::nullopt;
    }
    // A folder of its own lets the copy keep the settings file's usual name.
    const std::string copy = folder + "/" + Utf8(kSettingsFileName);
    std::string content;
    // When the file does not exist `content` stays empty and an empty copy is made, so the
    // rehearsed reading works on a file either way.
    if (exists && !ReadFile(Utf8(file), content)) {
        error = "cannot read " + Utf8(file) + ": " + std::strerror(errno);
        ::rmdir(folder.c_str());
        return std::nullopt;
    }
    std::ofstream out(copy, std::ios::binary);
    out << content;
    // Closed before the test, since a full disk may show only when the buffered bytes are written
    // out.
    out.close();
    if (!out) {
        error = "cannot write the scratch copy " + copy;
        ::unlink(copy.c_str());
        ::rmdir(folder.c_str());
        return std::nullopt;
    }
    // From here the caller owns the copy and has to pass this path to RemoveScratchCopy.
    return Utf16(copy);
}

void RemoveScratchCopy(const std::u16string& copy) {
    // The file goes first, because rmdir removes only an empty folder. Pass only a path from
    // MakeScratchCopy, as the folder around the file is removed as well.
    const std::string path = Utf8(copy);
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

std::vector<Port> ListPorts(const std::string& configured) {
    std::vector<Port> ports;
    std::vector<std::string> seen;
    const std::string byId = "/dev/serial/by-id";
    // The by-id links come first because their names stay with an adapter, while a ttyUSB number
    // can change when it is plugged in again.
    for (const std::string& name : FolderNames(byId)) {
        const std::string link = byId + "/" + name;
        const std::string target = RealPath(link);
        ports.push_back({link, "-> " + target});
        // Noted under its target, so the second loop does not list the same adapter again as
        // /dev/ttyUSB0.
        seen.push_back(target);
    }
    for (const std::string& name : FolderNames("/sys/class/tty")) {
        const std::string sys = "/sys/class/tty/" + name;
        struct stat st {};
        if (::stat((sys + "/device").c_str(), &st) != 0) {
            continue;  // a virtual terminal, not a port
        }
        // A legacy 8250 slot without a UART behind it reports type 0.
        if (name.rfind("ttyS", 0) == 0 && FirstLine(sys + "/type") == "0") {
            continue;
        }
        const std::string device = "/dev/" + name;
        if (std::find(seen.begin(), seen.end(), device) != seen.end()) {
            continue;
        }
        ports.push_back({device, TtyDetail(name)});
        seen.push_back(device);
    }
    const std::string configuredDevice = DeviceFile(configured);
    const std::string resolved = RealPath(configuredDevice);
    // A pseudo-terminal has no hardware in /sys/class/tty, so the loop above can't find it; it is
    // listed here when the settings name it, directly or through a link.
    if (resolved.rfind("/dev/pts/", 0) == 0 &&
        std::find(seen.begin(), seen.end(), resolved) == seen.end()) {
        ports.push_back({configuredDevice, resolved == configuredDevice
                                               ? "pseudo-terminal"
                                               : "pseudo-terminal " + resolved});
    }
    return ports;
}

std::string DeviceShownFor(const std::string& portName) {
    // The device itself, so that a link (/dev/serial/by-id/...) and its target are one port.
    return RealPath(DeviceFile(portName));
}

std::string PortDriver(const std::string& portName) {
    // Links are followed first, since /sys/class/tty knows a port only by its kernel name.
    const std::string device = DeviceShownFor(portName);
    return DriverOf("/sys/class/tty/" + device.substr(device.rfind('/') + 1));
}

AdapterFacts DescribeAdapter(const std::string& portName) {
    AdapterFacts facts;
    facts.device = DeviceShownFor(portName);
    const std::string kernelName = facts.device.substr(facts.device.rfind('/') + 1);
    // The tty's device in sysfs, then up its parents to the USB device that
    // carries the attributes a udev rule matches with ATTRS{...}.
    std::string at = RealPath("/sys/class/tty/" + kernelName + "/device");
    // Goes up one folder at a time and stops at /sys/devices. For an adapter at
    // .../1-2/1-2:1.0/ttyUSB0 the second step reaches 1-2, which has idVendor.
    for (; at.size() > std::string_view("/sys/devices").size(); at.erase(at.rfind('/'))) {
        std::string vendor;
        // Read only to learn whether the attribute exists here; FirstLine then fetches the values
        // without their line end.
        if (ReadFile(at + "/idVendor", vendor)) {
            facts.vendor = FirstLine(at + "/idVendor");
            facts.product = FirstLine(at + "/idProduct");
            facts.serial = FirstLine(at + "/serial");
            // The nearest match is the adapter; the hubs further up have an idVendor of their own.
            break;
        }
    }
    // The ids stay empty for a port without a USB device above it, such as a built-in UART.
    return facts;
}

PortFacts ExaminePort(const std::string& portName) {
    PortFacts facts;
    facts.device = DeviceFile(portName);
    struct stat st {};
    if (facts.device.empty() || ::stat(facts.device.c_str(), &st) != 0) {
        struct stat link {};
        // stat follows links and lstat does not, so when only lstat succeeds the name is a link
        // whose target can't be reached, typically an adapter that was pulled out.
        if (!facts.device.empty() && ::lstat(facts.device.c_str(), &link) == 0) {
            facts.fault = PortFault::DanglingLink;
            facts.linkTarget = ReadLink(facts.device);
        } else {
            facts.fault = PortFault::Missing;
            // The node is gone, but a program may still hold the old one open.
            facts.holders = RemovedNodeHolders(facts.device);
        }
        return facts;
    }
    ExamineDevice(facts.device, st, facts);
    return facts;
}

// Unlike ExaminePort, this neither opens nor locks the device, so it leaves the port undisturbed.
// A port that is not there gives an empty list.
std::vector<Holder> PortHolders(const std::string& portName) {
    const std::string device = DeviceFile(portName);
    struct stat st {};
    if (device.empty() || ::stat(device.c_str(), &st) != 0) {
        return {};
    }
    return Holders(device, st);
}

bool InputIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

bool ErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

void OneAtATime(const std::function<void()>& job) {
    // One mutex for the whole process, shared by unrelated callers. It is not recursive, so a job
    // must not call OneAtATime again, or it would wait for itself.
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    job();
}

// Gives each job a thread of its own and returns when the last has ended, so jobs may refer to the
// caller's locals. A job must not let an exception out, since that would end the program, and data
// that jobs share needs a lock such as OneAtATime.
void RunTogether(const std::vector<std::function<void()>>& jobs) {
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    for (const auto& job : jobs) {
        threads.emplace_back(job);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace movra::doctor::sys
