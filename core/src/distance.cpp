#include "distance.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "pool.hpp"

namespace kavrine {

std::uint64_t bounded_walk_matches(std::span<const std::uint64_t> a,
                                   std::span<const std::uint64_t> b) {
  const std::size_t m = std::min(a.size(), b.size());
  std::size_t i = 0, j = 0;
  std::uint64_t shared = 0;
  // Branch-free step: equal values advance both positions and count; otherwise the smaller side
  // advances.
  while (i < m && j < m) {
    const std::uint64_t x = a[i], y = b[j];
    shared += x == y;
    i += x <= y;
    j += y <= x;
  }
  return shared;
}

double distance_from_matches(DistanceMetric metric, std::uint64_t shared, std::uint64_t m) {
  const double j = static_cast<double>(shared) / static_cast<double>(m);
  if (metric.kind == DistanceMetric::Kind::kJaccard) return 1.0 - j;
  if (j >= 1.0) return 0.0;
  if (j == 0.0) return 1.0;  // no logarithm of zero
  const double x = (j + j) / (j + 1.0);
  const double d = (-std::log(x)) / static_cast<double>(metric.k);
  return std::min(1.0, std::max(0.0, d));
}

double jaccard_estimate(const MinHashSketch& a, const MinHashSketch& b) {
  if (a.hashes.empty() || b.hashes.empty()) return 0.0;
  const std::uint64_t m = std::min(a.hashes.size(), b.hashes.size());
  return static_cast<double>(bounded_walk_matches(a.hashes, b.hashes)) / static_cast<double>(m);
}

double sketch_distance(DistanceMetric metric, const MinHashSketch& a, const MinHashSketch& b) {
  if (a.hashes.empty() || b.hashes.empty()) return distance_from_matches(metric, 0, 1);
  const std::uint64_t m = std::min(a.hashes.size(), b.hashes.size());
  return distance_from_matches(metric, bounded_walk_matches(a.hashes, b.hashes), m);
}

namespace {

// The number of values of the ascending a[0..n) that are <= x, by a branch-free binary search.
std::size_t count_not_above(const std::uint64_t* a, std::size_t n, std::uint64_t x) {
  if (n == 0) return 0;
  // Invariant: everything before `base` is <= x, everything from base + len on is > x.
  const std::uint64_t* base = a;
  std::size_t len = n;
  while (len > 1) {
    const std::size_t half = len / 2;
    base = base[half - 1] <= x ? base + half : base;
    len -= half;
  }
  return static_cast<std::size_t>(base - a) + (*base <= x);
}

// The row table: 2048 buckets of 4 slots; a value's bucket is bits 5..15 of the value, so the byte
// offset of its 32-byte bucket is value & kBucketOffsetMask.
constexpr std::size_t kBuckets = 2048;
constexpr std::size_t kSlots = 4;
constexpr std::uint64_t kBucketOffsetMask = (kBuckets - 1) << 5;

bool strictly_ascending(const std::vector<std::uint64_t>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i - 1] >= v[i]) return false;
  }
  return true;
}

}  // namespace

// The row's values in 2048 buckets of 4 slots, chosen by bits 5..15 of the value: the hash values
// are uniform, so these bits are too, and the byte offset of a value's 32-byte bucket is simply
// value & kBucketOffsetMask. An empty slot of bucket k holds ~(k << 5), whose bits 5..15 are ~k, so it
// can never equal a value that lands in bucket k. Values beyond 4 in one bucket (about 0.4 per
// 1024 uniform values) go to the stash, in ascending order.
struct RowMatcher::Table {
  static std::size_t bucket_of(std::uint64_t v) {
    return static_cast<std::size_t>((v & kBucketOffsetMask) >> 5);
  }
  static std::uint64_t empty_slot(std::size_t bucket) {
    return ~(static_cast<std::uint64_t>(bucket) << 5);
  }

