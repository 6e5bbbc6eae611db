// K-mer codes: 2 bits per base (A 0, C 1, G 2, T 3, either case), first base most significant.
// The canonical code of a k-mer is the smaller of its code and its reverse complement's.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kavrine {

// Base code of every byte value; kNoBase for bytes that break a k-mer window.
inline constexpr std::uint8_t kNoBase = 4;
inline constexpr std::array<std::uint8_t, 256> kBaseCode = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kNoBase);
  t['A'] = t['a'] = 0;
  t['C'] = t['c'] = 1;
  t['G'] = t['g'] = 2;
  t['T'] = t['t'] = 3;
  return t;
}();

// The validated k (1..32) and its mask of 2k low bits (all 64 bits at k = 32).
// Read-only after construction; may be shared by any number of threads.
class KmerEncoder {
 public:
  // Fails (internal failure) with "k must be in [1, 32], got K" outside 1..32.
  explicit KmerEncoder(std::uint64_t k);

  std::uint64_t k() const { return k_; }
  std::uint64_t mask() const { return mask_; }

  // Calls f(canonical_code) for every k-mer window of `seq` made only of A/C/G/T (either case),
  // in sequence order; any other byte breaks the window. The reverse complement is kept rolling.
  template <class F>
  void for_each_canonical(std::string_view seq, F&& f) const {
    const unsigned top = static_cast<unsigned>(2 * (k_ - 1));  // bit position of the first base
    std::uint64_t fwd = 0, rev = 0, run = 0;
    for (const char ch : seq) {
      const std::uint64_t base = kBaseCode[static_cast<unsigned char>(ch)];
      if (base == kNoBase) {
        fwd = rev = run = 0;
        continue;
      }
      fwd = ((fwd << 2) | base) & mask_;
      rev = (rev >> 2) | ((3 - base) << top);
      if (++run >= k_) f(fwd < rev ? fwd : rev);
    }
  }

 private:
  std::uint64_t k_;
  std::uint64_t mask_;
};

}  // namespace kavrine
