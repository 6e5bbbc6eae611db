// K-mer codes: 2 bits per base (A 0, C 1, G 2, T 3, either case), first base most significant.
// The canonical code of a k-mer is the smaller of its code and its reverse complement's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "memory.hpp"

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

// kBaseCode of the eight bytes of a word at once, for bytes that are A, C, G or T in either case
// (other bytes give unspecified codes): bits 1 and 2 of the letter, xored, tell the four apart
// (A 0x41, C 0x43, G 0x47, T 0x54; lower case differs in bit 5 only). The shifts bring bits of a
// byte's own upper neighbours into its bits 0 and 1 only, and the mask keeps those.
constexpr std::uint64_t base_codes_of_letters(std::uint64_t letters) {
  return ((letters >> 1) ^ (letters >> 2)) & 0x0303030303030303ULL;
}
static_assert([] {
  for (const unsigned char c : {'A', 'C', 'G', 'T', 'a', 'c', 'g', 't'}) {
    if (base_codes_of_letters(c) != kBaseCode[c]) return false;
  }
  return true;
}());

// The validated k (1..32) and its mask of 2k low bits (all 64 bits at k = 32).
// Read-only after construction; may be shared by any number of threads.
class KmerEncoder {
 public:
  // Fails (internal failure) with "k must be in [1, 32], got K" outside 1..32.
  explicit KmerEncoder(std::uint64_t k);

  std::uint64_t k() const { return k_; }
  std::uint64_t mask() const { return mask_; }

  // Where a rolling pass over a sequence stands between two pieces of it: the forward and
  // reverse-complement codes of the last bases read and how many consecutive A/C/G/T bases end
  // there. A sequence fed in pieces through `roll` gives the windows of the joined pieces.
  struct Rolling {
    std::uint64_t fwd = 0;
    std::uint64_t rev = 0;
    std::uint64_t run = 0;
  };

  // Calls f(canonical_code) for every k-mer window of `seq` made only of A/C/G/T (either case),
  // in sequence order; any other byte breaks the window. The reverse complement is kept rolling.
  template <class F>
  void for_each_canonical(std::string_view seq, F&& f) const {
    Rolling state;
    roll(state, seq, f);
  }

  // The same for the next piece of a longer sequence: windows that began in earlier pieces
  // (`state`) are completed in this one, and `state` is left where this piece ends.
  template <class F>
  void roll(Rolling& state, std::string_view piece, F&& f) const {
    const unsigned top = static_cast<unsigned>(2 * (k_ - 1));  // bit position of the first base
    const std::uint64_t mask = mask_, k = k_;
    std::uint64_t fwd = state.fwd, rev = state.rev, run = state.run;
    for (const char ch : piece) {
      const std::uint64_t base = kBaseCode[static_cast<unsigned char>(ch)];
      if (base == kNoBase) {
        fwd = rev = run = 0;
        continue;
      }
      fwd = ((fwd << 2) | base) & mask;
      rev = (rev >> 2) | ((3 - base) << top);
      if (++run >= k) f(fwd < rev ? fwd : rev);
    }
    state = {fwd, rev, run};
  }

 private:
  std::uint64_t k_;
  std::uint64_t mask_;
};

// One entry of a k-mer table: a canonical code and how often it occurs (at least 1).
struct KmerEntry {
  std::uint64_t code;
  std::uint64_t count;
  friend bool operator==(const KmerEntry&, const KmerEntry&) = default;
};

// The canonical k-mer counts of one sequence: each distinct canonical code once, in ascending
// order of code, with its exact number of occurrences (64-bit, so counts never wrap). The order
// is a property of the table, not of how it was built, so nothing that reads it depends on an
// iteration order. Owned by the caller; read-only; may be read from any number of threads.
class KmerCounts {
 public:
  KmerCounts() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The distinct canonical codes, ascending.
  std::span<const std::uint64_t> codes() const { return {codes_.data(), size_}; }
  // counts()[i] is the number of occurrences of codes()[i].
  std::span<const std::uint64_t> counts() const { return {counts_.data(), size_}; }
  // The i-th entry in ascending order of code, i < size().
  KmerEntry operator[](std::size_t i) const { return {codes_[i], counts_[i]}; }

  // What a table is built from: `size` entries at the front of two arrays (which may be longer).
  struct Parts {
    detail::RawArray<std::uint64_t> codes;
    detail::RawArray<std::uint64_t> counts;
    std::size_t size = 0;
  };
  // Takes `parts` as they are: the codes must be distinct and ascending, every count >= 1.
  explicit KmerCounts(Parts parts)
      : codes_(std::move(parts.codes)), counts_(std::move(parts.counts)), size_(parts.size) {}

 private:
  detail::RawArray<std::uint64_t> codes_;
  detail::RawArray<std::uint64_t> counts_;
  std::size_t size_ = 0;
};

// Receives the entries of a k-mer count, a batch at a time, in ascending order of code over all
// batches, each code once.
class KmerCountSink {
 public:
  virtual ~KmerCountSink() = default;
  virtual void take(std::span<const KmerEntry> entries) = 0;
};

// The working memory of the counting engine. The defaults keep it under 64 MB plus 16 bytes per
// distinct k-mer of the part of the code range being counted; tests shrink it to reach every path.
struct CountBudget {
  // Codes one pass may hold before any distinct k-mer has been counted (40 MiB). Each distinct
  // k-mer counted adds room for three more codes (24 bytes).
  std::size_t buffer_codes = std::size_t{5} << 20;
  // A bucket's codes are held in a region of at least this many (or all of them, if fewer) ...
  std::size_t region_floor = 4096;
  // ... and at most this many; a full region is sorted and folded into the bucket's counts.
  std::size_t region_ceiling = std::size_t{1} << 20;
  // Buckets split the codes by their top bits, into buckets of about bucket_target windows (sorted
  // in cache), at most 2^max_bucket_bits of them.
  std::size_t bucket_target = 8192;
  unsigned max_bucket_bits = 16;
};

// Counts the canonical k-mers of `seq` (read in place, not retained; windows as for count_kmers)
// and hands every distinct code with its exact count to `sink`, in ascending order of code.
//
// Memory is bounded by the work, not by the input: one pass over the sequence counts its windows
// per bucket of codes (their top bits) and estimates each bucket's distinct codes; then buckets
// are taken in code order, in groups whose codes fit the budget, and one pass per group collects
// the group's codes, sorts each bucket in cache and counts its runs. A bucket with many more
// windows than distinct codes (repeats) gets a region smaller than its windows: when the region
// fills, it is sorted and folded into that bucket's (code, count) table, which stays small exactly
// because the codes repeat. No table of all distinct k-mers is ever held. Cannot fail except for
// memory (std::bad_alloc). Thread-safe; `sink` is called on the calling thread.
void count_kmers_into(const KmerEncoder& encoder, std::string_view seq, KmerCountSink& sink,
                      const CountBudget& budget = CountBudget{});

// Counts the canonical k-mers of `seq` (read in place, not retained): every window of
// encoder.k() consecutive bytes that are all A/C/G/T in either case; any other byte breaks the
// window. An empty sequence, or one without a full window, gives an empty table and allocates
// nothing. Cannot fail except for memory (std::bad_alloc). Thread-safe.
KmerCounts count_kmers(const KmerEncoder& encoder, std::string_view seq);

}  // namespace kavrine
