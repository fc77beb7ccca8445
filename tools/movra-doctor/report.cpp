/*
 * Renders a Report as indented text for a person or as one JSON document for a script. TextReport
 * and JsonReport are the two entry points. They read the same Report and change nothing in it, so
 * the two forms agree on levels and on the verdict from Report::Works. The JSON is built by plain
 * concatenation: each helper returns a complete value, or members led by their own comma, and the
 * caller supplies the surrounding keys and separators. Text of unknown content goes through Json,
 * which checks it as UTF-8 and escapes it.
 */
#include "report.h"

#include <cstdio>

namespace movra::doctor {

namespace {

// The first line gets no indent, because the caller has already written what stands before it.
// With a two-space indent, "a\nb" becomes "a\n  b".
std::string Indented(const std::string& text, const std::string& indent) {
    std::string out;
    for (const char c : text) {
        out += c;
        if (c == '\n') {
            out += indent;
        }
    }
    return out;
}

// The length of the well-formed UTF-8 sequence at text[at], or 0 when the
// byte there does not start one.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t at) {
    // Plain char may be signed, and then bytes from 0x80 up would compare as negative numbers;
    // every range test here relies on this cast.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. They fall
    // through to the 0, as do stray continuation bytes (0x80 to 0xBF) and 0xF5 and above.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed. This test must come before
    // the loop, which reads up to at + length - 1.
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(at + i);
        // Only the second byte has a range that depends on the lead byte. After 0xE0 it must be
        // 0xA0 to 0xBF, so E0 80 80 gives 0 while E0 A0 80 gives 3.
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (b < min || b > max) {
            return 0;
        }
    }
    return length;
}

bool IsUtf8(const std::string& text) {
    // The step is the sequence length, so the loop has no increment of its own. An empty text
    // counts as UTF-8.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8SequenceAt(text, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        char pair[3];
        // Without the cast a negative char would be widened to an int such as 0xffffffe9, and the
        // two characters kept would be "ff" instead of "e9". The buffer holds two digits and the
        // terminator.
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        out += pair;
    }
    return out;
}

// Takes one ASCII character. Json copies longer sequences itself, so their bytes never reach this
// switch.
void AppendEscaped(std::string& out, char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
        out += escaped;
    } else {
        out += c;
    }
}

// A JSON string; a byte that is not part of well-formed UTF-8 becomes U+FFFD,
// so that the document always parses.
std::string Json(const std::string& text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8SequenceAt(text, at);
        if (length == 0) {
            out += "\\ufffd";
            // Only one byte is skipped, so reading resumes at the very next one: C3 followed by
            // "(" gives U+FFFD and then "(", and the bracket is not lost.
            ++at;
        } else if (length == 1) {
            AppendEscaped(out, text[at++]);
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out + "\"";
}

std::string JsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + Json(items[i]);
    }
    return out + "]";
}

std::string JsonNumbers(const std::vector<int>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + std::to_string(items[i]);
    }
    return out + "]";
}

// An absent value is null and an empty one is "", so a script can tell a missing key from a key
// with no value.
std::string JsonOptional(const std::optional<std::string>& text) {
    return text ? Json(*text) : "null";
}

// A setting's text, and the bytes themselves in hex when they are not UTF-8:
// a Latin-1 port name stays visible to a script.
std::string JsonSettingText(const std::optional<std::string>& text) {
    // The result begins with a comma, so it can only follow an earlier member of the same object.
    std::string out = ", \"text\": " + JsonOptional(text);
    if (text && !IsUtf8(*text)) {
        out += ", \"text_hex\": " + Json(Hex(*text));
    }
    return out;
}

// The value the driver uses, typed: a number, or a string (the port name
// without the quotation marks the text shows it in); null when not read.
std::string JsonUsed(const SettingRow& row) {
    // Whether the value was read is told by used, not by usedValue. A port name that was read but
    // is empty can therefore still be written as a string.
    if (row.used.empty()) {
        return "null";
    }
    // A number goes into the document unquoted and unchecked, so whoever sets usedIsNumber must
    // make sure usedValue is a valid JSON integer.
    return row.usedIsNumber ? row.usedValue : Json(row.usedValue);
}

