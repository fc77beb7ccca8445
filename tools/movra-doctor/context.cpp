/*
 * Turns the driver's notices, setting keys and file entries into the wording that the checks put
 * in their findings. ShowFormatted shows a notice through the driver's own code, and TakeShown or
 * AddShown then collects what was captured, so showing has to come before taking. Where,
 * SettingsPath and Device read the shared Context and fall back to a general answer while its
 * optional parts are still empty.
 */
#include "context.h"

#include "captured_notices.h"
#include "misspelling.h"
#include "notices/notices.h"

namespace movra::doctor {

namespace {

constexpr int kNoticeUnits = 512;

}  // namespace

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    // An empty search text is found at every position, so the loop below would never end.
    // TakeShown passes one whenever its caller has no scratch path to put back.
    if (from.empty()) {
        return text;
    }
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string ListOf(const std::vector<std::string>& items, const std::string& last,
                   const std::string& between) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // For three items, the second is preceded by `between` and the third by `last`; a single
        // item gets no separator.
        text += i == 0 ? "" : (i + 1 == items.size() ? last : between);
        text += items[i];
    }
    return text;
}

std::string Text(const char16_t* text) {
    return sys::Utf8(text);
}

std::string CountWord(std::size_t count) {
    static constexpr const char* kWords[] = {"no",  "one",   "two",   "three", "four", "five",
                                             "six", "seven", "eight", "nine",  "ten"};
    // The table covers 0 to 10, so 10 gives "ten" and 11 gives "11".
    return count < std::size(kWords) ? kWords[count] : std::to_string(count);
}

std::vector<ShownNotice> TakeShown(const std::string& scratch, const std::string& real) {
    std::vector<ShownNotice> shown;
    for (const Notice& notice : TakeNotices()) {
        ShownNotice shownNotice;
        shownNotice.caption = Text(notice.caption.c_str());
        shownNotice.text = ReplaceAll(Text(notice.text.c_str()), scratch, real);
        shown.push_back(shownNotice);
    }
    return shown;
}

void AddShown(Finding& check, const std::string& when) {
    for (ShownNotice& notice : TakeShown()) {
        notice.when = when;
        check.notices.push_back(notice);
    }
}

void LeaveFlaggedWarnings(platform::Handle, std::int32_t, const StageReply&) {}

void ShowFormatted(const char16_t* format, std::initializer_list<NoticeValue> values,
                   const char16_t* caption) {
    char16_t notice[kNoticeUnits];
    FormatNotice(notice, format, values);
    ShowNotice(notice, caption);
}

std::string KeyName(SettingId id) {
    return Text(KeyOf(id).key);
}

std::string SectionName(SettingId id) {
    return Text(KeyOf(id).section);
}

// The pointer refers into facts.entries and holds only while that map's lists are left unchanged.
// A null result means that the key is not in the file.
const sys::Entry* EntryRead(const SettingsFacts& facts, SettingId id) {
    const auto section = facts.entries.find(SectionName(id));
    if (section == facts.entries.end()) {
        return nullptr;
    }
    for (const sys::Entry& entry : section->second) {
        if (SameName(entry.key, KeyName(id))) {
            return &entry;
        }
    }
    return nullptr;
}

std::string SettingsPath(const Context& context) {
    return context.settings ? context.settings->path : "the settings file";
}

std::string Where(const Context& context, SettingId id) {
    std::string where = KeyName(id) + "= in [" + SectionName(id) + "]";
    const sys::Entry* entry = context.settings ? EntryRead(*context.settings, id) : nullptr;
    if (entry != nullptr && entry->line > 0) {
        where += " (line " + std::to_string(entry->line) + ")";
    }
    return where + " of " + SettingsPath(context);
}

int Device(const Context& context) {
    if (context.found) {
        return context.found->device;
    }
    // Before the controller has answered and without loaded settings, the key table's default
    // number is used.
    return context.settings ? context.settings->values.deviceNumber
                            : KeyOf(SettingId::DeviceNumber).defaultValue;
}

}  // namespace movra::doctor
