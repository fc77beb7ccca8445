#include "report.h"

#include <cstdio>

namespace movra::doctor {

namespace {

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

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                    out += escaped;
                } else {
                    out += c;
                }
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

std::string JsonOptional(const std::optional<std::string>& text) {
    return text ? Json(*text) : "null";
}

}  // namespace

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

void PrintText(const Report& report) {
    for (const Check& check : report.checks) {
        std::printf("%-4s  %-16s %s\n", LevelWord(check.level).c_str(), check.title.c_str(),
                    check.summary.c_str());
        const std::string indent(23, ' ');
        for (const std::string& line : check.found) {
            std::printf("%s%s\n", indent.c_str(), Indented(line, indent).c_str());
        }
        for (const ShownNotice& notice : check.notices) {
            std::printf("%s%s, captioned \"%s\":\n", indent.c_str(),
                        notice.later ? "once that is corrected, the driver would go on to show"
                                     : "the driver would show",
                        notice.caption.empty() ? "Error" : notice.caption.c_str());
            std::printf("%s  | %s\n", indent.c_str(),
                        Indented(notice.text, indent + "  | ").c_str());
        }
        for (const std::string& fix : check.fixes) {
            std::printf("%sfix: %s\n", indent.c_str(), fix.c_str());
        }
    }
    for (const std::string& entry : report.written) {
        std::printf("wrote %s into %s\n", entry.c_str(), report.settingsPath.c_str());
    }
    if (report.nothingToWrite) {
        std::printf(
            "Nothing written: no controller answered at a port, baud rate or device "
            "number other than the settings give%s.\n",
            report.scanned || report.Works()
                ? ""
                : " (--scan also tries the other device numbers and ports)");
    }
    if (report.Works()) {
        std::printf("The driver will open and work with these settings.\n");
    } else {
        std::printf("The driver will not work with these settings: see the FAIL lines above.\n");
    }
}

void PrintJson(const Report& report) {
    std::string out = "{\n";
    out += "  \"settings_file\": " + Json(report.settingsPath) + ",\n";
    out += "  \"works\": " + std::string(report.Works() ? "true" : "false") + ",\n";
    out += "  \"settings\": [";
    for (std::size_t i = 0; i < report.settings.size(); ++i) {
        const SettingRow& row = report.settings[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"section\": " + Json(row.section) + ", \"key\": " + Json(row.key) +
               ", \"text\": " + JsonOptional(row.text) + ", \"line\": " + std::to_string(row.line) +
               ", \"used\": " + (row.used.empty() ? "null" : Json(row.used)) +
               ", \"default_written\": " + JsonOptional(row.defaultWritten) + "}";
    }
    out += "\n  ],\n  \"checks\": [";
    for (std::size_t i = 0; i < report.checks.size(); ++i) {
        const Check& check = report.checks[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"id\": " + Json(check.id) + ", \"status\": " + Json(LevelWord(check.level)) +
               ", \"summary\": " + Json(check.summary) +
               ",\n     \"found\": " + JsonList(check.found) + ",\n     \"notices\": [";
        for (std::size_t n = 0; n < check.notices.size(); ++n) {
            out += (n == 0 ? "" : ", ") + std::string("{\"caption\": ") +
                   (check.notices[n].caption.empty() ? "null" : Json(check.notices[n].caption)) +
                   ", \"text\": " + Json(check.notices[n].text) +
                   ", \"later\": " + (check.notices[n].later ? "true" : "false") + "}";
        }
        out += "],\n     \"fixes\": " + JsonList(check.fixes) + "}";
    }
    out += "\n  ],\n  \"answers\": [";
    for (std::size_t i = 0; i < report.answers.size(); ++i) {
        const Answer& answer = report.answers[i];
        out += (i == 0 ? "" : ", ") + std::string("{\"port\": ") + Json(answer.port) +
               ", \"baudrate\": " + std::to_string(answer.baudRate) +
               ", \"device\": " + std::to_string(answer.device) + "}";
    }
    out += "],\n  \"scans\": [";
    for (std::size_t i = 0; i < report.scans.size(); ++i) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", report.scans[i].seconds);
        out += (i == 0 ? "" : ", ") + std::string("{\"port\": ") + Json(report.scans[i].port) +
               ", \"seconds\": " + seconds + "}";
    }
    out += "],\n  \"scanned\": " + std::string(report.scanned ? "true" : "false") + ",\n";
    out += "  \"written\": " + JsonList(report.written) + "\n}\n";
    std::fputs(out.c_str(), stdout);
}

}  // namespace movra::doctor