std::string JsonPorts(const std::vector<ListedPort>& ports) {
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const ListedPort& port = ports[i];
        out += std::string(i == 0 ? "\n" : ",\n") + "    {\"name\": " + Json(port.name) +
               ", \"driver\": " + (port.driver.empty() ? "null" : Json(port.driver)) +
               ", \"detail\": " + Json(port.detail) +
               ", \"configured\": " + (port.configured ? "true" : "false") + ", \"holders\": [";
        for (std::size_t h = 0; h < port.holders.size(); ++h) {
            const ListedPort::Holder& holder = port.holders[h];
            // The test for an empty pid is needed because find_first_not_of also returns npos for
            // an empty string, which would leave the member without a value. "1234" is written as
            // a number, anything with another character as a string.
            const bool numeric = !holder.pid.empty() &&
                                 holder.pid.find_first_not_of("0123456789") == std::string::npos;
            out += std::string(h == 0 ? "" : ", ") +
                   "{\"pid\": " + (numeric ? holder.pid : Json(holder.pid)) +
                   ", \"program\": " + Json(holder.program) +
                   ", \"exclusive\": " + (holder.exclusive ? "true" : "false") + "}";
        }
        out += "]}";
    }
    return out + (ports.empty() ? "]" : "\n  ]");
}

// A failed position read is written as null, so it can't be mistaken for an axis standing at 0.
std::string JsonAxes(const std::vector<AxisRange>& axes) {
    std::string out = "[";
    for (std::size_t i = 0; i < axes.size(); ++i) {
        const AxisRange& axis = axes[i];
        out += std::string(i == 0 ? "" : ", ") + "{\"name\": " + Json(axis.name) +
               ", \"axis\": " + std::to_string(axis.axis) +
               ", \"minimum\": " + std::to_string(axis.minimum) +
               ", \"maximum\": " + std::to_string(axis.maximum) + ", \"position\": " +
               (axis.position ? std::to_string(*axis.position) : std::string("null")) +
               ", \"parked\": " + Json(axis.parked) + "}";
    }
    return out + "]";
}

std::string JsonSettings(const std::vector<SettingRow>& rows) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SettingRow& row = rows[i];
        // Each row starts on a new line, and the separator belongs to the row that follows it, so
        // no comma is left after the last. An empty list still gives a valid array.
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"section\": " + Json(row.section) + ", \"key\": " + Json(row.key) +
               JsonSettingText(row.text) + ", \"line\": " + std::to_string(row.line) +
               ", \"ignored_lines\": " + JsonNumbers(row.ignoredLines) +
               ", \"used\": " + JsonUsed(row) +
               ", \"used_text\": " + (row.used.empty() ? "null" : Json(row.used)) +
               ", \"default_written\": " + JsonOptional(row.defaultWritten) + "}";
    }
    return out + "\n  ]";
}

std::string JsonNotices(const std::vector<ShownNotice>& notices) {
    std::string out = "[";
    for (std::size_t n = 0; n < notices.size(); ++n) {
        const ShownNotice& notice = notices[n];
        // The std::string in the middle is needed: without it this would add two character
        // pointers, which does not compile.
        out += (n == 0 ? "" : ", ") + std::string("{\"caption\": ") +
               (notice.caption.empty() ? "null" : Json(notice.caption)) +
               ", \"text\": " + Json(notice.text) +
               ", \"later\": " + (notice.later ? "true" : "false") +
               ", \"when\": " + Json(notice.when.empty() ? "at open" : notice.when) + "}";
    }
    return out + "]";
}

std::string JsonChecks(const std::vector<Finding>& checks) {
    std::string out = "[";
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const Finding& check = checks[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"id\": " + Json(check.id) + ", \"status\": " + Json(LevelWord(check.level)) +
               ", \"summary\": " + Json(check.summary) +
               ",\n     \"found\": " + JsonList(check.found) +
               ",\n     \"notices\": " + JsonNotices(check.notices) +
               ",\n     \"fixes\": " + JsonList(check.fixes) + "}";
    }
    return out + "\n  ]";
}

std::string JsonAnswers(const Report& report) {
    std::string out = "[";
    for (std::size_t i = 0; i < report.answers.size(); ++i) {
        const Answer& answer = report.answers[i];
        out += (i == 0 ? "" : ", ") + std::string("{\"port\": ") + Json(answer.port) +
               ", \"baudrate\": " + std::to_string(answer.baudRate) +
               ", \"device\": " + std::to_string(answer.device) + "}";
    }
    // Closes the answers and opens a second member, so the one "answers" key written by JsonReport
    // yields both "answers" and "scans". The return below closes the second array.
    out += "],\n  \"scans\": [";
    for (std::size_t i = 0; i < report.scans.size(); ++i) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", report.scans[i].seconds);
        out += (i == 0 ? "" : ", ") + std::string("{\"port\": ") + Json(report.scans[i].port) +
               ", \"seconds\": " + seconds + "}";
    }
    return out + "]";
}

