#include "hamming.hpp"

#include <emmintrin.h>

namespace kavrine {

namespace {

// Population count without relying on a POPCNT instruction (not in the x86-64 baseline).
inline std::uint32_t popcount32(std::uint32_t x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return (x * 0x01010101u) >> 24;
}

}  // namespace

std::uint64_t hamming_distance(const unsigned char* a, const unsigned char* b, std::size_t n) {
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16));
    // Bit k of `equal` is set when byte i+k is the same in both inputs.
    const std::uint32_t equal =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a0, b0))) |
        (static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a1, b1))) << 16);
    count += popcount32(~equal);
  }
  for (; i < n; ++i) count += a[i] != b[i];
  return count;
}

}  // namespace kavrine
