// Decodes arbitrary bytes as a received line and checks the record's
// invariants: every text field is terminated within its size, whatever the
// line held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/exchange.h"
#include "reply_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Lines reach the decoder zero-terminated, as the receiver leaves them.
    char line[512];
    const std::size_t length = size < sizeof line - 1 ? size : sizeof line - 1;
    std::memcpy(line, data, length);
    line[length] = '\0';

    movra::StageReply reply;
    std::memset(&reply, 0x5A, sizeof reply);  // garbage, as an unused record holds
    const movra::DecodeOutcome decoded = movra::DecodeReply(&reply, line);
    if (decoded != movra::DecodeOutcome::Decoded && decoded != movra::DecodeOutcome::Undecodable) {
        std::abort();
    }
    if (decoded == movra::DecodeOutcome::Decoded) {
        movra::fuzz::CheckReply(reply);
        if (reply.kind != line[0]) {
            std::abort();
        }
    }
    return 0;
}