  Table() {
    for (std::size_t k = 0; k < kBuckets; ++k) {
      for (std::size_t s = 0; s < kSlots; ++s) slots[k * kSlots + s] = empty_slot(k);
    }
    std::memset(fill, 0, sizeof fill);
  }

  alignas(64) std::uint64_t slots[kBuckets * kSlots];
  std::uint8_t fill[kBuckets];
  std::vector<std::uint16_t> used;  // buckets holding values of the current row
  std::vector<std::uint64_t> stash;
  std::span<const std::uint64_t> row;
};

namespace {

// Counts the values of b[0..count) present in the table: at most one slot per value matches,
// because the row's values are distinct and empty slots never match.
std::uint64_t probe_portable(const std::uint64_t* slots, const std::uint64_t* b,
                             std::size_t count) {
  std::uint64_t found = 0;
  for (std::size_t x = 0; x < count; ++x) {
    const std::uint64_t v = b[x];
    const std::uint64_t* s = slots + (v & kBucketOffsetMask) / sizeof(std::uint64_t);
    found += static_cast<std::uint64_t>(s[0] == v) + (s[1] == v) + (s[2] == v) + (s[3] == v);
  }
  return found;
}

// The lanes of the bucket of `v` that hold `v`, as all-ones; the others zero.
__attribute__((target("avx2"), always_inline)) inline __m256i avx2_hits(const char* base,
                                                                         std::uint64_t v) {
  const __m256i slots =
      _mm256_load_si256(reinterpret_cast<const __m256i*>(base + (v & kBucketOffsetMask)));
  return _mm256_cmpeq_epi64(slots, _mm256_set1_epi64x(static_cast<long long>(v)));
}

// The same count with one 256-bit comparison per value: the bucket's four slots against the value
// broadcast to four lanes; each matching lane subtracts -1 from its counter. One cache line of
// `ahead` (the list to be probed next) is prefetched per eight values, so that the next list is in
// cache when its turn comes instead of arriving from memory line by line.
__attribute__((target("avx2"))) std::uint64_t probe_avx2(const std::uint64_t* slots,
                                                         const std::uint64_t* b,
                                                         std::size_t count,
                                                         const std::uint64_t* ahead) {
  const char* base = reinterpret_cast<const char*>(slots);
  // Four independent counters keep four lookups in flight.
  __m256i c0 = _mm256_setzero_si256(), c1 = c0, c2 = c0, c3 = c0;
  std::size_t x = 0;
  for (; x + 8 <= count; x += 8) {
    _mm_prefetch(reinterpret_cast<const char*>(ahead + x), _MM_HINT_T0);  // never faults
    c0 = _mm256_sub_epi64(c0, avx2_hits(base, b[x]));
    c1 = _mm256_sub_epi64(c1, avx2_hits(base, b[x + 1]));
    c2 = _mm256_sub_epi64(c2, avx2_hits(base, b[x + 2]));
    c3 = _mm256_sub_epi64(c3, avx2_hits(base, b[x + 3]));
    c0 = _mm256_sub_epi64(c0, avx2_hits(base, b[x + 4]));
    c1 = _mm256_sub_epi64(c1, avx2_hits(base, b[x + 5]));
    c2 = _mm256_sub_epi64(c2, avx2_hits(base, b[x + 6]));
    c3 = _mm256_sub_epi64(c3, avx2_hits(base, b[x + 7]));
  }
  for (; x < count; ++x) c0 = _mm256_sub_epi64(c0, avx2_hits(base, b[x]));
  const __m256i sum = _mm256_add_epi64(_mm256_add_epi64(c0, c1), _mm256_add_epi64(c2, c3));
  alignas(32) std::uint64_t lane[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane), sum);
  return lane[0] + lane[1] + lane[2] + lane[3];
}

}  // namespace

