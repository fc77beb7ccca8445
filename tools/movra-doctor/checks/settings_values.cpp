// The six settings as the file holds them and as the driver's load took them:
// the value used, the default written, later entries of a key that are never
// read, and what to change when the driver refuses the file.
#include "checks/checks.h"
#include "link/serial_port.h"
#include "misspelling.h"
#include "notices/notices.h"

namespace movra::doctor {

namespace {

constexpr int kNoticeUnits = 512;

// Returns the value the load left for a key, as the report prints it. An empty result means that
// the load never reached the key, and RowOf and RowLine both rely on that meaning. A mode that
// matches no entry of kHomingWords gives an empty result too.
std::string UsedValue(const SettingsFacts& facts, const SettingKey& key) {
    const SettingReport& report = facts.detail.Of(key.id);
    if (!report.reached) {
        return {};
    }
    switch (key.form) {
        case SettingForm::Text: {
            // The quotes keep an empty port name apart from a key that was not reached: the former
            // comes back as two quote characters, the latter as an empty string. The name is taken
            // from the loaded record, while the other forms take the number in the key's report.
            std::string quoted(1, '"');  // built piecewise: GCC 12 warns falsely on "\"" + string
            quoted += Text(facts.values.portName);
            return quoted + '"';
        }
        case SettingForm::Integer:
            return std::to_string(report.value);
        case SettingForm::Word:
            for (const HomingWord& word : kHomingWords) {
                if (word.mode == report.value) {
                    return Text(word.text);
                }
            }
            return {};
    }
    return {};
}

// Joins the two views of one key: the entry as written in the file, through EntryRead, and what
// the rehearsed load made of it, through facts.detail. A key absent from the file still gets a
// row, with its used value and any default written.
SettingRow RowOf(const SettingsFacts& facts, const SettingKey& key) {
    SettingRow row;
    row.section = Text(key.section);
    row.key = Text(key.key);
    const sys::Entry* read = EntryRead(facts, key.id);
    if (read != nullptr) {
        row.text = read->value;
        row.line = read->line;
        // EntryRead returns a pointer into this same vector, so comparing addresses singles out
        // the entry read even where a duplicate has the same text. The section is certain to be in
        // the map here, because an entry was found in it.
        for (const sys::Entry& entry : facts.entries.at(row.section)) {
            if (&entry != read && SameName(entry.key, row.key)) {
                row.ignoredLines.push_back(entry.line);
            }
        }
    }
    row.used = UsedValue(facts, key);
    row.usedIsNumber = key.form == SettingForm::Integer;
    // Takes off the quotes that UsedValue put round a text value: a used string of six characters,
    // "COM3" with its quotes, gives substr(1, 4), which is COM3. The test for empty comes first
    // because a key that was not reached has no quotes to strip.
    row.usedValue = key.form == SettingForm::Text && !row.used.empty()
                        ? row.used.substr(1, row.used.size() - 2)
                        : row.used;
    if (facts.detail.Of(key.id).defaultWritten) {
        row.defaultWritten = Text(key.defaultText);
    }
    return row;
}

std::string RowLine(const SettingRow& row) {
    std::string line = "[" + row.section + "] " + row.key + " = " +
                       (row.text ? "\"" + *row.text + "\"" : "(absent)");
    if (row.line > 0) {
        line += " (line " + std::to_string(row.line) + ")";
    }
    line += row.used.empty() ? ": not read (the driver stops at the refusal below)"
                             : ": the driver uses " + row.used;
    if (row.defaultWritten) {
        line += ", and writes \"" + *row.defaultWritten + "\" into the file";
    }
    return line;
}

std::string LineList(const std::vector<int>& lines) {
    std::vector<std::string> items;
    items.reserve(lines.size());
    for (const int line : lines) {
        items.push_back(std::to_string(line));
    }
    return ListOf(items);
}

// A present entry replaced by the default, and later entries never read.
void WarnAboutRow(const SettingRow& row, const SettingKey& key, Finding& check) {
    // Both conditions are needed: a default written for an absent key replaces nothing the user
    // wrote, so it earns no warning. A non-empty integer entry that was replaced is told as one
    // that reads as 0; otherwise the entry is called empty.
    if (row.text && row.defaultWritten) {
        check.Warn(
            row.key + "= in [" + row.section + "] (line " + std::to_string(row.line) + ") " +
            (row.text->empty() || key.form != SettingForm::Integer ? "is empty" : "reads as 0") +
            ": the driver replaces it with its default " + Text(key.defaultText) +
            "; write the value you mean there.");
    }
    if (!row.ignoredLines.empty()) {
        const std::string lines = LineList(row.ignoredLines);
        const std::string plural = row.ignoredLines.size() > 1 ? "s " : " ";
        check.found.push_back(row.key + "= appears again on line" + plural + lines +
                              "; the driver reads line " + std::to_string(row.line) +
                              " and ignores line" + plural + lines);
        check.Warn("Keep one " + row.key + "= in [" + row.section +
                   "]: put the value you mean on line " + std::to_string(row.line) +
                   " and remove line" + plural + lines + ".");
    }
}

std::string Range(const SettingKey& key) {
    return std::to_string(key.minimum) + " to " + std::to_string(key.maximum);
}

// Turns one refusal into the sentence that tells the user what to change. The kinds that concern a
// single key name its place through Where, with the line number when the file has the entry.
std::string RefusalFix(const Context& context, const Refusal& refusal) {
    const SettingKey& key = KeyOf(refusal.key);
    switch (refusal.kind) {
        case SettingsRefusal::OutOfRange:
            return refusal.key == SettingId::DeviceNumber
                       ? "Set " + Where(context, refusal.key) +
                             " to the controller's device number, " + Range(key) + "."
                       : "Set " + Where(context, refusal.key) + " to an axis number from " +
                             Range(key) + ".";
        // This refusal is about two keys at once, so the advice names both of them and their
        // defaults instead of the one key that the refusal carries.
        case SettingsRefusal::IdenticalAxes:
            return "Give axisX and axisY in [device] of " + SettingsPath(context) +
                   " two different axis numbers (the defaults are " +
                   Text(KeyOf(SettingId::AxisX).defaultText) + " and " +
                   Text(KeyOf(SettingId::AxisY).defaultText) + ").";
        case SettingsRefusal::UnknownWord: {
            // The words come from the table that UsedValue searches too, so the advice follows
            // when a homing word is added or renamed.
            std::vector<std::string> words;
            for (const HomingWord& word : kHomingWords) {
                words.push_back(Text(word.text));
            }
            return "Set " + Where(context, refusal.key) + " to " + ListOf(words, " or ") +
                   " (lower case, exactly).";
        }
        // These kinds have no advice of their own and leave the switch for the general sentence
        // below it.
        case SettingsRefusal::FileAccess:
        case SettingsRefusal::None:
            break;
    }
    return "Correct the value the notice names in " + SettingsPath(context) + ".";
}

std::string AcceptedRates() {
    std::vector<std::string> rates;
    for (const std::int32_t rate : kAcceptedBaudRates) {
        rates.push_back(std::to_string(rate));
    }
    return ListOf(rates, " or ");
}

// The driver refuses a rate only once the port is open.
void CheckBaudRate(const SettingsFacts& facts, Finding& check) {
    // A file can load and still hold a rate that is refused later, so this check looks at the
    // loaded value itself and not at facts.refusals.
    const std::int32_t rate = facts.values.baudRate;
    if (IsAcceptedBaudRate(rate)) {
        return;
    }
    char16_t message[kNoticeUnits];
    FormatNotice(message, kInvalidBaudFormat, {rate});
    ShowSettingsError(message, facts.file.c_str());
    // AddShown collects the notices captured so far and labels them, so it has to come after
    // ShowSettingsError.
    AddShown(check, "at open, once the port has opened");
    check.found.push_back("baudrate " + std::to_string(rate) + " is refused once the port is open");
    check.Fail("Set baudrate= in [port] to the controller's speed: " + AcceptedRates() + ".");
}

}  // namespace

Finding CheckSettingsValues(Context& context) {
    Finding check;
    // context.settings must hold a value here. CheckSettingsFile fills it only after the file was
    // located, listed and its load rehearsed.
    const SettingsFacts& facts = *context.settings;
    for (const SettingKey& key : kSettingKeys) {
        SettingRow row = RowOf(facts, key);
        check.found.push_back(RowLine(row));
        WarnAboutRow(row, key, check);
        // The row is moved away last, because RowLine and WarnAboutRow still read it.
        context.rows.push_back(std::move(row));
    }
    // Each refusal gets its own fix, including the later ones found by rehearsal, so the user can
    // correct them all in one go. The rate is left alone in this case, since it matters only once
    // the file loads and the port opens.
    if (!facts.loaded) {
        check.summary = facts.path + ": the driver refuses it";
        for (const Refusal& refusal : facts.refusals) {
            check.Fail(RefusalFix(context, refusal));
        }
        return check;
    }
    CheckBaudRate(facts, check);
    return check;
}

}  // namespace movra::doctor
