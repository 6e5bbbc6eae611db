#include "compare_walk.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kavrine {

// ---- Mash's union walk -------------------------------------------------------------------------

namespace {

// One merge step's moves as plain values: x <= y moves the first list, y <= x the second, both
// (a match) when equal. The empty asm keeps the compiler from turning the moves back into a
// branch, which data as random as hash values would mispredict every other step.
struct Moves {
  std::uint64_t a, b;
};
inline Moves moves(std::uint64_t x, std::uint64_t y) {
  std::uint64_t ma = x <= y, mb = y <= x;
  asm("" : "+r"(ma), "+r"(mb));
  return {ma, mb};
}

// Mash's walk over the union of two ascending lists, from the lists' current heads: stops after
// `budget` union values; when a list runs out first, the rest of the other counts towards the
// union, up to `budget`. Adds what it saw to `shared` and `total`.
void plain_walk(const std::uint64_t* pa, const std::uint64_t* ea, const std::uint64_t* pb,
                const std::uint64_t* eb, std::uint64_t budget, std::uint64_t& shared,
                std::uint64_t& total) {
  std::uint64_t common = 0, denom = 0;
  // Branch-free steps: each takes the smaller head (both when equal) and counts one union value.
  while (denom < budget && pa != ea && pb != eb) {
    const Moves m = moves(*pa, *pb);
    pa += m.a;
    pb += m.b;
    common += m.a & m.b;
    ++denom;
  }
  if (denom < budget) {
    denom += static_cast<std::uint64_t>(ea - pa) + static_cast<std::uint64_t>(eb - pb);
    if (denom > budget) denom = budget;
  }
  shared += common;
  total += denom;
}

// Values common to the ascending lists a[0, na) and b[0, nb), one branch-free merge step per
// union value (the plain chain that the faster kernels split the work into).
std::uint64_t common_chain(const std::uint64_t* a, const std::uint64_t* ea, const std::uint64_t* b,
                           const std::uint64_t* eb) {
  std::uint64_t common = 0;
  while (a != ea && b != eb) {
    const Moves m = moves(*a, *b);
    a += m.a;
    b += m.b;
    common += m.a & m.b;
  }
  return common;
}

// The first position of b[0, n) holding a value >= v (branch-free binary search).
std::size_t lower_index(const std::uint64_t* b, std::size_t n, std::uint64_t v) {
  const std::uint64_t* base = b;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half - 1] < v ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - b) + (n == 1 && *base < v);
}

constexpr int kChains = 4;

// kChains merge chains over a[0, na) and b[0, nb), split so that equal values fall into the same
// chain: a is cut at equal counts, b where a's cut values would go. Each chain has where it stands
// in either list, where its piece ends, and its count so far.
struct Chains {
  const std::uint64_t* pa[kChains];
  const std::uint64_t* pb[kChains];
  const std::uint64_t* ea[kChains];
  const std::uint64_t* eb[kChains];
  std::uint64_t common[kChains] = {};

  Chains(const std::uint64_t* a, std::size_t na, const std::uint64_t* b, std::size_t nb) {
    pa[0] = a;
    pb[0] = b;
    for (int c = 1; c < kChains; ++c) {
      pa[c] = ea[c - 1] = a + na * static_cast<std::size_t>(c) / kChains;
      pb[c] = eb[c - 1] = b + lower_index(b, nb, *pa[c]);
    }
    ea[kChains - 1] = a + na;
    eb[kChains - 1] = b + nb;
  }

  // The fewest values any chain has left in either of its pieces.
  std::size_t fewest_left() const {
    std::size_t left = SIZE_MAX;
    for (int c = 0; c < kChains; ++c) {
      left = std::min(
          {left, static_cast<std::size_t>(ea[c] - pa[c]), static_cast<std::size_t>(eb[c] - pb[c])});
    }
    return left;
  }

  // The counts so far plus what each chain's rest holds, walked step by step.
  std::uint64_t finish() const {
    std::uint64_t total = 0;
    for (int c = 0; c < kChains; ++c) total += common[c] + common_chain(pa[c], ea[c], pb[c], eb[c]);
    return total;
  }
};

// Portable kernel: four independent branch-free merge chains advanced in lockstep, so that the
// processor overlaps them instead of waiting on one chain's loads.
std::uint64_t common_count_portable(const std::uint64_t* a, std::size_t na, const std::uint64_t* b,
                                    std::size_t nb) {
  if (na < 4 * kChains || nb < 4 * kChains) return common_chain(a, a + na, b, b + nb);
  Chains ch(a, na, b, nb);
  for (;;) {
    // Steps every chain can take without a bound check: each step consumes at least one value of
    // one list, so `safe` steps never run past a list that had `safe` values left.
    const std::size_t safe = ch.fewest_left();
    if (safe < 8) break;
    for (std::size_t s = 0; s < safe; ++s) {
      for (int c = 0; c < kChains; ++c) {
        const Moves m = moves(*ch.pa[c], *ch.pb[c]);
        ch.pa[c] += m.a;
        ch.pb[c] += m.b;
        ch.common[c] += m.a & m.b;
      }
    }
  }
  return ch.finish();
}

