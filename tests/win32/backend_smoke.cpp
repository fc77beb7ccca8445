// Exercises the Windows backend against the real system (or Wine): the
// folders, the settings file and, when a port is named, a serial port whose
// far end is driven by run_backend_smoke.py.  Prints "N passed, N failed"
// and exits non-zero on any failure.
//
//   backend_smoke.exe            files and settings only
//   backend_smoke.exe COM5       and the serial port COM5 with its peer
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "platform/win32/line_state.h"

namespace platform = movra::platform;

namespace {

// Both counters are changed only through Check; main prints them last and turns a non-zero
// `failed` into exit code 1.
int passed = 0;
int failed = 0;

void Check(bool ok, const char* what) {
    // The conditional yields the counter itself, not a copy, so the increment lands on whichever
    // of the two was picked.
    ++(ok ? passed : failed);
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
}

// Prints an observation that touches neither counter, so whichever outcome is noted leaves the
// exit code alone.
void Note(const char* what) {
    std::printf("note %s\n", what);
}

// wchar_t is a 16-bit unit on Windows, so the cast keeps every unit as it is. The text is copied
// up to its terminating zero.
std::u16string U16(const wchar_t* text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text));
}

// The pointer belongs to `text` and is good only while that string lives unchanged. A temporary
// lasts to the end of the full expression, which is enough for a call such as DeleteFileW(W(folder
// + name)).
const wchar_t* W(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

// For printed messages only, since it loses information: each UTF-16 unit from 0x80 up becomes one
// '?', so a character stored as a surrogate pair shows as two.
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) {
        out += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return out;
}

// Uses the steady clock, so a change of the system time cannot bend a measurement. The cast drops
// the fraction: 299.9 ms counts as 299.
long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// An empty result stands for an empty file as well as for one that could not be opened; callers
// that search the bytes for expected text fail in both cases.
std::string ReadWholeFile(const std::u16string& path) {
    std::string bytes;
    HANDLE file = CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return bytes;
    }
    char chunk[512];
    DWORD got = 0;
    // At the end of the file ReadFile still succeeds but delivers 0 bytes, so the count has to be
    // tested too or the loop would never end.
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        bytes.append(chunk, got);
    }
    CloseHandle(file);
    return bytes;
}

// CREATE_ALWAYS discards whatever the file held before, and the bytes go out without any line-end
// conversion, so the caller writes \r\n itself.
void WriteWholeFile(const std::u16string& path, const std::string& bytes) {
    HANDLE file = CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD put = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
    CloseHandle(file);
}

// ---- Folders and paths ---------------------------------------------------------

void TestAppDataFolder() {
    char16_t path[platform::kPathUnits] = {};
    Check(platform::GetAppDataFolder(path), "GetAppDataFolder succeeds");
    const std::u16string folder(path);
    std::printf("     app data: %s\n", Narrow(folder).c_str());
    const DWORD attributes = GetFileAttributesW(W(folder));
    // INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would also look set for
    // a missing folder; the first comparison rules that out.
    Check(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
          "the app-data folder exists and is a folder");
}

void TestAppendPath() {
    // One AppendPath call: `path` is what the buffer holds beforehand, `name` is what gets added,
    // and `fits` selects which of the two outcomes is checked.
    struct Case {
        const char* what;
        std::u16string path;
        std::u16string name;
        bool fits;
        std::u16string expected;  // when it fits
    };
    const std::u16string longFolder = u"C:\\" + std::u16string(250, u'a');  // 253 units
    // The length cases sit on either side of the limit: 253 + 1 separator + 5 = 259 units still
    // leave room for the terminator, while a sixth letter makes 260 and does not.
    const Case cases[] = {
        {"adds one separator", u"C:\\data", u"Movra", true, u"C:\\data\\Movra"},
        {"keeps an existing separator", u"C:\\data\\", u"Movra", true, u"C:\\data\\Movra"},
        {"fills the buffer to the last unit", longFolder, u"bcdef", true,
         longFolder + u"\\bcdef"},  // 259 units and the terminator
        {"one unit too long", longFolder, u"bcdefg", false, u""},
        {"far too long", longFolder, std::u16string(100, u'x'), false, u""},
    };
    for (const Case& c : cases) {
        char16_t buffer[platform::kPathUnits] = {};
        // copy() writes no terminating zero; the zero-filled buffer supplies it, which is why the
        // buffer is made afresh for each case.
        c.path.copy(buffer, c.path.size());
        const bool ok = platform::AppendPath(buffer, c.name.c_str());
        const std::u16string result(buffer);
        const std::string what = std::string("AppendPath ") + c.what;
        if (c.fits) {
            Check(ok && result == c.expected, what.c_str());
        } else {
            // A refusal must leave the buffer as it was: neither a separator nor a part of the
            // name may have been added before the lack of room was noticed.
            Check(!ok && result == c.path, (what + ": false, path unchanged").c_str());
        }
    }
}