RowMatcher::RowMatcher(InstructionSet isa)
    : isa_(instruction_set_available(isa) ? isa : InstructionSet::kPortable),
      table_(std::make_unique<Table>()) {}

RowMatcher::~RowMatcher() = default;

void RowMatcher::set_row(std::span<const std::uint64_t> row) {
  Table& t = *table_;
  for (const std::uint16_t k : t.used) {
    for (std::size_t s = 0; s < kSlots; ++s) t.slots[k * kSlots + s] = Table::empty_slot(k);
    t.fill[k] = 0;
  }
  t.used.clear();
  t.stash.clear();
  for (const std::uint64_t v : row) {
    const std::size_t k = Table::bucket_of(v);
    if (t.fill[k] == 0) t.used.push_back(static_cast<std::uint16_t>(k));
    if (t.fill[k] < kSlots) {
      t.slots[k * kSlots + t.fill[k]++] = v;
    } else {
      t.stash.push_back(v);  // ascending, since the row is
    }
  }
  t.row = row;
}

std::uint64_t RowMatcher::matches(std::span<const std::uint64_t> other,
                                  const std::uint64_t* next) const {
  const Table& t = *table_;
  const std::size_t m = std::min(t.row.size(), other.size());
  if (m == 0) return 0;
  // Only values up to row[m - 1] can match a value of row[0..m): the rest of other[0..m) is skipped.
  const std::uint64_t limit = t.row[m - 1];
  const std::size_t q = count_not_above(other.data(), m, limit);
  std::uint64_t found = isa_ == InstructionSet::kAvx2
                            ? probe_avx2(t.slots, other.data(), q, next ? next : other.data())
                            : probe_portable(t.slots, other.data(), q);
  for (const std::uint64_t v : t.stash) {
    if (v > limit) break;
    const std::size_t c = count_not_above(other.data(), q, v);
    found += c > 0 && other[c - 1] == v;
  }
  return found;
}

namespace {

// The pairwise stage over a range of pair positions: each pair's distance goes straight into its
// slot of the condensed array.
struct PairStage {
  const MinHashSketch* sketches;
  const std::uint8_t* strict;  // 1 when the sketch's hashes ascend strictly
  std::uint64_t n;
  DistanceMetric metric;
  double* out;

  // Rows shorter than this are compared by the plain walk: indexing them costs more than it saves.
  static constexpr std::size_t kMinIndexedRow = 32;

  std::uint64_t row_start(std::uint64_t i) const { return condensed_index(n, i, i + 1); }

  // The row holding pair position p: the largest i with row_start(i) <= p.
  std::uint64_t row_of(std::uint64_t p) const {
    std::uint64_t lo = 0, hi = n - 2;  // n >= 2 whenever there is a pair
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo + 1) / 2;
      if (row_start(mid) <= p) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return lo;
  }

  // Columns visited per pass over the rows of a range: 256 sketches of 1024 hashes (2 MiB) stay in
  // cache while every row of the range is compared with them, instead of each row streaming all
  // its columns from memory.
  static constexpr std::uint64_t kColumnBlock = 256;