// AVX2 kernel: blocks of four values of each list compared all against all (each value of the b
// block against the a block); the block with the smaller last value moves on (both when
// equal). Values are distinct within a list, so a value of a matches at most one lane of b, and
// each pair of blocks meets at most once: the count of a's matching lanes adds up exactly. Four
// chains (split as above) keep four blocks' loads in flight.
__attribute__((target("avx2"), always_inline)) inline void block_step(const std::uint64_t*& pa,
                                                                      const std::uint64_t*& pb,
                                                                      std::uint64_t& common) {
  const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa));
  // Each value of the b block broadcast from memory (a load, no shuffle) against the a block.
  const __m256i h0 = _mm256_cmpeq_epi64(va, _mm256_set1_epi64x(static_cast<long long>(pb[0])));
  const __m256i h1 = _mm256_cmpeq_epi64(va, _mm256_set1_epi64x(static_cast<long long>(pb[1])));
  const __m256i h2 = _mm256_cmpeq_epi64(va, _mm256_set1_epi64x(static_cast<long long>(pb[2])));
  const __m256i h3 = _mm256_cmpeq_epi64(va, _mm256_set1_epi64x(static_cast<long long>(pb[3])));
  const __m256i hit = _mm256_or_si256(_mm256_or_si256(h0, h1), _mm256_or_si256(h2, h3));
  common += static_cast<std::uint64_t>(
      std::popcount(static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(hit)))));
  const Moves m = moves(pa[3], pb[3]);
  pa += m.a * 4;
  pb += m.b * 4;
}

__attribute__((target("avx2"))) std::uint64_t common_count_avx2(const std::uint64_t* a, std::size_t na,
                                                                const std::uint64_t* b, std::size_t nb) {
  if (na < 16 * kChains || nb < 16 * kChains) return common_chain(a, a + na, b, b + nb);
  Chains ch(a, na, b, nb);
  for (;;) {
    // Each step moves a list by 4 at most: steps are safe while every list has 4 per step left.
    const std::size_t safe = ch.fewest_left() / 4;
    if (safe < 2) break;
    for (std::size_t s = 0; s < safe; ++s) {
      for (int c = 0; c < kChains; ++c) block_step(ch.pa[c], ch.pb[c], ch.common[c]);
    }
  }
  return ch.finish();
}

// How many of the r smallest values of the concatenation of a[0, na) and b[0, nb) come from a
// (r < na + nb): the first x with a[x] >= b[r - x - 1], by binary search. Then every value taken
// from either list is <= every value left in either, equality only between a[x] and b[r - x - 1].
std::size_t concat_split(const std::uint64_t* a, std::size_t na, const std::uint64_t* b, std::size_t nb,
                         std::size_t r) {
  std::size_t lo = r > nb ? r - nb : 0, hi = std::min(r, na);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (a[mid] < b[r - mid - 1]) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Below this budget the plain walk finishes: a phase costs two binary searches.
constexpr std::uint64_t kPhaseMin = 48;

using CommonKernel = std::uint64_t (*)(const std::uint64_t*, std::size_t, const std::uint64_t*,
                                       std::size_t);

// The union walk in phases. With `budget` union values still to take, the budget smallest values
// of the two lists taken together (a value in both lists is never cut apart) hold at most budget
// distinct values, all smaller than anything left: they are the next union values of the walk,
// and the values common to the two taken prefixes are exactly the walk's matches among them. So
// each phase counts those matches with a kernel whose steps do not wait on one another, and the
// budget shrinks by the distinct values taken (at least half of what was taken). The plain walk
// finishes the last few.
void phased_walk(CommonKernel kernel, std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                 std::uint64_t size, std::uint64_t& shared, std::uint64_t& total) {
  const std::uint64_t* pa = a.data();
  const std::uint64_t* pb = b.data();
  std::size_t na = a.size(), nb = b.size();
  std::uint64_t common = 0, denom = 0, budget = size;
  while (budget >= kPhaseMin && na != 0 && nb != 0) {
    std::size_t x = na, y = nb;
    if (budget < na + nb) {
      const std::size_t r = static_cast<std::size_t>(budget);
      x = concat_split(pa, na, pb, nb, r);
      y = r - x;
      if (x < na && y != 0 && pa[x] == pb[y - 1]) ++x;  // keep the pair of equal values together
    }
    const std::uint64_t c = kernel(pa, x, pb, y);
    const std::uint64_t u = x + y - c;
    common += c;
    denom += u;
    budget -= u;
    pa += x;
    pb += y;
    na -= x;
    nb -= y;
  }
  shared = common;
  total = denom;
  plain_walk(pa, pa + na, pb, pb + nb, budget, shared, total);
}

}  // namespace

UnionCounts mash_union_plain(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                             std::uint64_t size) {
  UnionCounts u;
  plain_walk(a.data(), a.data() + a.size(), b.data(), b.data() + b.size(), size, u.shared, u.total);
  return u;
}

UnionCounts mash_union(InstructionSet isa, std::span<const std::uint64_t> a,
                       std::span<const std::uint64_t> b, std::uint64_t size) {
  UnionCounts u;
  const CommonKernel kernel = isa == InstructionSet::kAvx2 &&
                                      instruction_set_available(InstructionSet::kAvx2)
                                  ? common_count_avx2
                                  : common_count_portable;
  phased_walk(kernel, a, b, size, u.shared, u.total);
  return u;
}

// ---- The bounded merge walk ---------------------------------------------------------------------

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

}  // namespace

std::uint64_t bounded_walk_matches(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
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
std::uint64_t probe_portable(const std::uint64_t* slots, const std::uint64_t* b, std::size_t count) {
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
                                                         const std::uint64_t* b, std::size_t count,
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

}  // namespace kavrine
