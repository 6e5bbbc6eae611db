#include "kmer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "interrupt.hpp"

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

// Sorting the canonical codes, then counting runs of equal codes.
//
// Pass 1 over the sequence counts the windows per bucket (the top `bucket_bits` bits of the
// 2k-bit code); pass 2 computes the codes again and scatters them into their buckets, the only
// pass that writes main memory (computing the codes twice is cheaper than storing them twice).
// Each bucket, about kBucketTarget codes, is then sorted in cache by an LSD radix sort on its
// remaining low bits, in digits of at most kMaxDigitBits bits, skipping every digit that is the
// same in all codes of the bucket. The sizes were chosen by measurement: at most 2^10 buckets for
// the scatter, 10-11 bit digits in cache (8-bit digits were twice as slow).
constexpr unsigned kMaxBucketBits = 10;
constexpr std::size_t kBucketTarget = 8192;
constexpr unsigned kMaxDigitBits = 11;
constexpr unsigned kMaxDigits = (64 + kMaxDigitBits - 1) / kMaxDigitBits;
constexpr std::size_t kSmallBucket = 64;  // sorted by comparison: a histogram would cost more

// The number of top bits that split n codes of `bits` bits into buckets of about kBucketTarget.
unsigned bucket_bits_for(std::size_t n, unsigned bits) {
  unsigned b = 0;
  while (b < kMaxBucketBits && b < bits && (n >> b) > kBucketTarget) ++b;
  return b;
}

// Sorts codes[0..n) ascending by their low Digits * width bits (the higher bits are equal
// within the bucket), using `scratch` (room for n codes) and `hist` (Digits << width counters).
// n < 2^32, so 32-bit counters suffice.
template <unsigned Digits>
void radix_sort_bucket(std::uint64_t* codes, std::size_t n, unsigned width, std::uint64_t* scratch,
                       std::uint32_t* hist) {
  const std::size_t radix = std::size_t{1} << width;
  const std::uint64_t mask = radix - 1;
  std::fill_n(hist, Digits * radix, 0U);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t code = codes[i];
    for (unsigned d = 0; d < Digits; ++d) ++hist[d * radix + ((code >> (width * d)) & mask)];
  }
  std::uint64_t* src = codes;
  std::uint64_t* dst = scratch;
  for (unsigned d = 0; d < Digits; ++d) {
    std::uint32_t* const slot = hist + d * radix;
    if (*std::max_element(slot, slot + radix) == n) continue;  // moves nothing
    std::uint32_t sum = 0;
    for (std::size_t j = 0; j < radix; ++j) sum += std::exchange(slot[j], sum);
    const unsigned shift = width * d;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t code = src[i];
      dst[slot[(code >> shift) & mask]++] = code;
    }
    std::swap(src, dst);
  }
  if (src != codes) std::copy_n(src, n, codes);
}

// The same for any bucket: codes[0..n) ascending by their low `bits` bits.
void sort_bucket(std::uint64_t* codes, std::size_t n, unsigned bits, std::uint64_t* scratch,
                 std::uint32_t* hist) {
  // Comparison sort for tiny buckets, and for a bucket too large for 32-bit counters (more than
  // 2^32 windows share its top bits: tens of GiB of input).
  if (n <= kSmallBucket || n > 0xFFFFFFFFu || bits == 0) {
    std::sort(codes, codes + n);
    return;
  }
  const unsigned digits = (bits + kMaxDigitBits - 1) / kMaxDigitBits;
  const unsigned width = (bits + digits - 1) / digits;
  switch (digits) {
    case 1: return radix_sort_bucket<1>(codes, n, width, scratch, hist);
    case 2: return radix_sort_bucket<2>(codes, n, width, scratch, hist);
    case 3: return radix_sort_bucket<3>(codes, n, width, scratch, hist);
    case 4: return radix_sort_bucket<4>(codes, n, width, scratch, hist);
    case 5: return radix_sort_bucket<5>(codes, n, width, scratch, hist);
    default: return radix_sort_bucket<kMaxDigits>(codes, n, width, scratch, hist);
  }
}

KmerCounts::Parts count_sorted(const KmerEncoder& encoder, std::string_view seq) {
  const unsigned bits = static_cast<unsigned>(2 * encoder.k());
  // Pass 1: the number of windows, which bounds everything below.
  std::size_t n = 0;
  encoder.for_each_canonical(seq, [&](std::uint64_t) { ++n; });
  KmerCounts::Parts parts;
  if (n == 0) return parts;

  const unsigned bucket_bits = bucket_bits_for(n, bits);
  const unsigned low_bits = bits - bucket_bits;
  const std::size_t buckets = std::size_t{1} << bucket_bits;
  // bucket_bits < 64, so the shift is defined; with 0 bucket bits everything is bucket 0.
  const auto bucket_of = [low_bits, bucket_bits](std::uint64_t code) {
    return bucket_bits == 0 ? std::size_t{0} : static_cast<std::size_t>(code >> low_bits);
  };
  std::vector<std::size_t> start(buckets + 1, 0);
  encoder.for_each_canonical(seq, [&](std::uint64_t code) { ++start[bucket_of(code) + 1]; });
  std::size_t largest = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    largest = std::max(largest, start[b + 1]);
    start[b + 1] += start[b];
  }

  // Pass 2: the codes into their buckets.
  RawArray<std::uint64_t> codes(n);
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    encoder.for_each_canonical(seq, [&](std::uint64_t code) { codes[next[bucket_of(code)]++] = code; });
  }

  // Each bucket sorted, then its runs counted. Distinct codes are compacted to the front of
  // `codes` (the write index never passes the bucket being read); counts go to `counts`.
  RawArray<std::uint64_t> scratch(largest);
  std::vector<std::uint32_t> hist(std::size_t{kMaxDigits} << kMaxDigitBits);
  RawArray<std::uint64_t> counts(n);
  std::size_t w = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    const std::size_t lo = start[b], hi = start[b + 1];
    sort_bucket(codes.data() + lo, hi - lo, low_bits, scratch.data(), hist.data());
    interruption_point(static_cast<std::int64_t>(hi - lo));
    for (std::size_t i = lo; i < hi;) {
      const std::uint64_t code = codes[i];
      std::size_t j = i + 1;
      while (j < hi && codes[j] == code) ++j;
      codes[w] = code;
      counts[w] = j - i;
      ++w;
      i = j;
    }
  }
  parts.codes = std::move(codes);
  parts.counts = std::move(counts);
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
