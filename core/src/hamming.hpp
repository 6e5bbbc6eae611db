// Hamming distance of two byte buffers of equal length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrine {

// Number of indices in [0, n) at which a and b differ (exact byte equality, every byte value an
// ordinary symbol). Blocks of 32 bytes: two SSE2 byte compares, a movemask into a 32-bit mask and a
// bit-parallel population count; the last n mod 32 bytes one by one. Reads both buffers in place;
// pure function, callable from any thread.
std::uint64_t hamming_distance(const unsigned char* a, const unsigned char* b, std::size_t n);

}  // namespace kavrine
