// movra-doctor's system services on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/posix/profile_text.h"
#include "platform/posix/utf.h"
#include "system.h"

namespace movra::doctor::sys {

namespace {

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
    bytes << in.rdbuf();
    content = bytes.str();
    return !in.bad();
}

std::string ReadLink(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) {
        return {};
    }
    return std::string(target, static_cast<std::size_t>(n));
}

std::string RealPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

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
    std::sort(names.begin(), names.end());
    return names;
}

// The path the driver opens for a port name: a name with a slash as it is,
// any other under /dev.
std::string DevicePath(const std::string& portName) {
    std::string name = portName;
    if (name.rfind("\\\\.\\", 0) == 0) {
        name.erase(0, 4);
    }
    return name.empty() || name[0] == '/' ? name : "/dev/" + name;
}

std::string ProcessName(const std::string& pid) {
    const std::string comm = FirstLine("/proc/" + pid + "/comm");
    return comm.empty() ? "unknown" : comm;
}

// Processes that hold an exclusive lock on the device (the driver's way of
// keeping a port to itself), as /proc/locks shows them.
std::vector<std::string> LockHolders(const struct stat& device) {
    std::vector<std::string> holders;
    std::ifstream locks("/proc/locks");
    std::string line;
    const std::string wanted = ":" + std::to_string(device.st_ino);
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string number, kind, mode, access, pid, where;
        words >> number >> kind >> mode >> access >> pid >> where;
        if (kind == "FLOCK" && where.size() > wanted.size() &&
            where.compare(where.size() - wanted.size(), wanted.size(), wanted) == 0 &&
            std::to_string(::getpid()) != pid) {
            holders.push_back(pid);
        }
    }
    return holders;
}

// Processes with the device open, from their descriptor links in /proc.
std::vector<std::string> OpenedBy(const std::string& device) {
    std::vector<std::string> holders;
    const std::string self = std::to_string(::getpid());
    for (const std::string& pid : FolderNames("/proc")) {
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
            continue;
        }
        for (const std::string& fd : FolderNames("/proc/" + pid + "/fd")) {
            if (ReadLink("/proc/" + pid + "/fd/" + fd) == device) {
                holders.push_back(pid);
                break;
            }
        }
    }
    return holders;
}

std::string NameList(const std::vector<std::string>& pids) {
    std::string text;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        text += i == 0 ? "" : (i + 1 == pids.size() ? " and " : ", ");
        text += pids[i] + " (" + ProcessName(pids[i]) + ")";
    }
    return text;
}

bool InGroupNow(gid_t group) {
    if (::getegid() == group) {
        return true;
    }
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
    const struct group* entry = ::getgrgid(group);
    if (entry == nullptr) {
        return false;
    }
    for (char** member = entry->gr_mem; *member != nullptr; ++member) {
        if (std::strcmp(*member, user) == 0) {
            return true;
        }
    }
    const struct passwd* account = ::getpwnam(user);
    return account != nullptr && account->pw_gid == group;
}

}  // namespace

std::string Utf8(std::u16string_view text) {
    return platform::posix::ToUtf8(text);
}

std::u16string Utf16(std::string_view text) {
    return platform::posix::ToUtf16(text);
}

AppDataOrigin DescribeAppData() {
    // The same order as the driver: the first that is set and not empty.
    if (EnvValue("APPDATA") != nullptr) {
        return {"APPDATA", false};
    }
    if (EnvValue("XDG_CONFIG_HOME") != nullptr) {
        return {"XDG_CONFIG_HOME", true};
    }
    if (EnvValue("HOME") != nullptr) {
        return {"HOME (~/.config)", true};
    }
    return {"none of APPDATA, XDG_CONFIG_HOME and HOME is set", false};
}

PathKind KindOf(const std::u16string& path) {
    struct stat st {};
    if (::stat(Utf8(path).c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? PathKind::Missing : PathKind::Other;
    }
    if (S_ISDIR(st.st_mode)) {
        return PathKind::Folder;
    }
    return S_ISREG(st.st_mode) ? PathKind::File : PathKind::Other;
}

std::optional<std::vector<Entry>> SectionEntries(const std::u16string& file, const char* section) {
    std::string content;
    const std::string path = Utf8(file);
    if (::access(path.c_str(), F_OK) != 0) {
        return std::vector<Entry>{};
    }
    if (!ReadFile(path, content)) {
        return std::nullopt;
    }
    std::vector<Entry> entries;
    for (const auto& entry : platform::posix::profile::SectionEntries(content, section)) {
        entries.push_back(Entry{std::string(entry.key), std::string(entry.value), entry.line});
    }
    return entries;
}

std::optional<std::u16string> MakeScratchCopy(const std::u16string& file, bool exists,
                                              std::string& error) {
    const char* tmp = EnvValue("TMPDIR");
    std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/movra-doctor.XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        error = "cannot create a scratch folder in " + folder.substr(0, folder.rfind('/')) + ": " +
                std::strerror(errno);
        return std::nullopt;
    }
    const std::string copy = folder + "/MetaMorph.ini";
    std::string content;
    if (exists && !ReadFile(Utf8(file), content)) {
        error = "cannot read " + Utf8(file) + ": " + std::strerror(errno);
        ::rmdir(folder.c_str());
        return std::nullopt;
    }
    std::ofstream out(copy, std::ios::binary);
    out << content;
    out.close();
    if (!out) {
        error = "cannot write the scratch copy " + copy;
        ::unlink(copy.c_str());
        ::rmdir(folder.c_str());
        return std::nullopt;
    }
    return Utf16(copy);
}

