#include "sort.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

namespace kavrine {

namespace {

// Below this many values a comparison sort is cheaper than any histogram.
constexpr std::size_t kSmall = 64;
// A bucket of the spread pass holding more than this many values is crowded.
constexpr std::uint32_t kCrowded = 32;
// Beyond this many values the radix digits, whose counters stay in cache, are faster (measured on
// the buckets of a k-mer count, about 8192 codes each).
constexpr std::size_t kSpreadMax = std::size_t{1} << 12;
// Radix digits of at most this many bits: their counters stay in cache (8-bit digits were twice as
// slow on k-mer codes, 12-bit ones spill).
constexpr unsigned kMaxDigitBits = 11;
constexpr unsigned kMaxDigits = (64 + kMaxDigitBits - 1) / kMaxDigitBits;

// Sorts values[0, n), which agree in every bit above their low Digits * width bits, in Digits
// digits of `width` bits, through scratch; `hist` has Digits << width counters.
template <unsigned Digits>
void radix_sort(std::uint64_t* values, std::size_t n, unsigned width, std::uint64_t* scratch,
                std::uint32_t* hist) {
  const std::size_t radix = std::size_t{1} << width;
  const std::uint64_t mask = radix - 1;
  std::fill_n(hist, Digits * radix, 0U);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = values[i];
    for (unsigned d = 0; d < Digits; ++d) ++hist[d * radix + ((v >> (width * d)) & mask)];
  }
  std::uint64_t* src = values;
  std::uint64_t* dst = scratch;
  for (unsigned d = 0; d < Digits; ++d) {
    std::uint32_t* const slot = hist + d * radix;
    if (*std::max_element(slot, slot + radix) == n) continue;  // moves nothing
    std::uint32_t sum = 0;
    for (std::size_t j = 0; j < radix; ++j) sum += std::exchange(slot[j], sum);
    const unsigned shift = width * d;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t v = src[i];
      dst[slot[(v >> shift) & mask]++] = v;
    }
    std::swap(src, dst);
  }
  if (src != values) std::copy_n(src, n, values);
}

// Values between min and max share every bit above the highest bit in which min and max differ.
void radix_sort_between(std::uint64_t* values, std::size_t n, std::uint64_t min, std::uint64_t max,
                        std::uint64_t* scratch, std::vector<std::uint32_t>& counts) {
  const auto bits = static_cast<unsigned>(std::bit_width(min ^ max));
  const unsigned digits = (bits + kMaxDigitBits - 1) / kMaxDigitBits;
  const unsigned width = (bits + digits - 1) / digits;
  counts.resize(std::size_t{digits} << width);
  std::uint32_t* const hist = counts.data();
  switch (digits) {
    case 1: return radix_sort<1>(values, n, width, scratch, hist);
    case 2: return radix_sort<2>(values, n, width, scratch, hist);
    case 3: return radix_sort<3>(values, n, width, scratch, hist);
    case 4: return radix_sort<4>(values, n, width, scratch, hist);
    case 5: return radix_sort<5>(values, n, width, scratch, hist);
    default: return radix_sort<kMaxDigits>(values, n, width, scratch, hist);
  }
}

// Whether evenly spaced samples of the values already crowd one bucket of the spread pass: then
// the input is repeats (a low-complexity sequence's k-mer codes) and the counting pass would only
// find it out. Spread values put 4 of 16 samples in one of at least 32 buckets with odds
// under 1 in 100.
bool sample_crowded(const std::uint64_t* values, std::size_t n, std::uint64_t min, unsigned shift) {
  constexpr std::size_t kSamples = 16;
  std::array<std::uint64_t, kSamples> buckets;
  for (std::size_t i = 0; i < kSamples; ++i) buckets[i] = (values[i * n / kSamples] - min) >> shift;
  std::sort(buckets.begin(), buckets.end());
  for (std::size_t i = 0; i + 3 < kSamples; ++i) {
    if (buckets[i] == buckets[i + 3]) return true;
  }
  return false;
}

}  // namespace

void sort_u64(std::uint64_t* values, std::size_t n, std::uint64_t* scratch,
              std::vector<std::uint32_t>& counts) {
  if (n < kSmall || n > 0xFFFFFFFFu) {
    std::sort(values, values + n);
    return;
  }
  std::uint64_t min = values[0], max = values[0];
  for (std::size_t i = 1; i < n; ++i) {
    min = std::min(min, values[i]);
    max = std::max(max, values[i]);
  }
  const std::uint64_t range = max - min;
  if (range == 0) return;
  const unsigned bits = static_cast<unsigned>(std::bit_width(range));
  if (n > kSpreadMax) {
    radix_sort_between(values, n, min, max, scratch, counts);
    return;
  }
  const unsigned bucket_bits = static_cast<unsigned>(std::bit_width(n));
  const unsigned shift = bits > bucket_bits ? bits - bucket_bits : 0;
  const std::size_t buckets = static_cast<std::size_t>(range >> shift) + 1;  // < 2^bucket_bits
  if (sample_crowded(values, n, min, shift)) {
    radix_sort_between(values, n, min, max, scratch, counts);
    return;
  }
  counts.assign(buckets + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++counts[((values[i] - min) >> shift) + 1];
  std::uint32_t largest = 0;
  for (std::size_t b = 1; b <= buckets; ++b) {
    largest = std::max(largest, counts[b]);
    counts[b] += counts[b - 1];
  }
  if (largest > kCrowded) {
    radix_sort_between(values, n, min, max, scratch, counts);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) scratch[counts[(values[i] - min) >> shift]++] = values[i];
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = scratch[i];
    std::size_t j = i;
    while (j > 0 && values[j - 1] > v) {
      values[j] = values[j - 1];
      --j;
    }
    values[j] = v;
  }
}

}  // namespace kavrine
