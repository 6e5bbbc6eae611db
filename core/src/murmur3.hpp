// MurmurHash3 x64 128 (Austin Appleby's public-domain hash), the hash Mash and sourmash apply to the
// text of each canonical k-mer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kavrine {

// The pieces of MurmurHash3 x64 that the general function and the fixed-length one share.
namespace murmur3_detail {

// A little-endian 64-bit word at `p`, as the reference reads its blocks on x86-64.
inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

constexpr std::uint64_t rotl64(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

constexpr std::uint64_t fmix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

}  // namespace murmur3_detail

// The first 64-bit word of MurmurHash3_x64_128 of `len` bytes at `data` under `seed` (the value
// Mash keeps for k > 16 and sourmash keeps for every k). Pure; thread-safe.
std::uint64_t murmur3_x64_128_low(const void* data, std::size_t len, std::uint32_t seed);

// murmur3_x64_128_low for many texts of one length `len` (0..32) under one seed, with the loops
// and tail branches of the general function resolved once: the streaming sketcher hashes every
// k-mer's text with it. It may read up to 32 bytes at each text (bytes after the first `len` are
// masked out: the caller pads its buffers). Equal to murmur3_x64_128_low for every
// text. Thread-safe.
class Murmur3FixedLength {
 public:
  Murmur3FixedLength(std::size_t len, std::uint32_t seed) : len_(len), seed_(seed) {
    const std::size_t rest = len & 15;
    tail1_ = rest >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * rest)) - 1;
    tail2_ = rest <= 8 ? 0 : (std::uint64_t{1} << (8 * (rest - 8))) - 1;
    // The shape of a text of `len` bytes: 16-byte blocks, then 0, 1 or 2 tail words.
    shape_ = static_cast<unsigned>(3 * (len / 16) + (rest == 0 ? 0 : rest <= 8 ? 1 : 2));
  }

  // Hashes the texts at windows[0..count) and writes the values at most `cutoff` to `out`, in
  // order (each value's low 32 bits only when `low32`); returns how many it wrote. The text's
  // shape is resolved once per call, and the hashes of successive windows, independent of each
  // other, overlap in the pipeline.
  std::size_t hash_below(const unsigned char* const* windows, std::size_t count, std::uint64_t cutoff,
                         bool low32, std::uint64_t* out) const {
    return with_shape([&]<std::size_t Blocks, std::size_t Tail>() {
      const std::uint64_t keep = low32 ? 0xffffffffULL : ~std::uint64_t{0};
      // A local copy: the stores to `out` cannot alias it, so its fields stay in registers.
      const Murmur3FixedLength self = *this;
      std::size_t kept = 0;
      for (std::size_t w = 0; w < count; ++w) {
        const std::uint64_t h = self.hash_shape<Blocks, Tail>(windows[w]) & keep;
        out[kept] = h;
        kept += h <= cutoff;
      }
      return kept;
    });
  }

 private:
  // Calls f.template operator()<Blocks, Tail>() for this length's shape (len <= 32).
  template <class F>
  std::size_t with_shape(F&& f) const {
    switch (shape_) {
      case 0: return f.template operator()<0, 0>();
      case 1: return f.template operator()<0, 1>();
      case 2: return f.template operator()<0, 2>();
      case 3: return f.template operator()<1, 0>();
      case 4: return f.template operator()<1, 1>();
      case 5: return f.template operator()<1, 2>();
      default: return f.template operator()<2, 0>();
    }
  }

  template <std::size_t Blocks, std::size_t Tail>
  std::uint64_t hash_shape(const unsigned char* text) const {
    constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL;
    constexpr std::uint64_t c2 = 0x4cf5ad432745937fULL;
    std::uint64_t h1 = seed_, h2 = seed_;
    for (std::size_t i = 0; i < Blocks; ++i) {
      std::uint64_t k1 = load(text + 16 * i) * c1;
      std::uint64_t k2 = load(text + 16 * i + 8) * c2;
      k1 = rotl(k1, 31) * c2;
      h1 ^= k1;
      h1 = rotl(h1, 27) + h2;
      h1 = h1 * 5 + 0x52dce729;
      k2 = rotl(k2, 33) * c1;
      h2 ^= k2;
      h2 = rotl(h2, 31) + h1;
      h2 = h2 * 5 + 0x38495ab5;
    }
    // The tail: up to 15 bytes in one or two masked words (the second only past 8 bytes).
    if constexpr (Tail == 2) {
      const std::uint64_t k2 = load(text + 16 * Blocks + 8) & tail2_;
      h2 ^= rotl(k2 * c2, 33) * c1;
    }
    if constexpr (Tail >= 1) {
      const std::uint64_t k1 = load(text + 16 * Blocks) & tail1_;
      h1 ^= rotl(k1 * c1, 31) * c2;
    }
    h1 ^= len_;
    h2 ^= len_;
    h1 += h2;
    h2 += h1;
    h1 = fmix(h1);
    h2 = fmix(h2);
    return h1 + h2;
  }

  static std::uint64_t load(const unsigned char* p) { return murmur3_detail::load64(p); }
  static constexpr std::uint64_t rotl(std::uint64_t x, int r) { return murmur3_detail::rotl64(x, r); }
  static constexpr std::uint64_t fmix(std::uint64_t k) { return murmur3_detail::fmix64(k); }

  std::uint64_t len_;
  std::uint64_t seed_;
  std::uint64_t tail1_ = 0, tail2_ = 0;
  unsigned shape_ = 0;
};

}  // namespace kavrine