void RemoveScratchCopy(const std::u16string& copy) {
    const std::string path = Utf8(copy);
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

std::vector<Port> ListPorts(const std::string& configured) {
    std::vector<Port> ports;
    std::vector<std::string> seen;
    const std::string byId = "/dev/serial/by-id";
    for (const std::string& name : FolderNames(byId)) {
        const std::string link = byId + "/" + name;
        const std::string target = RealPath(link);
        ports.push_back({link, "-> " + target});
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
        std::string driver = ReadLink(sys + "/device/driver");
        driver = driver.substr(driver.rfind('/') + 1);
        ports.push_back(
            {device, driver.empty() ? "serial device" : "serial device, driver " + driver});
        seen.push_back(device);
    }
    const std::string configuredDevice = DevicePath(configured);
    const std::string resolved = RealPath(configuredDevice);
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
    return RealPath(DevicePath(portName));
}

PortProblem DiagnosePort(const std::string& portName) {
    const std::string device = DevicePath(portName);
    struct stat st {};
    if (device.empty() || ::stat(device.c_str(), &st) != 0) {
        struct stat link {};
        if (!device.empty() && ::lstat(device.c_str(), &link) == 0) {
            return {device + " is a link to " + ReadLink(device) + ", which does not exist",
                    "Plug the controller in, or set name= in [port] to one of the ports listed."};
        }
        return {device + " does not exist",
                "Plug the controller in, or set name= in [port] to one of the ports listed."};
    }
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            const struct group* group = ::getgrgid(st.st_gid);
            const std::string groupName =
                group != nullptr ? group->gr_name : std::to_string(st.st_gid);
            const struct passwd* account = ::getpwuid(::geteuid());
            const char* user = account != nullptr ? account->pw_name : nullptr;
            const std::string userName = user != nullptr ? user : std::to_string(::geteuid());
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            const std::string found = "no permission to open " + device + " (owner group " +
                                      groupName + ", mode " + mode + "); user " + userName;
            if (InGroupNow(st.st_gid)) {
                return {found + " is in " + groupName + ", but the group may not read and write it",
                        "Give the group read and write access to " + device +
                            " (a udev rule), or ask the administrator."};
            }
            if (ListedInGroup(user, st.st_gid)) {
                return {
                    found + " is listed in " + groupName + ", but this session started before that",
                    "Log out and in again (or run: newgrp " + groupName + ")."};
            }
            return {found + " is not in " + groupName, "Add yourself to " + groupName +
                                                           " (sudo usermod -aG " + groupName + " " +
                                                           userName + ") and log in again."};
        }
        return {"cannot open " + device + ": " + std::strerror(error),
                "Check the device and its cable; set name= in [port] to one of the ports listed."};
    }
    PortProblem problem;
    if (::isatty(fd) != 1) {
        problem = {device + " is not a serial port (not a terminal device)",
                   "Set name= in [port] to one of the ports listed."};
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        std::vector<std::string> holders = LockHolders(st);
        if (holders.empty()) {
            holders = OpenedBy(RealPath(device));
        }
        problem.found = device + " is busy: another program holds it" +
                        (holders.empty() ? std::string(" (/proc does not show which)")
                                         : ": process " + NameList(holders));
        problem.fix = holders.empty()
                          ? "Close the program that uses the port (a terminal program, another "
                            "host) and try again."
                          : "Close " + ProcessName(holders.front()) + " (or end process " +
                                holders.front() + ") and try again.";
    } else {
        problem = {device + " opens, but its line settings could not be applied",
                   "Check that " + device +
                       " is a serial port that supports 8N1 at the "
                       "configured speed."};
    }
    ::close(fd);
    return problem;
}

bool InputIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

}  // namespace movra::doctor::sys
