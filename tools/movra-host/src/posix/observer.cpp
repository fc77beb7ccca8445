// On Linux the module writes its notices and trace lines itself, to the files named by
// MOVRA_NOTICE_LOG and MOVRA_TRACE; observing only points both into the folder, and the notice
// watch reads the notice log back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "platform.h"
#include "text.h"

namespace movra::host {

class ObserverState {};

namespace {

constexpr const char* kNoticeLogVariable = "MOVRA_NOTICE_LOG";

std::filesystem::path EmptiedFile(const std::filesystem::path& path) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        throw std::runtime_error("cannot create " + PathText(path));
    }
    return path;
}

// A file that vanishes with this process: unnamed, reached by the module through /proc.
int OpenPrivateFile() {
    const char* folder = std::getenv("TMPDIR");
    const std::string directory = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    int descriptor = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        std::string name = directory + "/movra-host-notices.XXXXXX";
        descriptor = ::mkostemp(name.data(), O_CLOEXEC);
        if (descriptor >= 0) {
            ::unlink(name.c_str());
        }
    }
    return descriptor;
}

}  // namespace

Observer::Observer(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    // The files hold what this run showed and nothing older; the module appends to them.
    const auto notices = EmptiedFile(directory / kNoticeLogName);
    const auto trace = EmptiedFile(directory / kTraceLogName);
    if (setenv(kNoticeLogVariable, notices.c_str(), 1) != 0 ||
        setenv("MOVRA_TRACE", trace.c_str(), 1) != 0) {
        throw std::runtime_error("cannot set the environment for the module");
    }
}

Observer::~Observer() = default;

void Observer::CatchUp() {}

// Reads the notice log from where it stood when the watch began.  A log the user named is
// opened anew for each look (the module may create it only with its first notice); one that is
// not a plain file (a terminal, a pipe) is not read at all.
class NoticeWatchState {
  public:
    NoticeWatchState() {
        const char* named = std::getenv(kNoticeLogVariable);
        if (named != nullptr && *named != '\0') {
            path_ = named;
            struct stat status {};
            const bool exists = ::stat(named, &status) == 0;
            followed_ = !exists || S_ISREG(status.st_mode);
            offset_ = exists ? status.st_size : 0;
            return;
        }
        own_ = OpenPrivateFile();
        const std::string path = "/proc/self/fd/" + std::to_string(own_);
        followed_ = own_ >= 0 && setenv(kNoticeLogVariable, path.c_str(), 1) == 0;
    }
    ~NoticeWatchState() {
        if (own_ >= 0) {
            ::close(own_);
        }
    }
    NoticeWatchState(const NoticeWatchState&) = delete;
    NoticeWatchState& operator=(const NoticeWatchState&) = delete;

    std::vector<std::string> TakeShown() {
        std::vector<std::string> texts;
        if (!followed_) {
            return texts;
        }
        const std::string added = ReadAdded();
        // Only whole lines count; a line still being written is read at the next look.
        std::size_t start = 0;
        for (std::size_t end = added.find('\n'); end != std::string::npos;
             end = added.find('\n', start)) {
            const std::string_view line(added.data() + start, end - start);
            const auto tab = line.find('\t');
            texts.push_back(
                UnescapeNoticeText(tab == std::string_view::npos ? line : line.substr(tab + 1)));
            start = end + 1;
        }
        offset_ += static_cast<off_t>(start);
        return texts;
    }

  private:
    std::string ReadAdded() {
        const int descriptor =
            own_ >= 0 ? own_ : ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::string added;
        char buffer[4096];
        for (off_t at = offset_;;) {
            const ssize_t count =
                descriptor < 0 ? 0 : ::pread(descriptor, buffer, sizeof buffer, at);
            if (count <= 0) {
                break;
            }
            added.append(buffer, static_cast<std::size_t>(count));
            at += count;
        }
        if (descriptor >= 0 && descriptor != own_) {
            ::close(descriptor);
        }
        return added;
    }

    std::string path_;
    int own_ = -1;
    off_t offset_ = 0;
    bool followed_ = false;
};

NoticeWatch::NoticeWatch() : state_(std::make_unique<NoticeWatchState>()) {}

NoticeWatch::~NoticeWatch() = default;

std::vector<std::string> NoticeWatch::TakeShown() {
    return state_->TakeShown();
}

}  // namespace movra::host
