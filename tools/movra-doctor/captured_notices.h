// The driver's notices, captured instead of shown: movra-doctor runs the
// driver's own code and reports what a user would have seen.
#pragma once

#include <string>
#include <vector>

namespace movra::doctor {

struct Notice {
    std::u16string caption;  // empty: the system's default caption
    std::u16string text;
};

// The notices shown since the last call, oldest first.
std::vector<Notice> TakeNotices();

// The driver's last trace lines (at most kTraceLinesKept), oldest first, each
// with the seconds since the doctor started.
inline constexpr std::size_t kTraceLinesKept = 200;
struct TraceLine {
    double seconds = 0;
    std::string text;  // UTF-8, without its line end
};
std::vector<TraceLine> LastTraceLines();

}  // namespace movra::doctor