// Only composes a name; the folder itself is made by TestCreateFolder. The process id and tick
// count keep the names of separate runs apart.
std::u16string MakeScratchFolder() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its result with a backslash, so the name can follow directly.
    std::u16string folder = U16(temp) + u"movra-smoke-";
    for (char c : std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount())) {
        // The text consists of digits and a hyphen only, so widening each char gives the same
        // character in UTF-16.
        folder += static_cast<char16_t>(c);
    }
    return folder;
}

// The two calls depend on their order: the first needs the folder to be absent, the second needs
// it there. The folder then stays for the settings tests, which all write into it.
void TestCreateFolder(const std::u16string& folder) {
    Check(platform::CreateFolder(folder.c_str()) == platform::FolderResult::Created,
          "CreateFolder makes a new folder");
    Check(platform::CreateFolder(folder.c_str()) == platform::FolderResult::AlreadyExists,
          "CreateFolder again reports it exists");
    // Two levels are missing here, so a CreateFolder that quietly made the parents as well would
    // fail this check.
    const std::u16string orphan = folder + u"\\missing\\child";
    Check(platform::CreateFolder(orphan.c_str()) == platform::FolderResult::Failed,
          "CreateFolder under a missing parent fails");
}

// ---- Settings file ---------------------------------------------------------------