std::string NoticeIntro(const ShownNotice& notice) {
    // This is tested first, so for a later notice the text form leaves out when it is shown; the
    // JSON form gives both.
    if (notice.later) {
        return "once that is corrected, the driver would go on to show";
    }
    return notice.when.empty() ? "the driver would show" : notice.when + ", the driver would show";
}

std::string TextCheck(const Finding& check) {
    char head[512];
    // The columns add up to 4 + 2 + 16 + 1 = 23 characters, the width of the indent below, so
    // further lines start under the summary. Change both together. The summary is appended outside
    // the buffer, so its length is not bound by it.
    std::snprintf(head, sizeof head, "%-4s  %-16s ", LevelWord(check.level).c_str(),
                  check.title.c_str());
    std::string out = head + check.summary + "\n";
    const std::string indent(23, ' ');
    for (const std::string& line : check.found) {
        out += indent + Indented(line, indent) + "\n";
    }
    for (const ShownNotice& notice : check.notices) {
        out += indent + NoticeIntro(notice) + ", captioned \"" +
               (notice.caption.empty() ? "Error" : notice.caption) + "\":\n";
        // The bar is part of the indent handed on, so every line of a notice of several lines
        // carries it.
        out += indent + "  | " + Indented(notice.text, indent + "  | ") + "\n";
    }
    for (const std::string& fix : check.fixes) {
        out += indent + "fix: " + fix + "\n";
    }
    return out;
}

}  // namespace

// These words appear in the text report and as "status" in the JSON, so changing one changes what
// scripts read. The closing line of TextReport also refers to "FAIL" by name.
std::string LevelWord(Level level) {
    switch (level) {
        case Level::Ok:
            return "ok";
        case Level::Warn:
            return "warn";
        case Level::Fail:
            return "FAIL";
        case Level::Skipped:
            return "skip";
    }
    return "?";
}

std::string TextReport(const Report& report) {
    std::string out;
    for (const Finding& check : report.checks) {
        out += TextCheck(check);
    }
    for (const std::string& entry : report.written) {
        out += "wrote " + entry + " into " + report.settingsPath + "\n";
    }
    for (const std::string& axis : report.unparked) {
        out += "unparked " + axis + "\n";
    }
    if (report.nothingToWrite) {
        out += std::string(
                   "Nothing written: no controller answered at a port, baud rate or device "
                   "number other than the settings give") +
               (report.scanned || report.Works()
                    ? ""
                    : " (--scan also tries the other device numbers and ports)") +
               ".\n";
    }
    // Only a check at level Fail makes Works false; warnings and skipped checks do not.
    out += report.Works()
               ? "The driver will open and work with these settings.\n"
               : "The driver will not work with these settings: see the FAIL lines above.\n";
    return out;
}

std::string JsonReport(const Report& report) {
    std::string out = "{\n";
    out += "  \"settings_file\": " + Json(report.settingsPath) + ",\n";
    out += "  \"works\": " + std::string(report.Works() ? "true" : "false") + ",\n";
    out += "  \"settings\": " + JsonSettings(report.settings) + ",\n";
    out += "  \"checks\": " + JsonChecks(report.checks) + ",\n";
    out += "  \"answers\": " + JsonAnswers(report) + ",\n";
    out += "  \"ports\": " + JsonPorts(report.ports) + ",\n";
    out += "  \"axes\": " + JsonAxes(report.axes) + ",\n";
    out += "  \"scanned\": " + std::string(report.scanned ? "true" : "false") + ",\n";
    out += "  \"written\": " + JsonList(report.written) + ",\n";
    // The last member has no trailing comma, since JSON does not allow one; a member added after
    // it must bring the comma along.
    out += "  \"unparked\": " + JsonList(report.unparked) + "\n}\n";
    return out;
}

// Json is local to this file through the unnamed namespace; this makes the same escaping available
// to other callers.
std::string JsonString(const std::string& text) {
    return Json(text);
}

}  // namespace movra::doctor
