/*
 * Answers the doctor's questions about the system from two in-memory stores, so that a test
 * decides every fact. Settings text, folders and notices come from the test backend's world, while
 * ports, adapters, holders and terminal state come from the one State behind TheState(). Both
 * stores outlive a test, so each test has to reset them before it scripts its own facts.
 */
#include "fake_system.h"

#include "captured_notices.h"
#include "platform/posix/profile_text.h"
#include "platform/posix/utf.h"
#include "platform/test/fake_platform.h"

namespace movra::doctor {

namespace fake_system {

State& TheState() {
    static State state;
    return state;
}

// Assigns over the same object, so references taken earlier from TheState() stay valid and see the
// defaults.
void Reset() {
    TheState() = State();
}

}  // namespace fake_system

// The test backend records the notices the driver's code shows.
std::vector<Notice> TakeNotices() {
    // Taking empties the record: a second call returns only notices shown since the first.
    std::vector<Notice> taken;
    for (const fake::Notice& notice : fake::TheWorld().notices) {
        taken.push_back({notice.caption, notice.text});
    }
    fake::TheWorld().notices.clear();
    return taken;
}

namespace sys {

namespace {

// Null means no such file, which differs from a file with empty text. The pointer refers to the
// stored text itself, so it must not be used once that entry is erased.
const std::string* IniText(const std::u16string& path) {
    const auto& files = fake::TheWorld().iniFiles;
    const auto file = files.find(path);
    return file == files.end() ? nullptr : &file->second;
}

}  // namespace

AppDataOrigin DescribeAppData() {
    return fake_system::TheState().origin;
}

PathKind KindOf(const std::u16string& path) {
    const fake::World& world = fake::TheWorld();
    // Folders are looked up first, so a path scripted as both folder and file counts as a folder.
    if (world.folders.count(path) != 0) {
        return PathKind::Folder;
    }
    return IniText(path) != nullptr || world.files.count(path) != 0 ? PathKind::File
                                                                    : PathKind::Missing;
}

// A missing file gives an empty list, never nullopt, so it looks the same here as a file without
// sections.
std::optional<std::vector<Header>> SectionHeaders(const std::u16string& file) {
    std::vector<Header> headers;
    if (const std::string* text = IniText(file)) {
        for (const auto& header : platform::posix::profile::SectionHeaders(*text)) {
            headers.push_back({std::string(header.name), header.line});
        }
    }
    return headers;
}

std::optional<std::vector<Entry>> SectionEntries(const std::u16string& file,
                                                 const std::string& section) {
    std::vector<Entry> entries;
    if (const std::string* text = IniText(file)) {
        for (const auto& entry : platform::posix::profile::SectionEntries(*text, section)) {
            entries.push_back({std::string(entry.key), std::string(entry.value), entry.line});
        }
    }
    return entries;
}

std::optional<std::u16string> MakeScratchCopy(const std::u16string& file, bool exists,
                                              std::string& /*error*/) {
    // The copy is one more entry in the same world, so it can be read and written like the
    // settings file until RemoveScratchCopy erases it. With `exists` false it starts empty.
    const std::u16string copy = file + u".scratch";
    const std::string* text = IniText(file);
    fake::TheWorld().iniFiles[copy] = exists && text != nullptr ? *text : std::string();
    return copy;
}

void RemoveScratchCopy(const std::u16string& copy) {
    fake::TheWorld().iniFiles.erase(copy);
}

std::vector<Port> ListPorts(const std::string& /*configured*/) {
    return fake_system::TheState().ports;
}

std::string DeviceShownFor(const std::string& portName) {
    const auto& adapters = fake_system::TheState().adapters;
    const auto found = adapters.find(portName);
    return found != adapters.end() ? found->second.device : portName;
}

std::string PortDriver(const std::string& portName) {
    return fake_system::TheState().drivers[portName];
}

AdapterFacts DescribeAdapter(const std::string& portName) {
    const auto& adapters = fake_system::TheState().adapters;
    const auto found = adapters.find(portName);
    return found != adapters.end() ? found->second : AdapterFacts{portName, {}, {}, {}};
}

// Being in the port list is not enough: a port without an entry in `facts` is reported as missing,
// under the name asked for.
PortFacts ExaminePort(const std::string& portName) {
    const auto& facts = fake_system::TheState().facts;
    const auto found = facts.find(portName);
    if (found != facts.end()) {
        return found->second;
    }
    PortFacts missing;
    missing.fault = PortFault::Missing;
    missing.device = portName;
    return missing;
}

std::vector<Holder> PortHolders(const std::string& portName) {
    const auto& holders = fake_system::TheState().holders;
    const auto found = holders.find(portName);
    return found == holders.end() ? std::vector<Holder>{} : found->second;
}

bool InputIsTerminal() {
    return fake_system::TheState().inputTerminal;
}

bool ErrorIsTerminal() {
    return false;
}

// Jobs run in list order on the caller's thread, and all have finished on return.
void RunTogether(const std::vector<std::function<void()>>& jobs) {
    for (const auto& job : jobs) {
        job();  // the test backend's world is not for threads
    }
}

// Needs no lock, since RunTogether never overlaps jobs.
void OneAtATime(const std::function<void()>& job) {
    job();
}

}  // namespace sys

}  // namespace movra::doctor
