#include "kmer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <string>

#include "error.hpp"

namespace kavrine {

KmerEncoder::KmerEncoder(std::uint64_t k) : k_(k), mask_(0) {
  if (k < 1 || k > 32) internal_failure("k must be in [1, 32], got " + std::to_string(k));
  mask_ = k == 32 ? ~std::uint64_t{0} : (std::uint64_t{1} << (2 * k)) - 1;
}

namespace detail {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeThreshold = 2 * kHugePage;
}  // namespace

void* allocate_raw(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* block = nullptr;
  if (bytes >= kHugeThreshold) {
    // Rounding up cannot overflow: bytes is at most 2^63 - 8 (checked_bytes).
    const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    block = std::aligned_alloc(kHugePage, rounded);
    // Only advice: without transparent huge pages the block still works with small pages.
    if (block != nullptr) madvise(block, rounded, MADV_HUGEPAGE);
  } else {
    block = std::malloc(bytes);
  }
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release_raw(void* block) noexcept { std::free(block); }

}  // namespace detail

std::uint64_t KmerCounts::count_of(std::uint64_t code) const {
  const auto all = codes();
  const auto it = std::lower_bound(all.begin(), all.end(), code);
  if (it == all.end() || *it != code) return 0;
  return counts_[static_cast<std::size_t>(it - all.begin())];
}

namespace {

using detail::RawArray;

// Small k against a long sequence: one counter per possible code, no sorting. The table is at
// most 4^kDirectMaxK cells and never larger than the sequence.
constexpr std::uint64_t kDirectMaxK = 10;

KmerCounts::Parts count_direct(const KmerEncoder& encoder, std::string_view seq) {
  const std::size_t cells = std::size_t{1} << (2 * encoder.k());
  RawArray<std::uint64_t> table(cells);
  std::fill_n(table.data(), cells, std::uint64_t{0});
  encoder.for_each_canonical(seq, [&](std::uint64_t code) { ++table[code]; });
  const std::size_t distinct = cells - static_cast<std::size_t>(std::count(table.data(), table.data() + cells, 0));
  KmerCounts::Parts parts;
  if (distinct == 0) return parts;
  parts.codes = RawArray<std::uint64_t>(distinct);
  parts.counts = RawArray<std::uint64_t>(distinct);
  std::size_t w = 0;
  for (std::size_t code = 0; code < cells; ++code) {
    if (table[code] == 0) continue;
    parts.codes[w] = code;
    parts.counts[w] = table[code];
    ++w;
  }
  parts.size = w;
  return parts;
}

// LSD radix sort of the canonical codes, 8 bits per digit, then runs of equal codes counted.
constexpr unsigned kDigitBits = 8;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
using Histogram = std::array<std::size_t, kBuckets>;

inline std::size_t digit_of(std::uint64_t code, unsigned d) {
  return static_cast<std::size_t>((code >> (kDigitBits * d)) & (kBuckets - 1));
}

// Turns counts into the first output slot of each bucket.
void exclusive_prefix(Histogram& h) {
  std::size_t sum = 0;
  for (std::size_t& slot : h) sum += std::exchange(slot, sum);
}

KmerCounts::Parts count_sorted(const KmerEncoder& encoder, std::string_view seq) {
  const unsigned digits = static_cast<unsigned>((2 * encoder.k() + kDigitBits - 1) / kDigitBits);
  std::array<Histogram, 8> hist{};
  // Pass 1: the number of windows and every digit's histogram.
  std::size_t n = 0;
  encoder.for_each_canonical(seq, [&](std::uint64_t code) {
    ++n;
    for (unsigned d = 0; d < digits; ++d) ++hist[d][digit_of(code, d)];
  });
  KmerCounts::Parts parts;
  if (n == 0) return parts;

  // A digit that is the same in every code does not move anything: skip its pass.
  std::array<unsigned, 8> passes{};
  unsigned num_passes = 0;
  for (unsigned d = 0; d < digits; ++d) {
    if (*std::max_element(hist[d].begin(), hist[d].end()) != n) passes[num_passes++] = d;
    exclusive_prefix(hist[d]);
  }

  RawArray<std::uint64_t> cur(n);
  RawArray<std::uint64_t> spare(n);
  // Pass 2: the codes again, from the sequence, into place by the first digit that varies.
  if (num_passes == 0) {
    std::size_t i = 0;
    encoder.for_each_canonical(seq, [&](std::uint64_t code) { cur[i++] = code; });
  } else {
    Histogram& slot = hist[passes[0]];
    const unsigned d = passes[0];
    encoder.for_each_canonical(seq, [&](std::uint64_t code) { cur[slot[digit_of(code, d)]++] = code; });
  }
  // The remaining digits, least significant first; each pass is stable.
  for (unsigned p = 1; p < num_passes; ++p) {
    Histogram& slot = hist[passes[p]];
    const unsigned d = passes[p];
    const std::uint64_t* src = cur.data();
    std::uint64_t* dst = spare.data();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t code = src[i];
      dst[slot[digit_of(code, d)]++] = code;
    }
    std::swap(cur, spare);
  }

  // Runs of equal codes: the codes are compacted in place (write index <= read index), their
  // counts go to the spare array.
  std::size_t w = 0;
  for (std::size_t i = 0; i < n;) {
    const std::uint64_t code = cur[i];
    std::size_t j = i + 1;
    while (j < n && cur[j] == code) ++j;
    cur[w] = code;
    spare[w] = j - i;
    ++w;
    i = j;
  }
  parts.codes = std::move(cur);
  parts.counts = std::move(spare);
  parts.size = w;
  return parts;
}

}  // namespace

KmerCounts count_kmers(const KmerEncoder& encoder, std::string_view seq) {
  if (seq.size() < encoder.k()) return KmerCounts();
  if (encoder.k() <= kDirectMaxK && (std::uint64_t{1} << (2 * encoder.k())) <= seq.size()) {
    return KmerCounts(count_direct(encoder, seq));
  }
  return KmerCounts(count_sorted(encoder, seq));
}

}  // namespace kavrine
