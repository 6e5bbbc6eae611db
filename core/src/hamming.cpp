#include "hamming.hpp"

#include <emmintrin.h>

namespace kavrine {

namespace {

// Population count without relying on a POPCNT instruction (not in the x86-64 baseline).
inline std::uint64_t popcount64(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return (x * 0x0101010101010101u) >> 56;
}

// Bit k is set when byte k of the 32-byte block differs: two 16-byte compares, two movemasks.
inline std::uint32_t block_mask(const unsigned char* a, const unsigned char* b) {
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16));
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16));
  const std::uint32_t equal =
      static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a0, b0))) |
      (static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a1, b1))) << 16);
  return ~equal;
}

}  // namespace

std::uint64_t hamming_distance(const unsigned char* a, const unsigned char* b, std::size_t n) {
  std::uint64_t count = 0;
  std::size_t i = 0;
  // Two 32-byte blocks per step: their masks side by side in one 64-bit word, so one population
  // count serves both (the sum of the two blocks' counts).
  for (; i + 64 <= n; i += 64) {
    const std::uint64_t masks = block_mask(a + i, b + i) |
                                (static_cast<std::uint64_t>(block_mask(a + i + 32, b + i + 32)) << 32);
    count += popcount64(masks);
  }
  for (; i + 32 <= n; i += 32) count += popcount64(block_mask(a + i, b + i));
  for (; i < n; ++i) count += a[i] != b[i];
  return count;
}

}  // namespace kavrine
