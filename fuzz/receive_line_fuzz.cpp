// Feeds an arbitrary byte stream through the test backend's port and runs
// the receiver and decoder over it line by line, as exchanges would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/exchange.h"
#include "platform/test/fake_platform.h"
#include "reply_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    movra::fake::Reset();
    movra::fake::World& world = movra::fake::TheWorld();
    movra::fake::Port& port = world.AddPort("\\\\.\\COM1");
    port.open = true;
    world.Deliver(port, std::string(reinterpret_cast<const char*>(data), size));
    const movra::platform::Handle handle = world.HandleOf(port);

    // Each round consumes at least one byte or ends on a time-out.
    for (std::size_t round = 0; round <= size; ++round) {
        char line[movra::kLineBytes + 1];
        std::memset(line, 0x5A, sizeof line);
        int length = -1;
        const movra::ReceiveOutcome received = movra::ReceiveLine(handle, line, length);
        if (line[movra::kLineBytes] != 0x5A) {
            std::abort();  // written beyond the line buffer
        }
        if (received == movra::ReceiveOutcome::NoLine && port.input.empty()) {
            break;
        }
        if (received != movra::ReceiveOutcome::Received) {
            if (received != movra::ReceiveOutcome::NoLine &&
                received != movra::ReceiveOutcome::Overlong) {
                std::abort();
            }
            if (length != 0) {
                std::abort();
            }
            continue;
        }
        if (length < 0 || length > movra::kLineBytes - 3 || line[length] != '\0') {
            std::abort();
        }
        movra::StageReply reply;
        std::memset(&reply, 0x5A, sizeof reply);
        const movra::DecodeOutcome decoded = movra::DecodeReply(&reply, line);
        if (decoded == movra::DecodeOutcome::Decoded) {
            movra::fuzz::CheckReply(reply);
        } else if (decoded != movra::DecodeOutcome::Undecodable) {
            std::abort();
        }
    }
    return 0;
}
