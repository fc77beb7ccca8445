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

}  // namespace movra::doctor
