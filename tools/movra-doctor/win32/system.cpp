// movra-doctor's system services on Windows.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "settings/settings.h"
#include "system.h"

namespace movra::doctor::sys {

namespace {

// Gives a view for the W functions without copying, which works because wchar_t has 16 bits on
// Windows. The pointer is good only while the string lives unchanged; a temporary passed inside a
// call lasts until that call returns.
const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

// Changes ASCII letters only, whatever the locale, so the bytes of a UTF-8 character pass
// unchanged.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The carriage return is in the set because the settings file is read in binary mode, where
// getline leaves it at the end of a line. " COM3\r" becomes "COM3"; a text of blanks becomes
// empty.
std::string Trimmed(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

// The lines of a section's entries in an 8-bit file, in file order, for
// pointing a user at them; nothing when they cannot be told (a file in UTF-16,
// say).  Only the first section of a name counts, as for the driver.
std::vector<std::pair<std::string, int>> EntryLines(const std::u16string& file,
                                                    const std::string& section) {
    std::ifstream in(Utf8(file), std::ios::binary);
    std::string line;
    bool inSection = false;
    bool seen = false;
    std::vector<std::pair<std::string, int>> lines;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = Trimmed(line);
        if (!text.empty() && text[0] == '[') {
            // The next header of whatever name ends the section, so a later section with the same
            // name is not reached.
            if (inSection) {
                break;
            }
            // For "[axis]" the bracket is at 5 and the name is the 4 characters from index 1. With
            // no closing bracket the rest of the line is the name.
            const std::size_t end = text.find(']');
            inSection =
                !seen && SameName(Trimmed(text.substr(1, end == std::string::npos ? end : end - 1)),
                                  section);
            seen = seen || inSection;
        } else if (inSection && !text.empty() && text[0] != ';' && text[0] != '#') {
            // Lines without '=' are left out here, so this list can be shorter than what Windows
            // returns for the section; SectionEntries compares names before it takes a number.
            const std::size_t equals = text.find('=');
            if (equals != std::string::npos) {
                lines.emplace_back(Trimmed(text.substr(0, equals)), number);
            }
        }
    }
    return lines;
}

std::string ErrorText(DWORD error) {
    wchar_t buffer[256];
    // Inserts are ignored because there are no arguments to put in for a placeholder in the
    // system's message. A code without a message text falls back to its number, as in "error
    // 1234".
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, buffer, 256, nullptr);
    std::string text =
        n == 0 ? "error " + std::to_string(error)
               : Trimmed(Utf8(std::u16string(reinterpret_cast<const char16_t*>(buffer), n)));
    while (!text.empty() && (text.back() == '\n' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

// Opens a COM port as the driver does; the error when it does not open.
DWORD TryOpen(const std::string& name) {
    // The device prefix is needed for COM10 and above, which do not open by their bare name. A
    // share mode of 0 asks for the port alone, so a port held elsewhere fails here, and other
    // programs cannot open it until the handle is closed below.
    const std::string device = "\\\\.\\" + name;
    HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    CloseHandle(port);
    return ERROR_SUCCESS;
}

}  // namespace

std::string Utf8(std::u16string_view text) {
    // The conversion call treats a length of zero as an error, so empty text is answered before
    // it.
    if (text.empty()) {
        return {};
    }
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int size = static_cast<int>(text.size());
    // The first call measures and the second fills. The length is passed explicitly, so no closing
    // zero is needed in the view or counted in the result. If measuring fails, the result is an
    // empty string.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide, size, out.data(), n, nullptr, nullptr);
    }
    return out;
}

// The reverse of Utf8, with the same two calls; sizes are bytes on the way in and 16-bit units on
// the way out, so a two-byte "é" gives one unit.
std::u16string Utf16(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::u16string out(static_cast<std::size_t>(n > 0 ? n : 0), u'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), size, reinterpret_cast<wchar_t*>(out.data()),
                            n);
    }
    return out;
}

AppDataOrigin DescribeAppData() {
    return {"%APPDATA%, the user's roaming application-data folder", false};
}

// Missing is kept for the two errors that say the path is not there. Other errors, access denied
// for one, give Other, so that a file that exists but cannot be looked at is not taken for an
// absent one.
PathKind KindOf(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(Wide(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::Missing
                                                                              : PathKind::Other;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::Folder : PathKind::File;
}

// A missing file gives an empty list, while one that is there but does not open gives nothing, so
// a caller can tell the two apart. Repeated names are kept, with a line number for each header.
std::optional<std::vector<Header>> SectionHeaders(const std::u16string& file) {
    std::vector<Header> headers;
    if (KindOf(file) == PathKind::Missing) {
        return headers;
    }
    std::ifstream in(Utf8(file), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = Trimmed(line);
        if (!text.empty() && text[0] == '[') {
            const std::size_t end = text.find(']');
            headers.push_back(
                {Trimmed(text.substr(1, end == std::string::npos ? end : end - 1)), number});
        }
    }
    return headers;
}

std::optional<std::vector<Entry>> SectionEntries(const std::u16string& file,
                                                 const std::string& section) {
    std::vector<Entry> entries;
    if (KindOf(file) == PathKind::Missing) {
        return entries;
    }
    const std::u16string name = Utf16(section);
    // Room for 32,768 characters, closing zeros included; the call cuts a longer section to fit.
    std::vector<wchar_t> buffer(32768);
    const DWORD n =
        GetPrivateProfileSectionW(reinterpret_cast<const wchar_t*>(name.c_str()), buffer.data(),
                                  static_cast<DWORD>(buffer.size()), Wide(file));
    // "key=value", a zero after each, and one more at the end; the lines come
    // from the file itself, entry by entry in the same order.
    const auto lines = EntryLines(file, section);
    // Steps from string to string. For "a=1", zero, "bc=2", zero, zero, the entries start at 0 and
    // 4; the next position is 9, where the walk ends.
    for (DWORD at = 0; at < n && buffer[at] != L'\0';) {
        const std::u16string line(reinterpret_cast<const char16_t*>(&buffer[at]));
        at += static_cast<DWORD>(line.size()) + 1;
        const std::string text = Utf8(line);
        const std::size_t equals = text.find('=');
        Entry entry;
        entry.key = Trimmed(text.substr(0, equals));
        entry.value =
            equals == std::string::npos ? std::string() : Trimmed(text.substr(equals + 1));
        const std::size_t index = entries.size();
        // Position alone is not enough: where the two lists differ in length, the names at an
        // index may disagree, and the entry then keeps its default line rather than getting
        // another entry's.
        if (index < lines.size() && SameName(lines[index].first, entry.key)) {
            entry.line = lines[index].second;
        }
        entries.push_back(entry);
    }
    return entries;
}

// Puts a copy of the settings, or an empty file when there are none, in a folder of its own under
// the temporary folder. The caller passes the returned path to RemoveScratchCopy when done. On
// failure nothing is returned and error says why.
std::optional<std::u16string> MakeScratchCopy(const std::u16string& file, bool exists,
                                              std::string& error) {
    wchar_t temp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, temp);
    // When the path does not fit, the call returns the size it would need, so a value of MAX_PATH
    // or more means that temp was not filled.
    if (n == 0 || n >= MAX_PATH) {
        error = "no temporary folder";
        return std::nullopt;
    }
    std::u16string base(reinterpret_cast<const char16_t*>(temp), n);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        // CreateDirectoryW fails if the folder exists, so success means it is new. The attempt
        // number shifts the tick count, which gives the next try another name.
        const std::u16string folder =
            base + Utf16("movra-doctor." + std::to_string(GetCurrentProcessId()) + "." +
                         std::to_string(GetTickCount() + attempt));
        if (!CreateDirectoryW(Wide(folder), nullptr)) {
            continue;
        }
        const std::u16string copy = folder + u"\\" + kSettingsFileName;
        // Both ways refuse to overwrite an existing file: TRUE in the copy call, CREATE_NEW in the
        // other.
        const bool made = exists ? CopyFileW(Wide(file), Wide(copy), TRUE) != 0 : [&] {
            HANDLE h = CreateFileW(Wide(copy), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                return false;
            }
            CloseHandle(h);
            return true;
        }();
        if (!made) {
            // The error is read before the folder is removed, since that call may set a new one.
            error = "cannot copy the settings file: " + ErrorText(GetLastError());
            RemoveDirectoryW(Wide(folder));
            return std::nullopt;
        }
        return copy;
    }
    error = "cannot create a scratch folder in " + Utf8(base);
    return std::nullopt;
}

// The file goes first because only an empty folder can be removed. The path must be one from
// MakeScratchCopy: whatever file is named here is deleted.
void RemoveScratchCopy(const std::u16string& copy) {
    DeleteFileW(Wide(copy));
    RemoveDirectoryW(Wide(copy.substr(0, copy.rfind(u'\\'))));
}

// Gathers ports from the registry's list, then from trying COM1 to COM32, then from the configured
// name, which may lie beyond that range. A name already in the list is not added twice by the
// later steps.
std::vector<Port> ListPorts(const std::string& configured) {
    std::vector<Port> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        for (DWORD index = 0;; ++index) {
            wchar_t name[256];
            wchar_t data[256];
            // Both sizes are set anew for each value because the call overwrites them with what it
            // used.
            DWORD nameSize = 256;
            DWORD dataSize = sizeof data;
            DWORD type = 0;
            if (RegEnumValueW(key, index, name, &nameSize, nullptr, &type,
                              reinterpret_cast<BYTE*>(data), &dataSize) != ERROR_SUCCESS) {
                break;
            }
            if (type != REG_SZ) {
                continue;
            }
            // Registry strings need not end in a zero. "COM3" with its zero is 10 bytes, so index
            // 5 is set, just past it; a full buffer of 512 bytes would give 256, which is held to
            // 255, the last element.
            data[std::min<DWORD>(dataSize / sizeof(wchar_t), 255)] = L'\0';
            ports.push_back({Utf8(reinterpret_cast<const char16_t*>(data)),
                             "SERIALCOMM " + Utf8(reinterpret_cast<const char16_t*>(name))});
        }
        RegCloseKey(key);
    }
    auto listed = [&](const std::string& name) {
        for (const Port& port : ports) {
            if (SameName(port.name, name)) {
                return true;
            }
        }
        return false;
    };
    for (int number = 1; number <= 32; ++number) {
        const std::string name = "COM" + std::to_string(number);
        const DWORD error = TryOpen(name);
        if (listed(name)) {
            continue;
        }
        // A port that opens or is held elsewhere exists; with other errors, such as a name not
        // found, the number is passed over.
        if (error == ERROR_SUCCESS) {
            ports.push_back({name, "opens"});
        } else if (error == ERROR_ACCESS_DENIED) {
            ports.push_back({name, "in use by another program"});
        }
    }
    if (!configured.empty() && !listed(configured)) {
        const DWORD error = TryOpen(configured);
        if (error == ERROR_SUCCESS || error == ERROR_ACCESS_DENIED) {
            ports.push_back({configured, error == ERROR_SUCCESS ? "opens" : "in use"});
        }
    }
    return ports;
}