void TestSettingsFileAccess(const std::u16string& folder) {
    const std::u16string path = folder + u"\\access.ini";
    // The call is expected to have a side effect: it creates the missing file. The next check
    // looks for it through the system, and the holders below need it, since they open with
    // OPEN_EXISTING.
    Check(platform::TestSettingsFileAccess(path.c_str()), "a missing settings file is accepted");
    Check(GetFileAttributesW(W(path)) != INVALID_FILE_ATTRIBUTES, "... and created");

    // `share` is what the other handle allows to others. With 0 the holder itself bars access;
    // with read and write sharing it does not, so the refusal has to come from the way the tested
    // call opens the file.
    struct Holder {
        const char* what;
        DWORD share;
    };
    const Holder holders[] = {
        {"refused while another handle holds it without sharing", 0},
        {"refused while another handle holds it, even sharing", FILE_SHARE_READ | FILE_SHARE_WRITE},
    };
    for (const Holder& h : holders) {
        HANDLE other = CreateFileW(W(path), GENERIC_READ, h.share, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        // The holder must really have opened the file; otherwise a refusal for some unrelated
        // reason would count as a pass.
        Check(other != INVALID_HANDLE_VALUE && !platform::TestSettingsFileAccess(path.c_str()),
              h.what);
        CloseHandle(other);
    }
    // Shows that the refusals were due to the holders, and that the earlier calls left nothing
    // behind that blocks the file.
    Check(platform::TestSettingsFileAccess(path.c_str()), "accepted again once released");

    const std::u16string unreachable = folder + u"\\missing\\settings.ini";
    Check(!platform::TestSettingsFileAccess(unreachable.c_str()),
          "refused when it cannot be created");
}

void TestSettingsRoundTrip(const std::u16string& folder) {
    const std::u16string path = folder + u"\\settings.ini";
    // Bytes the settings calls must leave alone.
    WriteWholeFile(path, "; kept comment\r\n[Other]\r\nkeep=this\r\n");

    struct Entry {
        const char16_t* section;
        const char16_t* key;
        const char16_t* value;
    };
    // The order matters: Port is written as COM5 first and as COM7 last, so the later reads must
    // give COM7 and COM5 must have vanished from the file. Smallest and Largest are the two ends
    // of the 32-bit range.
    const Entry entries[] = {
        {u"Movra", u"Port", u"COM5"},          {u"Movra", u"Text", u"two words and more"},
        {u"Movra", u"Negative", u"-42"},       {u"Movra", u"Smallest", u"-2147483648"},
        {u"Movra", u"Largest", u"2147483647"}, {u"Axes", u"X", u"1000"},
        {u"Movra", u"Port", u"COM7"},  // replaces the first entry
    };
    for (const Entry& e : entries) {
        Check(platform::WriteSettingText(e.section, e.key, e.value, path.c_str()),
              ("WriteSettingText [" + Narrow(e.section) + "] " + Narrow(e.key) + "=" +
               Narrow(e.value))
                  .c_str());
    }

    // `size` is the room, terminator included, that the call is told it has; it must stay below
    // the 40 units of the buffer in the loop, because the unit at index `size` is examined too.
    struct TextRead {
        const char16_t* section;
        const char16_t* key;
        int size;
        const char16_t* expected;
    };
    const TextRead texts[] = {
        {u"Movra", u"Port", 32, u"COM7"}, {u"Movra", u"Text", 32, u"two words and more"},
        {u"Movra", u"Text", 4, u"two"},  // cut to size - 1, terminated
        {u"Movra", u"Missing", 32, u""},  {u"Nowhere", u"Port", 32, u""},
        {u"Other", u"keep", 32, u"this"},
    };
    for (const TextRead& t : texts) {
        char16_t value[40];  // room behind the largest size to see overruns
        // The filler makes a stray write visible. With size 4, "two" takes units 0 to 2 and the
        // terminator unit 3, so unit 4 must still be '#'.
        std::fill(std::begin(value), std::end(value), u'#');
        const int copied = platform::ReadSettingText(t.section, t.key, value, t.size, path.c_str());
        const std::u16string expected(t.expected);
        const std::string what = "ReadSettingText [" + Narrow(t.section) + "] " + Narrow(t.key) +
                                 " size " + std::to_string(t.size) + " -> \"" + Narrow(expected) +
                                 "\"";
        // The returned count leaves out the terminator: 3 for the cut "two", and 0 for a missing
        // key or section, which also has to give an empty text.
        Check(copied == static_cast<int>(expected.size()) && std::u16string(value) == expected &&
                  value[t.size] == u'#',
              what.c_str());
    }

    struct IntRead {
        const char16_t* section;
        const char16_t* key;
        std::int32_t expected;
    };
    // The missing key is not an error: the read still returns true and gives 0.
    const IntRead ints[] = {
        {u"Axes", u"X", 1000},
        {u"Movra", u"Negative", -42},
        {u"Movra", u"Smallest", INT32_MIN},
        {u"Movra", u"Largest", INT32_MAX},
        {u"Movra", u"Missing", 0},
    };
    for (const IntRead& i : ints) {
        // No entry expects 12345, so a call that returns true without storing a number is caught.
        std::int32_t got = 12345;
        const bool ok = platform::ReadSettingInt(i.section, i.key, path.c_str(), got);
        const std::string what = "ReadSettingInt " + Narrow(i.key) + " = " +
                                 std::to_string(i.expected) + " (got " + std::to_string(got) + ")";
        Check(ok && got == i.expected, what.c_str());
    }

    // Looks at the raw bytes instead of using ReadSettingText, so that the comment line, which no
    // key lookup would return, can be checked as well.
    const std::string bytes = ReadWholeFile(path);
    Check(bytes.find("; kept comment") != std::string::npos &&
              bytes.find("keep=this") != std::string::npos,
          "the file's other lines stay");
    Check(bytes.find("COM5") == std::string::npos, "a replaced value is gone from the file");

    const std::u16string unwritable = folder + u"\\missing\\settings.ini";
    Check(!platform::WriteSettingText(u"Movra", u"Port", u"COM5", unwritable.c_str()),
          "WriteSettingText fails when the file cannot be written");
}

// Whether a read tells "no such entry" (the core then writes the default back)
// from "the file could not be read" (it must not).
void TestSettingsReadFailures(const std::u16string& folder) {
    const std::u16string path = folder + u"\\readable.ini";
    // The reads below rely on these two entries: "COM3" gives the expected 4 units, and -7 differs
    // from the 0 that stands for no value.
    Check(platform::WriteSettingText(u"Movra", u"Port", u"COM3", path.c_str()) &&
              platform::WriteSettingText(u"Movra", u"Speed", u"-7", path.c_str()),
          "a settings file to read");

    struct Case {
        const char* what;
        std::u16string path;
        DWORD heldWithSharing;  // kNotHeld: no other handle
        int expectedUnits;      // -1: could not be read
    };
    // Zero is a real share mode, meaning no sharing at all, so "not held" needs a value of its
    // own.
    constexpr DWORD kNotHeld = 0xFFFFFFFF;
    const Case cases[] = {
        {"a present entry", path, kNotHeld, 4},
        {"a present entry while another handle shares the file", path,
         FILE_SHARE_READ | FILE_SHARE_WRITE, 4},
        {"no file: no entry", folder + u"\\none.ini", kNotHeld, 0},
        {"the file held by another handle without sharing", path, 0, -1},
        {"a folder in place of the file", folder, kNotHeld, -1},
    };
    // Each case reads the text and then the number under the same conditions, so the two calls
    // must agree on whether the file was readable.
    for (const Case& c : cases) {
        HANDLE other = INVALID_HANDLE_VALUE;
        if (c.heldWithSharing != kNotHeld) {
            other = CreateFileW(W(c.path), GENERIC_READ, c.heldWithSharing, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        char16_t value[16];
        std::fill(std::begin(value), std::end(value), u'#');
        const int units = platform::ReadSettingText(u"Movra", u"Port", value, 16, c.path.c_str());
        // Only the count separates the two empty outcomes: 0 for no entry, -1 for an unreadable
        // file. The text must be empty in both, with none of the '#' filler left at its start.
        Check(units == c.expectedUnits &&
                  std::u16string(value) == (c.expectedUnits > 0 ? u"COM3" : u""),
              (std::string("ReadSettingText, ") + c.what + ": " + std::to_string(c.expectedUnits) +
               " (got " + std::to_string(units) + ")")
                  .c_str());
        std::int32_t number = 12345;
        const bool read = platform::ReadSettingInt(u"Movra", u"Speed", c.path.c_str(), number);
        const bool readable = c.expectedUnits >= 0;
        // The number is 0 both for a missing entry and for an unreadable file, so callers have to
        // go by the returned bool. With no file the result is true and 0; with the file locked it
        // is false and 0.
        Check(read == readable && number == (c.expectedUnits > 0 ? -7 : 0),
              (std::string("ReadSettingInt, ") + c.what + ": " + (readable ? "true" : "false") +
               " (got " + (read ? "true " : "false ") + std::to_string(number) + ")")
                  .c_str());
        // The handle has to go before the next case: if the sharing holder stayed open, the later
        // open without sharing would itself be refused, and that case would no longer test what it
        // names.
        if (other != INVALID_HANDLE_VALUE) {
            CloseHandle(other);
        }
    }

    // The entry exists and has a value, so the 0 here comes from the lack of room and not from a
    // missing key. The filler shows that the terminator was really stored.
    char16_t one[1] = {u'#'};
    Check(platform::ReadSettingText(u"Movra", u"Port", one, 1, path.c_str()) == 0 && one[0] == 0,
          "ReadSettingText with room for the terminator only: 0, empty");
}

// RemoveDirectoryW removes only an empty folder, so a test that leaves another file there must add
// its name to this list.
void RemoveScratchFolder(const std::u16string& folder) {
    for (const char16_t* name : {u"\\access.ini", u"\\settings.ini", u"\\readable.ini"}) {
        DeleteFileW(W(folder + name));
    }
    RemoveDirectoryW(W(folder));
}

// ---- Trace and time -------------------------------------------------------------

void TestTraceAndSleep() {
    // The trace text is not examined; these two calls only have to return.
    platform::WriteDebugText(u"movra smoke: wide trace\n");
    platform::WriteDebugBytes("movra smoke: byte trace\n");
    // Taken after the trace calls, so that their time is not counted as sleep.
    const auto start = std::chrono::steady_clock::now();
    platform::SleepMilliseconds(300);
    const long long slept = MillisecondsSince(start);
    // The full time is slept; the upper bound only catches a sleep far too long.
    Check(slept >= 290 && slept < 3000,
          ("SleepMilliseconds(300) took " + std::to_string(slept) + " ms").c_str());
}

// ---- Line state <-> DCB -----------------------------------------------------------

// A DCB whose every field differs from every other one.  The one-bit fields
// take bit `pattern` of their own index, so over the patterns any two of them
// differ at least once and a mix-up between them shows.
DCB PatternDcb(int pattern) {
    // Index 5 is binary 101, so its field is set in patterns 0 and 2 and clear in 1 and 3. Indexes
    // 1 to 11 fit in four bits, so patterns 0 to 3 already tell any two apart; in pattern 4 all
    // these fields are clear.
    const auto bit = [pattern](unsigned index) { return ((index >> pattern) & 1u) != 0; };
    const auto k = static_cast<unsigned>(pattern);
    DCB dcb = {};
    dcb.DCBlength = 28 + k;
    dcb.BaudRate = 115200 + k;
    dcb.fBinary = bit(1);
    dcb.fParity = bit(2);
    dcb.fOutxCtsFlow = bit(3);
    dcb.fOutxDsrFlow = bit(4);
    // Over the five patterns this runs 0, 1, 2, 3, 0 while fRtsControl runs 1, 2, 3, 0, 1. The two
    // never match, so swapping them shows in every pattern.
    dcb.fDtrControl = k % 4;
    dcb.fDsrSensitivity = bit(5);
    dcb.fTXContinueOnXoff = bit(6);
    dcb.fOutX = bit(7);
    dcb.fInX = bit(8);
    dcb.fErrorChar = bit(9);
    dcb.fNull = bit(10);
    dcb.fRtsControl = (k + 1) % 4;
    dcb.fAbortOnError = bit(11);
    // The field is 17 bits wide, hence the mask. Pattern 0 gives 0x1A5A5 and pattern 1 gives
    // 0x1A5A4.
    dcb.fDummy2 = (0x1A5A5u ^ k) & 0x1FFFFu;
    dcb.wReserved = static_cast<WORD>(0x0101 + k);
    dcb.XonLim = static_cast<WORD>(0x0202 + k);
    dcb.XoffLim = static_cast<WORD>(0x0303 + k);
    dcb.ByteSize = static_cast<BYTE>(5 + k);
    // Takes each parity value from 0 to 4 once over the patterns, while StopBits goes 1, 2, 0, 1,
    // 2 and so differs from it each time.
    dcb.Parity = static_cast<BYTE>(k % 5);
    dcb.StopBits = static_cast<BYTE>((k + 1) % 3);
    dcb.XonChar = static_cast<char>(0x11 + k);
    dcb.XoffChar = static_cast<char>(0x13 + k);
    dcb.ErrorChar = static_cast<char>(0x21 + k);
    dcb.EofChar = static_cast<char>(0x1A + k);
    dcb.EvtChar = static_cast<char>(0x41 + k);
    dcb.wReserved1 = static_cast<WORD>(0x0404 + k);
    return dcb;
}

void TestLineStateMapping() {
    using platform::win32::DcbFromLineState;
    using platform::win32::LineStateFromDcb;
    // Five patterns are needed to reach all five parity values; four would do for the one-bit
    // fields and the control values.
    for (int pattern = 0; pattern < 5; ++pattern) {
        const DCB dcb = PatternDcb(pattern);
        const platform::LineState s = LineStateFromDcb(dcb);
        // Compared field by field, because the round trip below cannot see two fields that are
        // swapped in both directions: the second swap would undo the first.
        const bool each =
            s.length == dcb.DCBlength && s.baudRate == dcb.BaudRate &&
            s.binary == (dcb.fBinary != 0) && s.parityCheck == (dcb.fParity != 0) &&
            s.outCtsFlow == (dcb.fOutxCtsFlow != 0) && s.outDsrFlow == (dcb.fOutxDsrFlow != 0) &&
            static_cast<DWORD>(s.dtrControl) == dcb.fDtrControl &&
            s.dsrSensitivity == (dcb.fDsrSensitivity != 0) &&
            s.txContinueOnXoff == (dcb.fTXContinueOnXoff != 0) && s.outX == (dcb.fOutX != 0) &&
            s.inX == (dcb.fInX != 0) && s.errorChar == (dcb.fErrorChar != 0) &&
            s.discardNulls == (dcb.fNull != 0) &&
            static_cast<DWORD>(s.rtsControl) == dcb.fRtsControl &&
            s.abortOnError == (dcb.fAbortOnError != 0) && s.reservedBits == dcb.fDummy2 &&
            s.reserved == dcb.wReserved && s.xonLimit == dcb.XonLim && s.xoffLimit == dcb.XoffLim &&
            s.byteSize == dcb.ByteSize && static_cast<BYTE>(s.parity) == dcb.Parity &&
            static_cast<BYTE>(s.stopBits) == dcb.StopBits && s.xonChar == dcb.XonChar &&
            s.xoffChar == dcb.XoffChar && s.errorCharValue == dcb.ErrorChar &&
            s.eofChar == dcb.EofChar && s.eventChar == dcb.EvtChar && s.reserved1 == dcb.wReserved1;
        const std::string name = "line state pattern " + std::to_string(pattern);
        Check(each, (name + ": every DCB field lands in its LineState field").c_str());
        const DCB back = DcbFromLineState(s);
        // A byte comparison is sound because the DCB has no padding: 12 bytes up to the end of the
        // bit fields, three 16-bit words, eight single bytes and a last 16-bit word make 28.
        Check(std::memcmp(&back, &dcb, sizeof dcb) == 0,
              (name + ": the DCB is rebuilt byte for byte").c_str());
    }
}

// ---- Serial port (the peer answers the lines we send) ----------------------------

bool Send(platform::Handle port, const char* line) {
    std::uint32_t written = 0;
    const auto size = static_cast<std::uint32_t>(std::strlen(line));
    // A short write counts as a failure, since the peer would otherwise wait for the rest of a
    // line. The terminating zero is not sent.
    return platform::WritePort(port, line, size, written) && written == size;
}

// One ReadPort, with how long it took.
struct Read {
    bool ok = false;
    // Starts at a count that no check expects, so a ReadPort that leaves it unset cannot pass as a
    // time-out with 0 bytes.
    std::uint32_t count = 99;
    unsigned char byte = 0;
    long long milliseconds = 0;
};

// Waits until at least `count` bytes wait in the port's input, without taking them; false only
// after a generous time.
bool WaitForInput(platform::Handle port, DWORD count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        DWORD errors = 0;
        COMSTAT status{};
        // A failing call ends the wait at once, without using up the ten seconds.
        if (!ClearCommError(static_cast<HANDLE>(port), &errors, &status)) {
            return false;
        }
        // cbInQue counts bytes that have been received but not yet read; looking at it leaves them
        // in place for the ReadOne or DiscardInput that follows.
        if (status.cbInQue >= count) {
            return true;
        }
        Sleep(5);
    }
    return false;
}

// The clock runs around ReadPort alone. How long the call may wait is decided by the time-outs set
// on the port, not here.
Read ReadOne(platform::Handle port) {
    Read r;
    const auto start = std::chrono::steady_clock::now();
    r.ok = platform::ReadPort(port, &r.byte, r.count);
    r.milliseconds = MillisecondsSince(start);
    return r;
}

// The steps form one conversation with the peer: each answer must be read or discarded before the
// next command, or a later read would pick up the wrong byte.
void TestSerialPort(const char* portName) {
    const std::string device = std::string("\\\\.\\") + portName;
    platform::Handle port = platform::OpenPort(device.c_str());
    Check(port != platform::NoHandle(), ("OpenPort " + device).c_str());
    // Everything below needs the open port, so the test stops here with the one failure already
    // counted.
    if (port == platform::NoHandle()) {
        return;
    }

    platform::Handle second = platform::OpenPort(device.c_str());
    Note(second == platform::NoHandle() ? "a second OpenPort of the open port is refused"
                                        : "a second OpenPort of the open port SUCCEEDS");
    platform::CloseHandle(second);

    platform::LineState read;
    Check(platform::GetLineState(port, read) && read.length == platform::kLineStateLength,
          "GetLineState gives a 28-byte record");
    std::printf("     as found: %u baud, %u bits, parity %u, stop %u, dtr %u, rts %u\n",
                read.baudRate, read.byteSize, static_cast<unsigned>(read.parity),
                static_cast<unsigned>(read.stopBits), static_cast<unsigned>(read.dtrControl),
                static_cast<unsigned>(read.rtsControl));

    // Starts from the state just read, so that fields not set below, such as the XON and XOFF
    // characters, go back to the driver as they came.
    platform::LineState wanted = read;
    wanted.length = platform::kLineStateLength;
    wanted.baudRate = 115200;
    wanted.byteSize = 8;
    wanted.parity = platform::Parity::None;
    wanted.stopBits = platform::StopBits::One;
    wanted.binary = true;
    wanted.parityCheck = false;
    // With flow control off in both directions, the transfers do not depend on the peer's
    // handshake signals or on XON and XOFF characters.
    wanted.outCtsFlow = false;
    wanted.outDsrFlow = false;
    wanted.outX = false;
    wanted.inX = false;
    wanted.dtrControl = platform::LineControl::Enable;
    wanted.rtsControl = platform::LineControl::Enable;
    Check(platform::SetLineState(port, wanted), "SetLineState 115200 8N1");

    platform::LineState back;
    Check(platform::GetLineState(port, back), "GetLineState after setting");
    Check(back.baudRate == 115200 && back.byteSize == 8 && back.parity == platform::Parity::None &&
              back.stopBits == platform::StopBits::One,
          "the port reads back 115200 8N1");
    Check(back.outCtsFlow == wanted.outCtsFlow && back.outDsrFlow == wanted.outDsrFlow &&
              back.outX == wanted.outX && back.inX == wanted.inX &&
              back.xonChar == wanted.xonChar && back.xoffChar == wanted.xoffChar &&
              back.eofChar == wanted.eofChar && back.errorCharValue == wanted.errorCharValue &&
              back.eventChar == wanted.eventChar,
          "the fields carried over read back unchanged");
    // Printed without a check, so a driver that reports different values here does not fail the
    // run.
    std::printf("     read back: dtr %u, rts %u, binary %d, xon/xoff limits %u/%u\n",
                static_cast<unsigned>(back.dtrControl), static_cast<unsigned>(back.rtsControl),
                back.binary, back.xonLimit, back.xoffLimit);

    // For this combination of read values Windows returns waiting bytes at once, and otherwise
    // waits up to 2000 ms for the first one to arrive. A write gets 100 ms in total, whatever its
    // length.
    const platform::PortTimeouts timeouts{platform::kTimeoutForever, platform::kTimeoutForever,
                                          2000, 0, 100};
    Check(platform::SetPortTimeouts(port, timeouts),
          "SetPortTimeouts MAXDWORD/MAXDWORD/2000/0/100");

    // The peer checks the line settings on its side and answers Y or N.
    Check(Send(port, "STATE\r\n"), "WritePort of a whole line");
    Read r = ReadOne(port);
    Check(r.ok && r.count == 1 && r.byte == 'Y', "the peer sees 115200 8N1 on its side");

    // The 2000 ms time-out is waited out; the upper bound leaves room for a busy machine but stays
    // below two time-outs.
    r = ReadOne(port);
    Check(r.ok && r.count == 0 && r.milliseconds >= 1900 && r.milliseconds < 3900,
          ("ReadPort with nothing sent times out: count 0 after " + std::to_string(r.milliseconds) +
           " ms")
              .c_str());

    Check(Send(port, "PING\r\n"), "WritePort PING");
    // Waiting first keeps the peer's reaction time out of the measurement, so the read below is
    // timed only for fetching a byte that is already there.
    Check(WaitForInput(port, 1), "the answer to PING waits in the port");
    // "At once": far below the 2000 ms a read waits for a byte that is not there.
    r = ReadOne(port);
    Check(r.ok && r.count == 1 && r.byte == 'K' && r.milliseconds < 1000,
          ("a waiting byte is read at once (" + std::to_string(r.milliseconds) + " ms)").c_str());

    Check(Send(port, "LATER\r\n"), "WritePort LATER");
    r = ReadOne(port);  // the peer answers after 500 ms
    // Ended by the byte, not by the 2000 ms time-out.
    Check(r.ok && r.count == 1 && r.byte == 'L' && r.milliseconds >= 400 && r.milliseconds < 1900,
          ("a byte arriving during the wait ends it (" + std::to_string(r.milliseconds) + " ms)")
              .c_str());

    Check(Send(port, "FLOOD\r\n"), "WritePort FLOOD");
    // All three bytes must have arrived before the discard; one still on its way would survive it
    // and turn up in the read below.
    Check(WaitForInput(port, 3), "the answer to FLOOD waits in the port");
    Check(platform::DiscardInput(port), "DiscardInput");
    // Passes only after the full 2000 ms time-out has run with no byte turning up.
    r = ReadOne(port);
    Check(r.ok && r.count == 0, "nothing is left to read after DiscardInput");

    platform::CloseHandle(port);
    port = platform::OpenPort(device.c_str());
    Check(port != platform::NoHandle(), "the port opens again after CloseHandle");
    // Set again on the new handle, so that the read after the hang-up is given the same time-outs
    // as the earlier ones.
    Check(platform::SetPortTimeouts(port, timeouts), "SetPortTimeouts on the reopened port");

    // The peer closes its end: how the port reports a hang-up.
    Check(Send(port, "HANGUP\r\n"), "WritePort HANGUP");
    // Gives the peer time to act on the command before the port is tried.
    platform::SleepMilliseconds(500);
    r = ReadOne(port);
    const DWORD readError = GetLastError();
    // What a driver does after a hang-up is only recorded, not judged, so no result here changes
    // the counters. The error number means something only when the call gave false.
    std::printf("note after hang-up ReadPort gives %s, count %u, after %lld ms (error %lu)\n",
                r.ok ? "true" : "false", r.count, r.milliseconds, readError);
    std::uint32_t written = 0;
    const bool wrote = platform::WritePort(port, "x", 1, written);
    const DWORD writeError = GetLastError();
    std::printf("note after hang-up WritePort gives %s, written %u (error %lu)\n",
                wrote ? "true" : "false", written, writeError);
    platform::CloseHandle(port);
    platform::CloseHandle(platform::NoHandle());  // ignored
}

}  // namespace

int main(int argc, char** argv) {
    TestAppDataFolder();
    TestAppendPath();
    // The tests up to RemoveScratchFolder share this folder: TestCreateFolder has to run first
    // because it makes it, and the removal has to come after the last test that uses it.
    const std::u16string folder = MakeScratchFolder();
    TestCreateFolder(folder);
    TestSettingsFileAccess(folder);
    TestSettingsRoundTrip(folder);
    TestSettingsReadFailures(folder);
    RemoveScratchFolder(folder);
    TestTraceAndSleep();
    TestLineStateMapping();
    // The port test runs only when a port is named, because without a peer answering at the far
    // end its checks would fail.
    if (argc > 1) {
        TestSerialPort(argv[1]);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
