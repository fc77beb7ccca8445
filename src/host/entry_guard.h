// Keeps exceptions from crossing the module's boundary: the core throws
// none, but an entry point must never let one reach the host.
#pragma once

namespace movra {

template <typename Body>
int GuardEntry(int failureResult, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failureResult;
    }
}

}  // namespace movra