  // Pair positions [begin, end): rows first..last, where the first and last may be partial. The
  // range is walked in column blocks; within a block, row by row. Each position is written once.
  void compute(std::uint64_t begin, std::uint64_t end) const {
    const std::uint64_t first = row_of(begin);
    const std::uint64_t last = row_of(end - 1);
    RowMatcher matcher;
    std::uint64_t indexed_row = n;  // the row the matcher holds, n for none
    for (std::uint64_t block = (first + 1) / kColumnBlock * kColumnBlock; block < n;
         block += kColumnBlock) {
      for (std::uint64_t i = first; i <= last; ++i) {
        // Columns of row i inside the range, clipped to the block.
        const std::uint64_t from = i == first ? i + 1 + (begin - row_start(i)) : i + 1;
        const std::uint64_t to = i == last ? i + 1 + (end - 1 - row_start(i)) + 1 : n;
        const std::uint64_t j_begin = std::max(from, block);
        const std::uint64_t j_end = std::min(to, block + kColumnBlock);
        if (j_begin >= j_end) continue;
        const std::vector<std::uint64_t>& a = sketches[i].hashes;
        const bool indexed = strict[i] && a.size() >= kMinIndexedRow;
        if (indexed && indexed_row != i) {
          matcher.set_row(a);
          indexed_row = i;
        }
        double* row_out = out + row_start(i);  // row_out[j - i - 1] is the slot of (i, j)
        for (std::uint64_t j = j_begin; j < j_end; ++j) {
          const std::vector<std::uint64_t>& b = sketches[j].hashes;
          double d;
          if (a.empty() || b.empty()) {
            d = distance_from_matches(metric, 0, 1);
          } else {
            const std::uint64_t m = std::min(a.size(), b.size());
            // The next column's list is prefetched while this one is probed.
            const std::uint64_t* next = j + 1 < j_end ? sketches[j + 1].hashes.data() : nullptr;
            const std::uint64_t shared =
                indexed && strict[j] ? matcher.matches(b, next) : bounded_walk_matches(a, b);
            d = distance_from_matches(metric, shared, m);
          }
          row_out[j - i - 1] = d;
        }
      }
    }
  }
};

// Probes or walk steps per range of the pairwise stage: some tens of milliseconds of work (about
// 16,000 pairs of 1024-hash sketches). Smaller ranges would compare each cached block of columns
// with fewer rows (measured: 2^22 is 10-15 % slower).
constexpr std::uint64_t kRangeCost = std::uint64_t{1} << 24;

}  // namespace

LabelledMatrix compute_matrix(const std::vector<MinHashSketch>& sketches,
                              std::vector<std::string> labels, DistanceMetric metric) {
  return compute_matrix(sketches, std::move(labels), metric, WorkerPool::process_pool());
}

LabelledMatrix compute_matrix(const std::vector<MinHashSketch>& sketches,
                              std::vector<std::string> labels, DistanceMetric metric,
                              WorkerPool& pool) {
  const std::uint64_t n = sketches.size();
  if (labels.size() != n) {
    internal_failure("sketch count (" + std::to_string(n) + ") \xE2\x89\xA0 label count (" +
                     std::to_string(labels.size()) + ")");
  }
  CondensedMatrix matrix(n);
  std::vector<std::uint8_t> strict(sketches.size());
  for (std::size_t i = 0; i < sketches.size(); ++i) {
    strict[i] = strictly_ascending(sketches[i].hashes);
  }

  const std::uint64_t pairs = matrix.data().size();
  const PairStage stage{sketches.data(), strict.data(), n, metric, matrix.data().data()};
  // Ranges of a few tens of milliseconds at most: enough of them to balance the workers, each
  // long enough to amortise indexing its rows, and short enough that an interrupted call waits
  // for the ranges in flight only briefly, whatever the sketch size. A pair costs about
  // min(|a|, |b|) probes or walk steps, estimated by the mean sketch size, plus a fixed part.
  const std::uint64_t workers = std::max<std::uint64_t>(pool.size(), 1);
  std::uint64_t total_hashes = 0;
  for (const MinHashSketch& s : sketches) total_hashes += s.hashes.size();
  const std::uint64_t pair_cost = total_hashes / std::max<std::uint64_t>(n, 1) + 32;
  const std::uint64_t by_cost = std::max<std::uint64_t>(kRangeCost / pair_cost, 1);
  const std::uint64_t grain =
      std::min(std::clamp<std::uint64_t>(pairs / (16 * workers), 256, 65536), by_cost);
  pool.run(pairs, grain,
           [&stage](std::uint64_t begin, std::uint64_t end) { stage.compute(begin, end); });
  return LabelledMatrix{std::move(labels), std::move(matrix)};
}

}  // namespace kavrine
