/*
 * Runs the platform calls against one in-memory World, so a test can script ports, settings and
 * failures and then inspect what the code under test did. A call that can fail passes through
 * Fails, which numbers it and may make it fail, before it changes ports, files or folders. Port
 * calls turn a handle into a Port with World::PortFor, and settings calls look for the path among
 * the INI texts first and among the entry maps second. Time is the counter World::now, moved only
 * by reads and sleeps; Deliver stamps input with arrival times that ReadPort and DiscardInput
 * compare with it.
 */
#include "platform/test/fake_platform.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/posix/profile_text.h"
#include "platform/posix/utf.h"
#include "text/decimal.h"

namespace movra::fake {

namespace {

World* world = new World();  // never destroyed: outlives every test's statics

// Counts a call that can fail and tells whether the countdown fails it.
bool Fails(Call call) {
    World& w = *world;
    ++w.callCount;
    w.calls.push_back(call);
    const bool fail =
        w.failAt != 0 && (w.callCount == w.failAt || (w.failFromThenOn && w.callCount > w.failAt));
    if (fail && w.firedAt == 0) {
        w.firedAt = w.callCount;
    }
    return fail;
}

std::u16string Text(const char16_t* text) {
    return text == nullptr ? std::u16string() : std::u16string(text);
}

// The INI text of a settings file held as text, or none.
std::string* IniText(const char16_t* path) {
    const auto file = world->iniFiles.find(Text(path));
    return file == world->iniFiles.end() ? nullptr : &file->second;
}

std::optional<std::u16string> IniValue(const std::string& text, const char16_t* section,
                                       const char16_t* key) {
    const auto value = platform::posix::profile::FindValue(
        text, platform::posix::ToUtf8(Text(section)), platform::posix::ToUtf8(Text(key)));
    if (!value) {
        return std::nullopt;
    }
    return platform::posix::ToUtf16(*value);
}

// The value of a key, from a file held as text or as entries.
std::optional<std::u16string> ValueOf(const char16_t* section, const char16_t* key,
                                      const char16_t* path) {
    if (const std::string* text = IniText(path)) {
        return IniValue(*text, section, key);
    }
    // Indexing adds an empty file for an unknown path, so a mere read makes the access test find
    // that path present.
    const auto& file = world->files[path];
    const auto entry = file.find({section, key});
    if (entry == file.end()) {
        return std::nullopt;
    }
    return entry->second;
}

}  // namespace

const char* CallName(Call call) {
    // Without a default case a compiler can warn when a new Call value has no name here; a value
    // outside the enumerators ends at the "?" below.
    switch (call) {
        case Call::GetAppDataFolder:
            return "GetAppDataFolder";
        case Call::AppendPath:
            return "AppendPath";
        case Call::CreateFolder:
            return "CreateFolder";
        case Call::TestSettingsFileAccess:
            return "TestSettingsFileAccess";
        case Call::ReadSettingText:
            return "ReadSettingText";
        case Call::ReadSettingInt:
            return "ReadSettingInt";
        case Call::WriteSettingText:
            return "WriteSettingText";
        case Call::OpenPort:
            return "OpenPort";
        case Call::GetLineState:
            return "GetLineState";
        case Call::SetLineState:
            return "SetLineState";
        case Call::SetPortTimeouts:
            return "SetPortTimeouts";
        case Call::ReadPort:
            return "ReadPort";
        case Call::WritePort:
            return "WritePort";
        case Call::DiscardInput:
            return "DiscardInput";
    }
    return "?";
}

World& TheWorld() {
    return *world;
}

// Assigns in place, so a reference from TheWorld() stays good, while references to its ports do
// not. A handle kept from before names the new port at the same index once that one is open.
void Reset() {
    *world = World();
}

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) {
        // Units from 0x80 to 0xFF become one raw byte, not UTF-8: U+00E9 gives the byte 0xE9.
        out.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
    }
    return out;
}

