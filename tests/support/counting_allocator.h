// A program that links counting_allocator.cpp has every operator new counted:
// the allocations made between two readings are the difference of the counts.
#pragma once

#include <cstdint>

namespace movra::test {

// The number of operator new calls so far, on every thread.
std::uint64_t Allocations();

}  // namespace movra::test
