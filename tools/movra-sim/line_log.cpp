#include "line_log.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include "common/byte_escape.h"
#include "system_error.h"
#include "text.h"

namespace movra::sim {

namespace {

constexpr std::string_view kNotLoggedStart = "[+";
constexpr std::string_view kNotLoggedEnd = " bytes not logged]";

// Takes the note of the bytes not logged off the end of `text`; their count, 0 without one.
std::size_t TakeNotLoggedNote(std::string_view& text) {
    if (!text.ends_with(kNotLoggedEnd)) {
        return 0;
    }
    const std::string_view front = text.substr(0, text.size() - kNotLoggedEnd.size());
    const std::size_t start = front.rfind(kNotLoggedStart);
    std::size_t count = 0;
    const std::string_view digits =
        start == std::string_view::npos ? "" : front.substr(start + kNotLoggedStart.size());
    const auto [end, problem] =
        std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (digits.empty() || problem != std::errc() || end != digits.data() + digits.size()) {
        return 0;
    }
    text = front.substr(0, start);
    return count;
}

}  // namespace

bool LineLog::Open(const std::string& path, std::string& error) {
    // "w" empties an existing log; "e" keeps the descriptor from being inherited across exec.
    file_.reset(std::fopen(path.c_str(), "we"));
    if (file_ == nullptr) {
        error = SystemError("cannot open log " + path) +
                " (give --log a file in a folder that exists and that you may write to)";
        return false;
    }
    return true;
}

void LineLog::Record(std::string_view bytes, std::size_t dropped, Clock::time_point now) {
    if (file_ == nullptr) {
        return;
    }
    const double milliseconds = std::chrono::duration<double, std::milli>(now - start_).count();
    std::string text = common::EscapeBytes(bytes);
    if (dropped > 0) {
        text += std::string(kNotLoggedStart) + std::to_string(dropped) + std::string(kNotLoggedEnd);
    }
    std::fprintf(file_.get(), "%.3f\t%s\n", milliseconds, text.c_str());
    std::fflush(file_.get());
}

std::optional<LoggedLine> ParseLogRecord(std::string_view record, std::string& error) {
    const std::size_t tab = record.find('\t');
    LoggedLine line;
    const std::string stamp(record.substr(0, tab));
    char* stampEnd = nullptr;
    line.milliseconds = std::strtod(stamp.c_str(), &stampEnd);
    if (tab == std::string_view::npos || stamp.empty() ||
        stampEnd != stamp.c_str() + stamp.size()) {
        error = "not a log record (\"<ms>\\t<bytes>\"): " + std::string(record);
        return std::nullopt;
    }
    line.text = record.substr(tab + 1);
    std::string_view escaped = line.text;
    line.bytesNotLogged = TakeNotLoggedNote(escaped);
    auto bytes = common::UnescapeBytes(escaped, error);
    if (!bytes) {
        error = "bad escape in log record (" + error + "): " + std::string(record);
        return std::nullopt;
    }
    line.bytes = std::move(*bytes);
    return line;
}

std::vector<LoggedLine> ReadLineLog(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read the log " + path;
        return {};
    }
    const std::string contents{std::istreambuf_iterator<char>(file),
                               std::istreambuf_iterator<char>()};
    std::vector<LoggedLine> lines;
    for (std::size_t start = 0, end; (end = contents.find('\n', start)) != std::string::npos;
         start = end + 1) {
        auto line = ParseLogRecord(std::string_view(contents).substr(start, end - start), error);
        if (!line) {
            break;
        }
        lines.push_back(std::move(*line));
    }
    return lines;
}

}  // namespace movra::sim
