// The log of received lines: one record per line, "<ms since start>\t<escaped bytes>\n",
// flushed at once so that a reader sees each record while the simulator runs; and its one
// reader, for the tests and tools that check what reached the controller.
#ifndef MOVRA_SIM_LINE_LOG_H
#define MOVRA_SIM_LINE_LOG_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller.h"

namespace movra::sim {

class LineLog {
  public:
    explicit LineLog(Clock::time_point start) : start_(start) {}

    // Without a call to Open, records go nowhere.
    bool Open(const std::string& path, std::string& error);
    // `dropped` counts the bytes of the line beyond those given, noted after them.
    void Record(std::string_view bytes, std::size_t dropped, Clock::time_point now);

  private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    Clock::time_point start_;
    std::unique_ptr<std::FILE, FileCloser> file_;
};

// One record of the log, read back.
struct LoggedLine {
    double milliseconds = 0;  // since the simulator started
    std::string text;         // as logged: escaped, with the note of the bytes not logged
    std::string bytes;        // the bytes received, as they came, without that note
    std::size_t bytesNotLogged = 0;
};

// One record without its line feed; nothing, with `error` filled, when the log writes no such
// record.
std::optional<LoggedLine> ParseLogRecord(std::string_view record, std::string& error);

// The whole records of the log at `path`, in order (a record still being written is left for
// the next read). Stops at a record that does not parse, with `error` saying which; an empty
// list, with `error` filled, when the file cannot be read.
std::vector<LoggedLine> ReadLineLog(const std::string& path, std::string& error);

}  // namespace movra::sim

#endif
