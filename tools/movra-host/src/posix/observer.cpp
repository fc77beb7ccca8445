// On Linux the module writes its notices and trace lines itself, to the files named by
// MOVRA_NOTICE_LOG and MOVRA_TRACE; observing only points both into the folder.
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform.h"
#include "text.h"

namespace movra::host {

class ObserverState {};

namespace {

std::filesystem::path EmptiedFile(const std::filesystem::path& path) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        throw std::runtime_error("cannot create " + PathText(path));
    }
    return path;
}

}  // namespace

Observer::Observer(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    // The files hold what this run showed and nothing older; the module appends to them.
    const auto notices = EmptiedFile(directory / kNoticeLogName);
    const auto trace = EmptiedFile(directory / kTraceLogName);
    if (setenv("MOVRA_NOTICE_LOG", notices.c_str(), 1) != 0 ||
        setenv("MOVRA_TRACE", trace.c_str(), 1) != 0) {
        throw std::runtime_error("cannot set the environment for the module");
    }
}

Observer::~Observer() = default;

void Observer::CatchUp() {}

}  // namespace movra::host
