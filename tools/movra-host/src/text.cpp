#include "text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace movra::host {

std::string FormatNumber(double value) {
    if (std::isnan(value)) {
        return std::signbit(value) ? "-nan" : "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Below 2^53 every whole double is exactly an integer, so it prints without an exponent.
    constexpr double kExactLimit = 9007199254740992.0;
    // The limit also keeps the cast within long long. 12.0 gives "12" and -0.0 gives "0", while
    // 0.5 goes on to to_chars.
    if (value == std::trunc(value) && std::fabs(value) < kExactLimit) {
        return std::to_string(static_cast<long long>(value));
    }
    char buffer[64];
    // The shortest form of a double takes at most 24 characters, so the buffer cannot run out.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string FormatAddress(std::uintptr_t address) {
    // Two hex digits for each byte are the most an address needs, 16 for one of 8 bytes; to_chars
    // writes no terminator.
    char buffer[2 + 2 * sizeof address];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, address, 16);
    return "0x" + std::string(buffer, result.ptr);
}

std::string EscapeNoticeText(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '\\':
                // Doubling keeps a backslash followed by an n apart from a line feed.
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\t':
                escaped += "\\t";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string UnescapeNoticeText(std::string_view escaped) {
    std::string text;
    for (std::size_t at = 0; at < escaped.size(); ++at) {
        const char c = escaped[at];
        // A backslash at the very end has nothing to escape and is kept.
        if (c != '\\' || at + 1 == escaped.size()) {
            text += c;
            continue;
        }
        const char code = escaped[++at];
        // An unknown code stands for itself, which also turns a doubled backslash back into one.
        text += code == 'n' ? '\n' : code == 't' ? '\t' : code;
    }
    return text;
}

std::string PathText(const std::filesystem::path& path) {
    const std::u8string utf8 = path.u8string();
    std::string text;
    text.reserve(utf8.size());
    for (const char8_t unit : utf8) {
        text += static_cast<char>(unit);
    }
    return text;
}

std::filesystem::path PathFromText(std::string_view utf8) {
    std::u8string units;
    units.reserve(utf8.size());
    for (const char c : utf8) {
        units += static_cast<char8_t>(c);
    }
    // The char8_t string tells the path that the bytes are UTF-8; plain chars would be read in the
    // platform's own narrow encoding.
    return std::filesystem::path(units);
}

void Say(std::string_view line) {
    // A string_view need not end in '\0', so its length is passed along.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void SayPartial(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void ProgressLine::Overwrite(std::string_view text) {
    // Blanks over what is left of a longer line: no terminal escape needed, so a Windows
    // console shows it the same.
    std::string line(1, '\r');
    line.append(text);
    if (text.size() < shown_) {
        line.append(shown_ - text.size(), ' ');
        line += '\r';
        line.append(text);
    }
    SayPartial(line);
    shown_ = text.size();
}

void ProgressLine::Show(std::string_view text) {
    if (atTerminal_) {
        Overwrite(text);
    }
}

void ProgressLine::Finish(std::string_view text) {
    if (atTerminal_) {
        Overwrite(text);
        SayPartial("\n");
        shown_ = 0;
    } else {
        Say(text);
    }
}

void ProgressLine::Drop() {
    if (atTerminal_ && shown_ > 0) {
        std::string blank(1, '\r');
        blank.append(shown_, ' ');
        blank += '\r';
        SayPartial(blank);
        shown_ = 0;
    }
}

void Complain(std::string_view line) {
    // Standard output goes first so that both streams, when merged, keep their order.
    std::fflush(stdout);
    std::fputs("movra-host: ", stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

std::optional<std::string> ReadPlainLine(std::string_view prompt) {
    if (!prompt.empty()) {
        SayPartial(prompt);
    }
    std::string line;
    // A last line without a line feed is still returned; only the call after it finds the end.
    if (!std::getline(std::cin, line)) {
        if (!prompt.empty()) {
            SayPartial("\n");
        }
        return std::nullopt;
    }
    return line;
}

}  // namespace movra::host