// Brings the spellings of a port to one form: "com3" and "\\.\com3" both give "\\.\COM3".
std::string DeviceShownFor(const std::string& portName) {
    std::string name = portName;
    if (name.rfind("\\\\.\\", 0) == 0) {
        name.erase(0, 4);
    }
    for (char& c : name) {
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return "\\\\.\\" + name;
}

std::string PortDriver(const std::string&) {
    return {};  // the SERIALCOMM list names a device, not a driver
}

AdapterFacts DescribeAdapter(const std::string& portName) {
    AdapterFacts facts;
    facts.device = portName;  // a COM port's name is its own; no rule gives it another
    return facts;
}

PortFacts ExaminePort(const std::string& portName) {
    PortFacts facts;
    facts.device = portName;
    // TryOpen adds the device prefix itself, so one in the given name has to go first.
    if (facts.device.rfind("\\\\.\\", 0) == 0) {
        facts.device.erase(0, 4);
    }
    const DWORD error = TryOpen(facts.device);
    switch (error) {
        case ERROR_SUCCESS:
            facts.fault = PortFault::None;  // it opens; its line settings are another matter
            break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            facts.fault = PortFault::Missing;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            facts.fault = PortFault::Busy;  // Windows does not say by whom
            break;
        default:
            facts.fault = PortFault::OpenFailed;
            facts.error = ErrorText(error);
            break;
    }
    return facts;
}

std::vector<Holder> PortHolders(const std::string& /*portName*/) {
    return {};  // a port opened without sharing has no other holder
}

// GetConsoleMode succeeds only on a console handle, so input from a file or pipe gives false.
bool InputIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool ErrorIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

namespace {

// Gives a job the signature CreateThread wants. The pointer is borrowed from the vector given to
// RunTogether, which outlives the thread because RunTogether waits.
DWORD WINAPI RunJob(LPVOID job) {
    (*static_cast<const std::function<void()>*>(job))();
    return 0;
}

}  // namespace

void OneAtATime(const std::function<void()>& job) {
    // One section for the whole program, so unrelated jobs wait for each other too. The
    // initialiser of ready runs once, even when several threads come here first together. A job
    // may call OneAtATime again, since the owning thread can re-enter a critical section.
    static CRITICAL_SECTION section;
    static const bool ready = [] {
        InitializeCriticalSection(&section);
        return true;
    }();
    (void)ready;
    EnterCriticalSection(&section);
    job();
    LeaveCriticalSection(&section);
}

void RunTogether(const std::vector<std::function<void()>>& jobs) {
    // The toolchain's C++ library has no std::thread: Windows threads.
    std::vector<HANDLE> threads;
    for (const auto& job : jobs) {
        HANDLE thread = CreateThread(nullptr, 0, RunJob,
                                     const_cast<void*>(static_cast<const void*>(&job)), 0, nullptr);
        if (thread == nullptr) {
            job();  // no thread to be had: this one does it
        } else {
            threads.push_back(thread);
        }
    }
    // Returning earlier would leave threads with pointers into a vector the caller may destroy.
    // Waiting one by one also avoids the limit of 64 handles in a single WaitForMultipleObjects
    // call.
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

}  // namespace movra::doctor::sys