// The reference points into the ports vector, so adding another port may invalidate it. Handles
// survive that because they hold an index, not an address.
Port& World::AddPort(const std::string& devicePath) {
    Port port;
    port.devicePath = devicePath;
    // What a freshly plugged-in port reports before the driver sets it up.
    port.line.length = platform::kLineStateLength;
    port.line.baudRate = 9600;
    port.line.byteSize = 7;
    port.line.parity = platform::Parity::Even;
    port.line.outCtsFlow = true;
    port.line.dtrControl = platform::LineControl::Enable;
    port.line.rtsControl = platform::LineControl::Handshake;
    port.line.xonChar = 0x11;
    port.line.xoffChar = 0x13;
    port.line.eofChar = 0x1A;
    port.line.reservedBits = 0x5;
    port.line.reserved1 = 0x77;
    ports.push_back(std::move(port));
    return ports.back();
}

Port* World::PortFor(platform::Handle handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    // With two ports the valid handles are kHandleBase + 1 and + 2; the base itself and + 3 are
    // both turned away before the vector is indexed.
    if (value <= kHandleBase || value - kHandleBase > ports.size()) {
        return nullptr;
    }
    Port& port = ports[value - kHandleBase - 1];
    // A closed port counts as no port, which is what makes calls on a handle fail after
    // CloseHandle.
    return port.open ? &port : nullptr;
}

platform::Handle World::HandleOf(const Port& port) const {
    // Pointer subtraction requires the element inside ports itself; a copy of a Port has no valid
    // index.
    const auto index = static_cast<std::uintptr_t>(&port - ports.data());
    return reinterpret_cast<platform::Handle>(kHandleBase + index + 1);
}

int World::OpenPortCount() const {
    return static_cast<int>(
        std::count_if(ports.begin(), ports.end(), [](const Port& p) { return p.open; }));
}

void World::Deliver(Port& port, const std::string& bytes, std::uint64_t delay) {
    std::uint64_t at = now + delay;
    if (!port.input.empty()) {
        // Arrival times must never decrease along the queue, as readers look only at its front.
        // With now 100, a delay of 20 and a last byte due at 150, the new bytes are due at 150,
        // not 120.
        at = std::max(at, port.input.back().arrivesAt);
    }
    for (char c : bytes) {
        port.input.push_back({static_cast<unsigned char>(c), at});
    }
}

}  // namespace movra::fake

