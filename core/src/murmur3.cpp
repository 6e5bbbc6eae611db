/*
 * Computes the first 64-bit word of MurmurHash3 x64 128 for any length: 16-byte blocks are mixed
 * into two lanes, a tail of 0 to 15 bytes is folded in, then both lanes are finalized and summed.
 */
#include "murmur3.hpp"

namespace kavrine {

using murmur3_detail::fmix64;
using murmur3_detail::load64;
using murmur3_detail::rotl64;

std::uint64_t murmur3_x64_128_low(const void* data, std::size_t len, std::uint32_t seed) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t blocks = len / 16;
  std::uint64_t h1 = seed, h2 = seed;
  constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL;
  constexpr std::uint64_t c2 = 0x4cf5ad432745937fULL;

  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint64_t k1 = load64(bytes + 16 * i);
    std::uint64_t k2 = load64(bytes + 16 * i + 8);
    k1 *= c1;
    k1 = rotl64(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl64(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    k2 *= c2;
    k2 = rotl64(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = rotl64(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }

  // The tail: up to 15 bytes, little-endian into two words.
  const unsigned char* tail = bytes + 16 * blocks;
  const std::size_t rest = len & 15;
  std::uint64_t k1 = 0, k2 = 0;
  // The tail bytes are read backwards so that each word ends up little-endian. For rest = 11, k2
  // holds bytes 8 to 10 (byte 10 highest) and k1 holds bytes 0 to 7.
  for (std::size_t i = rest; i > 8; --i) k2 = (k2 << 8) | tail[i - 1];
  for (std::size_t i = rest < 8 ? rest : 8; i > 0; --i) k1 = (k1 << 8) | tail[i - 1];
  if (rest > 8) {
    k2 *= c2;
    k2 = rotl64(k2, 33);
    k2 *= c1;
    h2 ^= k2;
  }
  if (rest > 0) {
    k1 *= c1;
    k1 = rotl64(k1, 31);
    k1 *= c2;
    h1 ^= k1;
  }

  // Mixing in the length separates texts that differ only by trailing zero bytes, since a zero
  // tail word leaves h1 and h2 unchanged.
  h1 ^= len;
  h2 ^= len;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  // Only the first output word is returned; h2 is finalized just to be added in here.
  h1 += h2;
  return h1;
}

}  // namespace kavrine
