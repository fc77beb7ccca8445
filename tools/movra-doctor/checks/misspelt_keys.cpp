// Names in the settings file that the driver does not read but that look like
// its own: misspelt keys, misspelt section headers, and a second section of a
// name the driver reads only once.
#include "checks/checks.h"
#include "misspelling.h"

namespace movra::doctor {

namespace {

std::vector<std::string> DriverSections() {
    std::vector<std::string> sections;
    for (const SettingKey& key : kSettingKeys) {
        const std::string section = Text(key.section);
        // Comparing with the last section alone is enough while keys of one section stand together
        // in kSettingKeys: port, port, device gives port, device. A table with port, device, port
        // would list port twice, and its entries would then be reported twice.
        if (sections.empty() || sections.back() != section) {
            sections.push_back(section);
        }
    }
    return sections;
}

bool IsKeyOf(const std::string& name, const std::string& section) {
    for (const SettingKey& key : kSettingKeys) {
        if (Text(key.section) == section && SameName(name, Text(key.key))) {
            return true;
        }
    }
    return false;
}

// The search covers the keys of all sections, so a misspelt key can be traced to another section
// than the one it stands in. When several keys resemble the name, table order decides.
const SettingKey* LookAlike(const std::string& name) {
    for (const SettingKey& key : kSettingKeys) {
        if (LooksLike(name, Text(key.key))) {
            return &key;
        }
    }
    return nullptr;
}

void CheckKeysOf(const SettingsFacts& facts, const std::string& section, Finding& check) {
    // at() would throw for an absent section, but ReadListing stores a list, possibly empty, for
    // each section named in kSettingKeys, and the sections passed here come from the same table.
    for (const sys::Entry& entry : facts.entries.at(section)) {
        if (IsKeyOf(entry.key, section)) {
            continue;
        }
        const SettingKey* key = LookAlike(entry.key);
        if (key == nullptr) {
            continue;
        }
        const std::string where = "line " + std::to_string(entry.line);
        std::string text = "\"" + entry.key + "\" in [" + section + "] (" + where +
                           ") is not a key the driver reads: a misspelling of \"" + Text(key->key) +
                           "\"";
        if (Text(key->section) != section) {
            text += ", which belongs in [" + Text(key->section) + "]";
        }
        check.found.push_back(text);
        check.Warn(
            "Rename \"" + entry.key + "\" to \"" + Text(key->key) + "\" in " + where +
            (EntryRead(facts, key->id) != nullptr ? " and keep only one of the two entries" : "") +
            ".");
    }
}

std::string NamesIn(const std::vector<sys::Entry>& entries) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const sys::Entry& entry : entries) {
        names.push_back(entry.key);
    }
    return ListOf(names, ", ");
}

// Returns a pointer into facts.headers, not a copy. CheckMisspeltKeys relies on that when it
// compares addresses to tell a first header from a repeat.
const sys::Header* FirstHeader(const SettingsFacts& facts, const std::string& section) {
    for (const sys::Header& header : facts.headers) {
        if (SameName(header.name, section)) {
            return &header;
        }
    }
    return nullptr;
}

// A header that is none of the driver's sections but looks like one.
void CheckMisspeltHeader(const SettingsFacts& facts, const sys::Header& header,
                         const std::vector<std::string>& sections, Finding& check) {
    for (const std::string& section : sections) {
        if (!LooksLike(header.name, section)) {
            continue;
        }
        std::string text = "\"[" + header.name + "]\" (line " + std::to_string(header.line) +
                           ") is not a section the driver reads: a misspelling of \"[" + section +
                           "]\"";
        // facts.entries holds the driver's own sections, so the entries under a misspelt header
        // are read from the file here. A failed read or an empty section just leaves this part of
        // the sentence out.
        const auto entries = sys::SectionEntries(facts.file, header.name);
        if (entries && !entries->empty()) {
            text += "; the driver does not read its entries (" + NamesIn(*entries) + ")";
        }
        check.found.push_back(text);
        const sys::Header* real = FirstHeader(facts, section);
        // Renaming works only while the real section is absent; otherwise it would make a second
        // header of that name, so the entries have to move instead.
        check.Warn(real == nullptr
                       ? "Rename [" + header.name + "] to [" + section + "] in line " +
                             std::to_string(header.line) + "."
                       : "Move the entries of [" + header.name + "] (line " +
                             std::to_string(header.line) + ") into [" + section + "] (line " +
                             std::to_string(real->line) + ") and remove [" + header.name + "].");
        // One report per header: the first section in table order that resembles it wins.
        return;
    }
}

// A second header of a driver section: the driver reads only the first.
void CheckRepeatedHeader(const SettingsFacts& facts, const sys::Header& header,
                         const sys::Header& first, Finding& check) {
    check.found.push_back("[" + header.name + "] appears again on line " +
                          std::to_string(header.line) +
                          "; the driver reads only the section on "
                          "line " +
                          std::to_string(first.line) + " and ignores this one");
    check.Warn("Move what you mean from the [" + header.name + "] of line " +
               std::to_string(header.line) + " into the one of line " + std::to_string(first.line) +
               " and remove the second section from " + facts.path + ".");
}

}  // namespace

Finding CheckMisspeltKeys(Context& context) {
    Finding check;
    const SettingsFacts& facts = *context.settings;
    const std::vector<std::string> sections = DriverSections();
    for (const std::string& section : sections) {
        CheckKeysOf(facts, section, check);
    }
    for (const sys::Header& header : facts.headers) {
        bool driverSection = false;
        for (const std::string& section : sections) {
            driverSection = driverSection || SameName(header.name, section);
        }
        const sys::Header* first = FirstHeader(facts, header.name);
        if (!driverSection) {
            CheckMisspeltHeader(facts, header, sections, check);
        } else if (first != &header) {
            CheckRepeatedHeader(facts, header, *first, check);
        }
    }
    return check;
}

}  // namespace movra::doctor
