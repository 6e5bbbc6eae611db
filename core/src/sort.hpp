// The one sort of 64-bit values (hash values, k-mer codes) in the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavrine {

// Sorts values[0, n) ascending, using scratch[0, n) and `counts` (resized as needed; reusable from
// call to call, one per thread). Made for values spread over their range, as hash values and the
// codes of one bucket of a k-mer count are. Up to 4096 values: one counting pass by the leading
// bits of value - min into about one bucket per value, a scatter into `scratch`, then an insertion
// pass back that only moves values within their bucket; about linear and nearly free of
// mispredicted branches. For values that crowd a bucket (repeats or clusters; a sample of 16
// tells most of them before the counting pass), and for more values (where radix digits in cache
// were measured faster: the buckets of a k-mer count hold about 8192), a least-significant-digit
// radix sort over the bits in which the values differ takes over, in digits of at most 11 bits,
// skipping every digit that is the same in all values. Fewer than 64 values, or more than
// 2^32 - 1, are sorted by comparison. The result is the same whichever path runs. Cannot fail
// except for memory (std::bad_alloc from `counts`). Thread-safe on distinct arguments.
void sort_u64(std::uint64_t* values, std::size_t n, std::uint64_t* scratch,
              std::vector<std::uint32_t>& counts);

}  // namespace kavrine