namespace movra::platform {

using fake::Call;
using fake::Fails;

bool GetAppDataFolder(char16_t* path) {
    // The length must stay below kPathUnits to leave a unit for the terminator. On failure the
    // caller's buffer is untouched.
    if (Fails(Call::GetAppDataFolder) || fake::world->appData.empty() ||
        fake::world->appData.size() >= static_cast<std::size_t>(kPathUnits)) {
        return false;
    }
    std::copy(fake::world->appData.begin(), fake::world->appData.end(), path);
    path[fake::world->appData.size()] = u'\0';
    return true;
}

bool AppendPath(char16_t* path, const char16_t* name) {
    if (Fails(Call::AppendPath)) {
        return false;
    }
    // Joined apart from the caller's buffer, which therefore keeps its old path when the result is
    // too long. An empty path gets no leading backslash.
    std::u16string joined = path;
    if (!joined.empty() && joined.back() != u'\\') {
        joined += u'\\';
    }
    joined += name;
    if (joined.size() >= static_cast<std::size_t>(kPathUnits)) {
        return false;
    }
    std::copy(joined.begin(), joined.end(), path);
    path[joined.size()] = u'\0';
    return true;
}

FolderResult CreateFolder(const char16_t* path) {
    if (Fails(Call::CreateFolder) || fake::world->uncreatableFolders.count(path) != 0) {
        return FolderResult::Failed;
    }
    // The insertion tells a new folder from a known one. Parent folders are not looked for.
    return fake::world->folders.insert(path).second ? FolderResult::Created
                                                    : FolderResult::AlreadyExists;
}

bool TestSettingsFileAccess(const char16_t* path) {
    if (Fails(Call::TestSettingsFileAccess) || fake::world->inaccessibleFiles.count(path) != 0) {
        return false;
    }
    if (fake::IniText(path) == nullptr && fake::world->files.count(path) == 0) {
        // Created empty when missing.
        if (fake::world->newFilesAsIni) {
            fake::world->iniFiles[path];
        } else {
            fake::world->files[path];
        }
    }
    return true;
}

int ReadSettingText(const char16_t* section, const char16_t* key, char16_t* value, int size,
                    const char16_t* path) {
    // Returns ahead of Fails, so a call without room for a terminator takes no number in the
    // countdown.
    if (size <= 0) {
        return 0;
    }
    value[0] = u'\0';
    if (Fails(Call::ReadSettingText)) {
        return -1;
    }
    const auto entry = fake::ValueOf(section, key, path);
    if (!entry) {
        return 0;
    }
    // One unit is kept for the terminator: "COM10" with size 4 gives "COM" and returns 3. A result
    // of 0 means missing, empty or no room, while -1 is kept for a failed read.
    const std::size_t count = std::min(entry->size(), static_cast<std::size_t>(size - 1));
    std::copy_n(entry->begin(), count, value);
    value[count] = u'\0';
    return static_cast<int>(count);
}

bool ReadSettingInt(const char16_t* section, const char16_t* key, const char16_t* path,
                    std::int32_t& value) {
    value = 0;
    if (Fails(Call::ReadSettingInt)) {
        return false;
    }
    const auto entry = fake::ValueOf(section, key, path);
    if (!entry) {
        // A missing entry is a successful read of 0; only the countdown makes this call report
        // failure.
        return true;
    }
    // The leading decimal number, saturated; a unit beyond ASCII is no digit.
    std::string narrow;
    for (const char16_t unit : *entry) {
        // A plain cast would cut U+0131 down to 0x31, the digit 1, and change the number.
        narrow.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    value = ReadDecimal(narrow);
    return true;
}

bool WriteSettingText(const char16_t* section, const char16_t* key, const char16_t* value,
                      const char16_t* path) {
    // Recorded ahead of the countdown and taken back if that fails the call, so an injected
    // failure leaves no trace in settingWrites.
    fake::world->settingWrites.push_back({fake::Text(section), fake::Text(key), fake::Text(value)});
    if (Fails(Call::WriteSettingText)) {
        fake::world->settingWrites.pop_back();
        return false;
    }
    if (std::string* text = fake::IniText(path)) {
        std::string changed;
        // The new text is built in a separate string, so a refused change leaves the stored file
        // as it was.
        if (!platform::posix::profile::SetValue(*text, platform::posix::ToUtf8(fake::Text(section)),
                                                platform::posix::ToUtf8(fake::Text(key)),
                                                platform::posix::ToUtf8(fake::Text(value)),
                                                changed)) {
            return false;
        }
        *text = std::move(changed);
        return true;
    }
    fake::world->files[path][{section, key}] = value;
    return true;
}

Handle OpenPort(const char* devicePath) {
    fake::World& w = *fake::world;
    // Attempts are logged before anything can fail, so refused and failed opens are listed too.
    w.openAttempts.emplace_back(devicePath);
    if (Fails(Call::OpenPort)) {
        return NoHandle();
    }
    for (fake::Port& port : w.ports) {
        if (port.devicePath == devicePath) {
            if (port.open) {
                return NoHandle();  // exclusive use
            }
            // Reopening clears a hang-up but keeps the line state, time-outs, written bytes and
            // any unfinished line from the previous use.
            port.open = true;
            port.hungUp = false;
            return w.HandleOf(port);
        }
    }
    return NoHandle();
}

bool GetLineState(Handle port, LineState& state) {
    fake::Port* record = fake::world->PortFor(port);
    // Fails stands first in the condition so that a call with a bad handle is still counted.
    if (Fails(Call::GetLineState) || record == nullptr) {
        return false;
    }
    state = record->line;
    return true;
}

bool SetLineState(Handle port, const LineState& state) {
    fake::Port* record = fake::world->PortFor(port);
    if (Fails(Call::SetLineState) || record == nullptr) {
        return false;
    }
    record->line = state;
    return true;
}

bool SetPortTimeouts(Handle port, const PortTimeouts& timeouts) {
    fake::Port* record = fake::world->PortFor(port);
    if (Fails(Call::SetPortTimeouts) || record == nullptr) {
        return false;
    }
    record->timeouts = timeouts;
    return true;
}

bool ReadPort(Handle port, unsigned char* byte, std::uint32_t& count) {
    fake::World& w = *fake::world;
    fake::Port* record = w.PortFor(port);
    if (Fails(Call::ReadPort) || record == nullptr || record->hungUp) {
        return false;
    }
    // The port's own read time-out once one is set (a tool may shorten it),
    // else the platform's.
    const std::uint64_t timeout = record->timeouts.readTotalConstant != 0
                                      ? record->timeouts.readTotalConstant
                                      : kReadTimeoutMilliseconds;
    // A byte due exactly at the limit is still read. With now 1000 and a time-out of 50, one due
    // at 1050 is returned; one due at 1051 stays queued, and the call succeeds with count 0 and
    // the clock at 1050.
    if (record->input.empty() || record->input.front().arrivesAt > w.now + timeout) {
        w.now += timeout;
        count = 0;
        return true;
    }
    // The byte may have arrived long ago, and the clock must not run backwards.
    w.now = std::max(w.now, record->input.front().arrivesAt);
    *byte = record->input.front().value;
    record->input.pop_front();
    count = 1;
    return true;
}

bool WritePort(Handle port, const void* bytes, std::uint32_t size, std::uint32_t& written) {
    fake::World& w = *fake::world;
    fake::Port* record = w.PortFor(port);
    if (Fails(Call::WritePort) || record == nullptr || record->hungUp) {
        return false;
    }
    const char* text = static_cast<const char*>(bytes);
    record->written.append(text, size);
    written = size;
    for (std::uint32_t i = 0; i < size; ++i) {
        // Lines may span writes: "A" followed by "B\nC" hands "AB\n" to the responder and keeps
        // "C" for later.
        record->pendingLine.push_back(text[i]);
        if (text[i] == '\n') {
            const std::string line = std::move(record->pendingLine);
            // A moved-from string has unspecified content, so it is emptied explicitly before the
            // next line gathers.
            record->pendingLine.clear();
            if (record->responder) {
                // The responder must not add ports or reset the world, since record points into
                // the ports vector.
                w.Deliver(*record, record->responder(line), record->answerDelay);
            }
        }
    }
    return true;
}

bool DiscardInput(Handle port) {
    fake::World& w = *fake::world;
    fake::Port* record = w.PortFor(port);
    if (Fails(Call::DiscardInput) || record == nullptr) {
        return false;
    }
    ++record->discards;
    // Drops only what has arrived by now: at 100, bytes due at 90 and 100 go and one due at 130
    // stays to be read later.
    while (!record->input.empty() && record->input.front().arrivesAt <= w.now) {
        record->input.pop_front();
    }
    return true;
}

void CloseHandle(Handle port) {
    fake::World& w = *fake::world;
    // Counts every call, even one whose handle names no open port, so a double close shows up as
    // an extra count.
    ++w.closes;
    if (fake::Port* record = w.PortFor(port)) {
        record->open = false;
        record->input.clear();
    }
}

void ShowMessage(const char16_t* text, const char16_t* caption) {
    // A null caption is stored as empty text; the flag tells it from a caption that was given but
    // empty.
    fake::world->notices.push_back({fake::Text(text), fake::Text(caption), caption != nullptr});
}

void WriteDebugText(const char16_t* text) {
    fake::world->traces.push_back(fake::Narrow(fake::Text(text)));
}

void WriteDebugBytes(const char* text) {
    fake::world->traces.emplace_back(text == nullptr ? "" : text);
}

void SleepMilliseconds(std::uint32_t milliseconds) {
    fake::world->sleeps.push_back(milliseconds);
    // Moving the clock is the whole wait: input due within the slept time counts as arrived for
    // the next read or discard.
    fake::world->now += milliseconds;
}

}  // namespace movra::platform
