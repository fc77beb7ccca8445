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
    const auto handle = reinterpret_cast<movra::platform::Handle>(std::uintptr_t{1});

    // Each round consumes at least one byte or ends on a time-out.
    for (std::size_t round = 0; round <= size; ++round) {
        char line[movra::kLineBytes + 1];
        std::memset(line, 0x5A, sizeof line);
        const int length = movra::ReceiveLine(handle, line);
        if (line[movra::kLineBytes] != 0x5A) {
            std::abort();  // written beyond the line buffer
        }
        if (length == -1 && port.input.empty()) {
            break;
        }
        if (length < -2 || length > movra::kLineBytes - 3) {
            std::abort();
        }
        if (length >= 0) {
            if (line[length] != '\0') {
                std::abort();
            }
            movra::StageReply reply;
            std::memset(&reply, 0x5A, sizeof reply);
            const int result = movra::DecodeReply(&reply, line);
            if (result == 0) {
                movra::fuzz::CheckReply(reply);
            } else if (result != -5) {
                std::abort();
            }
        }
    }
    return 0;
}
