#include "line_log.h"

#include "common/byte_escape.h"
#include "system_error.h"
#include "text.h"

namespace movra::sim {

bool LineLog::Open(const std::string& path, std::string& error) {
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
        text += "[+" + std::to_string(dropped) + " bytes not logged]";
    }
    std::fprintf(file_.get(), "%.3f\t%s\n", milliseconds, text.c_str());
    std::fflush(file_.get());
}

}  // namespace movra::sim
