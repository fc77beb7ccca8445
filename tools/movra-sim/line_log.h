// The log of received lines: one record per line, "<ms since start>\t<escaped bytes>\n",
// flushed at once so that a reader sees each record while the simulator runs.
#ifndef MOVRA_SIM_LINE_LOG_H
#define MOVRA_SIM_LINE_LOG_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace movra::sim

#endif
