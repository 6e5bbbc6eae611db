#include "compare.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

#include "distance.hpp"
#include "interrupt.hpp"
#include "pool.hpp"

namespace kavrine {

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

// ---- Mash's union walk -------------------------------------------------------------------------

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
      left = std::min({left, static_cast<std::size_t>(ea[c] - pa[c]), static_cast<std::size_t>(eb[c] - pb[c])});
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
  common += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(hit)))));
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
std::size_t concat_split(const std::uint64_t* a, std::size_t na, const std::uint64_t* b,
                         std::size_t nb, std::size_t r) {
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

using CommonKernel = std::uint64_t (*)(const std::uint64_t*, std::size_t, const std::uint64_t*, std::size_t);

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

// Values of `q` at or below `limit`, and how many of them `r` holds.
void containment_counts(std::span<const std::uint64_t> q, std::span<const std::uint64_t> r,
                        std::uint64_t limit, std::uint64_t& shared, std::uint64_t& total) {
  const auto q_end = std::upper_bound(q.begin(), q.end(), limit);
  total = static_cast<std::uint64_t>(q_end - q.begin());
  std::uint64_t common = 0;
  auto it = r.begin();
  for (auto p = q.begin(); p != q_end && it != r.end(); ++p) {
    it = std::lower_bound(it, r.end(), *p);
    common += it != r.end() && *it == *p;
  }
  shared = common;
}

double mash_distance(std::uint64_t shared, std::uint64_t total, std::uint64_t k) {
  if (total == 0 || shared == 0) return 1.0;
  if (shared == total) return 0.0;
  const double j = static_cast<double>(shared) / static_cast<double>(total);
  const double d = -std::log(2.0 * j / (1.0 + j)) / static_cast<double>(k);
  return d > 1.0 ? 1.0 : d;
}

// GSL's continued fraction for the incomplete beta function (modified Lentz).
double beta_cont_frac(double a, double b, double x, double epsabs) {
  constexpr unsigned kMaxIter = 512;
  constexpr double kCutoff = 2.0 * DBL_MIN;
  double num_term = 1.0;
  double den_term = 1.0 - (a + b) * x / (a + 1.0);
  if (std::fabs(den_term) < kCutoff) return std::numeric_limits<double>::quiet_NaN();
  den_term = 1.0 / den_term;
  double cf = den_term;
  for (unsigned iter = 0; iter < kMaxIter; ++iter) {
    const double k = iter + 1.0;
    double coeff = k * (b - k) * x / (((a - 1.0) + 2 * k) * (a + 2 * k));
    den_term = 1.0 + coeff * den_term;
    num_term = 1.0 + coeff / num_term;
    if (std::fabs(den_term) < kCutoff || std::fabs(num_term) < kCutoff) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    den_term = 1.0 / den_term;
    double delta = den_term * num_term;
    cf *= delta;
    coeff = -(a + k) * (a + b + k) * x / ((a + 2 * k) * (a + 2 * k + 1.0));
    den_term = 1.0 + coeff * den_term;
    num_term = 1.0 + coeff / num_term;
    if (std::fabs(den_term) < kCutoff || std::fabs(num_term) < kCutoff) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    den_term = 1.0 / den_term;
    delta = den_term * num_term;
    cf *= delta;
    if (std::fabs(delta - 1.0) < 2.0 * DBL_EPSILON) return cf;
    if (cf * std::fabs(delta - 1.0) < epsabs) return cf;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// The regularized incomplete beta function I_x(a, b), 0 < x < 1, a, b > 0, given
// ln B(a, b) = lgamma(a) + lgamma(b) - lgamma(a + b).
double beta_inc(double a, double b, double x, double ln_beta) {
  const double ln_pre = -ln_beta + a * std::log(x) + b * std::log1p(-x);
  const double prefactor = std::exp(ln_pre);
  if (x < (a + 1.0) / (a + b + 2.0)) return prefactor * beta_cont_frac(a, b, x, 0.0) / a;
  const double epsabs = std::fabs(a / prefactor) * DBL_EPSILON;
  const double term = prefactor * beta_cont_frac(b, a, 1.0 - x, epsabs) / b;
  return term == 1.0 ? 0.0 : 1.0 - term;
}

// P(X >= x) for X ~ Binomial(n, p) with lgamma of whole numbers from `lgamma_of` (callable with
// a std::uint64_t).
template <class Lgamma>
double upper_tail(std::uint64_t x, double p, std::uint64_t n, Lgamma&& lgamma_of) {
  if (x == 0) return 1.0;
  if (x > n) return 0.0;
  if (p <= 0.0) return 0.0;
  if (p >= 1.0) return 1.0;
  const std::uint64_t b = n - x + 1;
  const double ln_beta = lgamma_of(x) + lgamma_of(b) - lgamma_of(x + b);
  return beta_inc(static_cast<double>(x), static_cast<double>(b), p, ln_beta);
}

double plain_lgamma(std::uint64_t v) { return std::lgamma(static_cast<double>(v)); }

// Mash's per-sequence probability of a k-mer: 1 / (1 + 4^k / length).
double kmer_probability(double space, std::uint64_t length) {
  return 1.0 / (1.0 + space / static_cast<double>(length));
}

}  // namespace

double binomial_upper_tail(std::uint64_t x, double p, std::uint64_t n) {
  return upper_tail(x, p, n, plain_lgamma);
}

double mash_pvalue(std::uint64_t x, std::uint64_t length_ref, std::uint64_t length_query,
                   std::uint64_t k, std::uint64_t total) {
  if (x == 0) return 1.0;
  if (length_ref == 0 || length_query == 0) return std::numeric_limits<double>::quiet_NaN();
  const double space = std::pow(4.0, static_cast<double>(k));
  const double px = kmer_probability(space, length_ref);
  const double py = kmer_probability(space, length_query);
  const double r = px * py / (px + py - px * py);
  return binomial_upper_tail(x, r, total);
}

UnionCounts mash_union_plain(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                             std::uint64_t size) {
  UnionCounts u;
  plain_walk(a.data(), a.data() + a.size(), b.data(), b.data() + b.size(), size, u.shared, u.total);
  return u;
}

UnionCounts mash_union(InstructionSet isa, std::span<const std::uint64_t> a,
                       std::span<const std::uint64_t> b, std::uint64_t size) {
  UnionCounts u;
  const CommonKernel kernel = isa == InstructionSet::kAvx2 && instruction_set_available(InstructionSet::kAvx2)
                                  ? common_count_avx2
                                  : common_count_portable;
  phased_walk(kernel, a, b, size, u.shared, u.total);
  return u;
}

namespace {

// Everything of a comparison but the p-value.
PairStats pair_counts(const CompareParams& params, InstructionSet isa, std::span<const std::uint64_t> q,
                      std::span<const std::uint64_t> r) {
  PairStats s;
  switch (params.estimator) {
    case Estimator::kMash:
    case Estimator::kJaccard: {
      const UnionCounts u = mash_union(isa, q, r, params.sketch_size);
      s.shared = u.shared;
      s.total = u.total;
      s.distance = params.estimator == Estimator::kMash
                       ? mash_distance(s.shared, s.total, params.k)
                       : (s.total == 0 ? 1.0 : 1.0 - static_cast<double>(s.shared) / static_cast<double>(s.total));
      break;
    }
    case Estimator::kContainment: {
      // A sketch shorter than sketch_size holds every k-mer of its sequence; a full one, those
      // up to its largest value. Below the smaller end, both are complete.
      std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
      if (q.size() >= params.sketch_size && !q.empty()) limit = std::min(limit, q.back());
      if (r.size() >= params.sketch_size && !r.empty()) limit = std::min(limit, r.back());
      containment_counts(q, r, limit, s.shared, s.total);
      s.distance = s.total == 0 ? 1.0 : 1.0 - static_cast<double>(s.shared) / static_cast<double>(s.total);
      break;
    }
    case Estimator::kBoundedWalkMash:
    case Estimator::kBoundedWalkJaccard: {
      const std::uint64_t m = std::min(q.size(), r.size());
      s.total = m;
      s.shared = m == 0 ? 0 : bounded_walk_matches(q, r);
      const DistanceMetric metric = params.estimator == Estimator::kBoundedWalkMash
                                        ? DistanceMetric::Mash(params.k)
                                        : DistanceMetric::Jaccard();
      s.distance = m == 0 ? 1.0 : distance_from_matches(metric, s.shared, m);
      break;
    }
  }
  return s;
}

// Mash's p-value with the parts that do not depend on the pair computed once: 4^k, each
// sequence's k-mer probability and lgamma of every whole number a pair can need (totals never
// exceed the sketch size). Same operations in the same order as mash_pvalue, so the same value.
class PvalueCache {
 public:
  PvalueCache(std::uint64_t k, std::uint64_t sketch_size, const SketchSet& queries, const SketchSet& refs)
      : space_(std::pow(4.0, static_cast<double>(k))),
        query_p_(probabilities(queries)),
        ref_p_(&queries == &refs ? query_p_ : probabilities(refs)) {
    const std::uint64_t top = std::min<std::uint64_t>(sketch_size, std::uint64_t{1} << 20) + 2;
    lgamma_.resize(static_cast<std::size_t>(top));
    for (std::uint64_t v = 0; v < top; ++v) lgamma_[v] = std::lgamma(static_cast<double>(v));
  }

  double pvalue(std::uint64_t x, std::uint64_t query, std::uint64_t ref, std::uint64_t total) const {
    if (x == 0) return 1.0;
    const double px = ref_p_[ref], py = query_p_[query];
    if (std::isnan(px) || std::isnan(py)) return std::numeric_limits<double>::quiet_NaN();
    const double r = px * py / (px + py - px * py);
    return upper_tail(x, r, total, [this](std::uint64_t v) {
      return v < lgamma_.size() ? lgamma_[v] : std::lgamma(static_cast<double>(v));
    });
  }

 private:
  // NaN marks a sequence of length 0 (its pairs' p-values are NaN).
  std::vector<double> probabilities(const SketchSet& set) const {
    std::vector<double> p(static_cast<std::size_t>(set.count));
    for (std::uint64_t i = 0; i < set.count; ++i) {
      p[i] = set.lengths[i] == 0 ? std::numeric_limits<double>::quiet_NaN()
                                 : kmer_probability(space_, set.lengths[i]);
    }
    return p;
  }

  double space_;
  std::vector<double> query_p_;
  std::vector<double> ref_p_;
  std::vector<double> lgamma_;
};

}  // namespace

PairStats compare_pair(const CompareParams& params, std::span<const std::uint64_t> q,
                       std::span<const std::uint64_t> r, std::uint64_t q_length,
                       std::uint64_t r_length) {
  PairStats s = pair_counts(params, detected_instruction_set(), q, r);
  s.pvalue = mash_pvalue(s.shared, r_length, q_length, params.k, s.total);
  return s;
}

namespace {

// Pairs per range of rows at most: a range that has started is what Ctrl-C waits for. Pairs of
// related full sketches cost up to about 3 us each with their p-values (every pair of a collection
// of near-identical genomes), so a range lasts at most about 50 ms.
constexpr std::uint64_t kPairsPerRange = std::uint64_t{1} << 14;

// Runs body(row_begin, row_end) over [0, rows) on the pool in small ranges (at most about
// kPairsPerRange pairs of `columns` each), on at most `max_workers` of its workers.
template <class Body>
void run_rows(WorkerPool& pool, std::uint64_t rows, std::uint64_t columns, std::uint64_t max_workers,
              Body&& body) {
  const std::uint64_t workers = std::max<std::uint64_t>(1, std::min<std::uint64_t>(max_workers, pool.size()));
  const std::uint64_t cap = std::max<std::uint64_t>(1, kPairsPerRange / std::max<std::uint64_t>(1, columns));
  const std::uint64_t grain = std::clamp<std::uint64_t>(rows / (32 * workers), 1, std::min<std::uint64_t>(256, cap));
  pool.run(rows, grain, body, workers);
}

bool keep_distance(const HitFilter& f, double distance) {
  return !(f.max_distance >= 0.0 && !(distance <= f.max_distance));
}

bool keep_pvalue(const HitFilter& f, double pvalue) {
  return !(f.max_pvalue >= 0.0 && !(pvalue <= f.max_pvalue));
}

bool nearer(const Hit& x, const Hit& y) {
  if (x.stats.distance != y.stats.distance) return x.stats.distance < y.stats.distance;
  return x.reference < y.reference;
}

// Reference sketches per tile of the blocked loops: a tile of full 1,024-value sketches (512 KB)
// stays in the second-level cache while a range of rows passes over it.
constexpr std::uint64_t kTileValues = std::uint64_t{1} << 16;

// Tiles [begin, end) of the references [first, last) of `refs`, each about kTileValues values.
template <class F>
void for_each_tile(const SketchSet& refs, std::uint64_t first, std::uint64_t last, F&& f) {
  std::uint64_t begin = first;
  while (begin < last) {
    std::uint64_t end = begin + 1;
    while (end < last && refs.offsets[end + 1] - refs.offsets[begin] <= kTileValues) ++end;
    f(begin, end);
    begin = end;
  }
}

// The listed rows (ascending) against the references [first_ref(i), end) each, tile by tile of
// references so that a tile is reused from cache by every listed row: compare(i, query, j).
template <class FirstRef, class Compare>
void every_listed_pair(const SketchSet& a, const SketchSet& refs, const std::vector<std::uint64_t>& rows,
                       std::uint64_t end, FirstRef first_ref, InterruptionBatch& batch, Compare compare) {
  if (rows.empty()) return;
  for_each_tile(refs, first_ref(rows.front()), end, [&](std::uint64_t t0, std::uint64_t t1) {
    for (const std::uint64_t i : rows) {
      const auto q = a.sketch(i);
      const std::uint64_t j0 = std::max(t0, first_ref(i));
      for (std::uint64_t j = j0; j < t1; ++j) compare(i, q, j);
      batch.add(static_cast<std::int64_t>(t1 > j0 ? t1 - j0 : 0) * 64);
    }
  });
}

// A pair within a distance bound below 1, or a p-value bound below 1, shares at least one value:
// 0 shared gives distance 1 and p-value 1. Pairs of full sketches share at least `full_min`
// (their denominator is sketch_size, and the distance falls as the shared count grows).
struct CandidateRule {
  bool usable = false;
  std::uint64_t full_min = 1;
};

CandidateRule candidate_rule(const CompareParams& params, const HitFilter& filter) {
  CandidateRule rule;
  if (params.estimator != Estimator::kMash && params.estimator != Estimator::kJaccard) return rule;
  if (filter.top_k != 0 || params.sketch_size == 0) return rule;
  const bool by_distance = filter.max_distance >= 0.0 && filter.max_distance < 1.0;
  const bool by_pvalue = filter.max_pvalue >= 0.0 && filter.max_pvalue < 1.0;
  if (!by_distance && !by_pvalue) return rule;
  rule.usable = true;
  if (by_distance) {
    const std::uint64_t s = params.sketch_size;
    const auto distance = [&](std::uint64_t x) {
      return params.estimator == Estimator::kMash
                 ? mash_distance(x, s, params.k)
                 : 1.0 - static_cast<double>(x) / static_cast<double>(s);
    };
    // The first x in [1, s] whose distance is within the bound (0 at x = s): every smaller count
    // is out of bounds, whether or not the rounded distance falls strictly with x. Found by a
    // scan; very large sketch sizes skip it and take any shared value.
    if (s <= (std::uint64_t{1} << 20)) {
      std::uint64_t x = 1;
      while (x < s && !(distance(x) <= filter.max_distance)) ++x;
      rule.full_min = x;
    }
  }
  return rule;
}

// 32 bits of a value: equal values give equal fingerprints (different ones rarely do).
inline std::uint32_t fingerprint(std::uint64_t v) {
  return static_cast<std::uint32_t>(v ^ (v >> 32));
}

// The fingerprints of a block of reference sketches grouped by their top bits: one probe reads
// the directory entry and a bucket of about two entries.
struct BlockIndex {
  std::uint64_t first = 0;         // the block's first reference
  struct Entry {
    std::uint32_t key;  // the fingerprint
    std::uint32_t ref;  // the reference holding it, relative to `first`
  };
  std::vector<std::uint32_t> dir;  // bucket b is entries [dir[b], dir[b + 1])
  std::vector<Entry> entries;
  unsigned shift = 32;

  // Two passes of a radix sort: the entries scattered by their top bits into at most 256
  // partitions (few enough output streams to stay in cache), then each partition counted and
  // scattered into its buckets through a copy of it, the counts and the copy now in the
  // second-level cache. The partitions are independent and share the pool. Entries within a
  // bucket keep reference order.
  void build(const SketchSet& set, std::uint64_t begin, std::uint64_t end, WorkerPool& pool,
             std::uint64_t max_workers) {
    first = begin;
    const std::uint64_t values = set.offsets[end] - set.offsets[begin];
    unsigned bits = 1;
    while (bits < 30 && (std::uint64_t{1} << bits) < values / 2) ++bits;
    shift = 32 - bits;
    const unsigned top_bits = std::min(bits, 8u);
    const unsigned top_shift = 32 - top_bits;
    const std::size_t parts = std::size_t{1} << top_bits;
    std::vector<std::uint64_t> part_start(parts + 1, 0);
    // Runs on the calling thread: an interruption point after each sketch.
    for (std::uint64_t j = begin; j < end; ++j) {
      for (std::uint64_t v = set.offsets[j]; v < set.offsets[j + 1]; ++v) ++part_start[(fingerprint(set.hashes[v]) >> top_shift) + 1];
      interruption_point(static_cast<std::int64_t>(4 * (set.offsets[j + 1] - set.offsets[j]) + 16));
    }
    for (std::size_t p = 1; p <= parts; ++p) part_start[p] += part_start[p - 1];
    entries.resize(static_cast<std::size_t>(values));
    std::vector<std::uint64_t> at(part_start.begin(), part_start.end() - 1);
    for (std::uint64_t j = begin; j < end; ++j) {
      for (std::uint64_t v = set.offsets[j]; v < set.offsets[j + 1]; ++v) {
        const std::uint32_t f = fingerprint(set.hashes[v]);
        entries[at[f >> top_shift]++] = {f, static_cast<std::uint32_t>(j - begin)};
      }
      interruption_point(static_cast<std::int64_t>(8 * (set.offsets[j + 1] - set.offsets[j]) + 16));
    }
    // Partition p holds the buckets [p << sub_bits, (p + 1) << sub_bits) and writes only their
    // starts; the end of the last bucket is the number of values.
    const unsigned sub_bits = bits - top_bits;
    const std::size_t sub_buckets = std::size_t{1} << sub_bits;
    dir.assign((std::size_t{1} << bits) + 1, 0);
    dir.back() = static_cast<std::uint32_t>(values);
    run_rows(pool, parts, (values >> top_bits) + 1, max_workers, [&](std::uint64_t p0, std::uint64_t p1) {
      InterruptionBatch batch;
      std::vector<std::uint32_t> next(sub_buckets);
      std::vector<Entry> part;
      for (std::uint64_t p = p0; p < p1; ++p) {
        const std::uint64_t s0 = part_start[p], s1 = part_start[p + 1];
        const std::uint64_t base = p << sub_bits;
        part.assign(entries.begin() + static_cast<std::ptrdiff_t>(s0), entries.begin() + static_cast<std::ptrdiff_t>(s1));
        std::fill(next.begin(), next.end(), 0);
        for (const Entry& entry : part) ++next[(entry.key >> shift) - base];
        std::uint32_t start = static_cast<std::uint32_t>(s0);
        for (std::size_t x = 0; x < sub_buckets; ++x) {
          dir[base + x] = start;
          start += next[x];
          next[x] = dir[base + x];
        }
        for (const Entry& entry : part) entries[next[(entry.key >> shift) - base]++] = entry;
        batch.add(static_cast<std::int64_t>(8 * (s1 - s0) + sub_buckets));
      }
    });
  }
};

// References per block of the index at most (each query range keeps a 4-byte count per reference
// of the block).
constexpr std::uint64_t kBlockSketches = std::uint64_t{1} << 16;

// One query's lookups in a block index, with its scratch (one per worker range). Two passes, so
// that many lookups are in flight at once: the buckets' bounds of every value first (independent
// loads), then the buckets' entries.
struct Probe {
  // The counts live in a buffer of the thread's, all zero between ranges: a range of a few rows
  // costs no allocation and no clearing of a count per reference of the block.
  explicit Probe(std::uint64_t width) {
    std::vector<std::uint32_t>& counts = thread_counts();
    if (counts.size() < width) counts.resize(static_cast<std::size_t>(width), 0);
    count = counts.data();  // the thread's buffer is found once, not at every count
  }
  // Whatever ended the range, the counts it raised (all listed in `touched`) go back to zero.
  ~Probe() {
    for (const std::uint32_t ref : touched) count[ref] = 0;
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // The buckets of q's values; returns how many entries they hold (what counting will read).
  std::uint64_t locate(const BlockIndex& index, std::span<const std::uint64_t> q) {
    fps.resize(q.size());
    spans.resize(2 * q.size());
    std::uint64_t entries = 0;
    for (std::size_t x = 0; x < q.size(); ++x) {
      const std::uint32_t f = fingerprint(q[x]);
      const std::uint32_t bucket = f >> index.shift;
      fps[x] = f;
      spans[2 * x] = index.dir[bucket];
      spans[2 * x + 1] = index.dir[bucket + 1];
      entries += spans[2 * x + 1] - spans[2 * x];
    }
    return entries;
  }

  // Counts the located fingerprints per reference; `touched` lists the references counted.
  void count_matches(const BlockIndex& index) {
    for (std::size_t x = 0; x < fps.size(); ++x) {
      const std::uint32_t f = fps[x];
      for (std::uint32_t e = spans[2 * x], e1 = spans[2 * x + 1]; e < e1; ++e) {
        const BlockIndex::Entry entry = index.entries[e];
        if (entry.key != f) continue;
        if (count[entry.ref]++ == 0) touched.push_back(entry.ref);
      }
    }
  }

  // A touched reference's count, reset for the next query (the caller clears `touched`).
  std::uint32_t take(std::uint32_t ref) {
    const std::uint32_t c = count[ref];
    count[ref] = 0;
    return c;
  }

  std::vector<std::uint32_t> touched;

 private:
  static std::vector<std::uint32_t>& thread_counts() {
    thread_local std::vector<std::uint32_t> counts;
    return counts;
  }
  std::uint32_t* count = nullptr;
  std::vector<std::uint32_t> fps, spans;
};

// The end of the block of references from `begin`: at most kBlockSketches sketches and
// `block_values` values (at least one sketch).
std::uint64_t block_end(const SketchSet& refs, std::uint64_t begin, std::uint64_t block_values) {
  std::uint64_t end = begin + 1;
  while (end < refs.count && end - begin < kBlockSketches &&
         refs.offsets[end + 1] - refs.offsets[begin] <= block_values) {
    ++end;
  }
  return end;
}

// Entries of the index a query may read per reference before comparing it with every reference of
// the block is cheaper than the lookups (a merge of full sketches costs about as much as reading
// a quarter of a sketch's values in index entries).
std::uint64_t lookup_budget(const CompareParams& params) {
  return std::max<std::uint64_t>(16, params.sketch_size / 4);
}

// Thresholded pairs of Mash's or the Jaccard estimator through an index: references in blocks,
// every query's fingerprints looked up in the block's index and counted per reference; only
// references that reach the rule's count are compared exactly. Fingerprint collisions only add
// to a count, so no pair within the bounds is missed.
std::vector<Hit> indexed_pairs(const CompareParams& params, const SketchSet& a, const SketchSet* b,
                               const HitFilter& filter, const CandidateRule& rule, WorkerPool& pool,
                               std::uint64_t max_workers, std::uint64_t block_values) {
  const SketchSet& refs = b != nullptr ? *b : a;
  const InstructionSet isa = detected_instruction_set();
  const PvalueCache pvalues(params.k, params.sketch_size, a, refs);
  const std::uint64_t budget = lookup_budget(params);
  std::vector<Hit> hits;
  std::mutex hits_mutex;
  BlockIndex index;
  std::uint64_t begin = 0;
  while (begin < refs.count) {
    const std::uint64_t end = block_end(refs, begin, block_values);
    index.build(refs, begin, end, pool, max_workers);
    // One collection: the pairs i < j, so queries before the block's last reference.
    const std::uint64_t queries = b != nullptr ? a.count : end - 1;
    const std::uint64_t width = end - begin;
    // Ranges sized for queries related to every reference of the block (a range's end is where an
    // interrupted call stops), though most queries cost about as much as 256 merges.
    if (queries != 0) run_rows(pool, queries, width, max_workers, [&](std::uint64_t q0, std::uint64_t q1) {
      Probe probe(width);
      std::vector<Hit> local;
      InterruptionBatch batch;
      const auto compare = [&](std::uint64_t i, std::span<const std::uint64_t> q, std::uint64_t j) {
        PairStats s = pair_counts(params, isa, q, refs.sketch(j));
        if (!keep_distance(filter, s.distance)) return;
        s.pvalue = pvalues.pvalue(s.shared, i, j, s.total);
        if (!keep_pvalue(filter, s.pvalue)) return;
        local.push_back({i, j, s});
      };
      // A query whose lookups would read more entries than comparing every reference of the block
      // costs (a collection of near-identical genomes) compares every one, after the others.
      std::vector<std::uint64_t> every;
      const auto first_ref = [&](std::uint64_t i) { return b == nullptr ? std::max(begin, i + 1) : begin; };
      for (std::uint64_t i = q0; i < q1; ++i) {
        const auto q = a.sketch(i);
        const std::uint64_t entries = probe.locate(index, q);
        batch.add(static_cast<std::int64_t>(q.size()));
        if (entries > budget * (end - first_ref(i))) {
          every.push_back(i);
          continue;
        }
        probe.count_matches(index);
        const bool q_full = q.size() >= params.sketch_size;
        for (const std::uint32_t r : probe.touched) {
          const std::uint64_t j = begin + r;
          const std::uint32_t c = probe.take(r);
          if (b == nullptr && j <= i) continue;
          const std::uint64_t need = q_full && refs.sketch(j).size() >= params.sketch_size ? rule.full_min : 1;
          if (c >= need) compare(i, q, j);
        }
        batch.add(static_cast<std::int64_t>(64 * probe.touched.size()));
        probe.touched.clear();
      }
      every_listed_pair(a, refs, every, end, first_ref, batch, compare);
      std::lock_guard<std::mutex> lock(hits_mutex);
      hits.insert(hits.end(), local.begin(), local.end());
    });
    begin = end;
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) {
    return x.query != y.query ? x.query < y.query : x.reference < y.reference;
  });
  return hits;
}

// The dense matrix of Mash's, the Jaccard or the containment estimator: a pair that shares no
// value has distance 1 under all three, so each row is set to 1 and only the references that
// share a fingerprint with the query are compared. In a collection of many species most pairs
// share nothing. A row whose lookups would read more entries than comparing every reference costs
// (closely related collections) compares every reference instead, after the range's other rows and
// tile by tile of references, like the bounded-walk loop. One collection: the upper triangle for
// the symmetric estimators (mirrored by the caller), every j != i for containment.
void indexed_dense(const CompareParams& params, const SketchSet& a, const SketchSet* b, double* out,
                   WorkerPool& pool, std::uint64_t max_workers, std::uint64_t block_values) {
  const SketchSet& refs = b != nullptr ? *b : a;
  const std::uint64_t m = refs.count;
  const bool upper_only = b == nullptr && params.estimator != Estimator::kContainment;
  const InstructionSet isa = detected_instruction_set();
  const std::uint64_t budget = lookup_budget(params);
  BlockIndex index;
  for (std::uint64_t begin = 0; begin < m;) {
    const std::uint64_t end = block_end(refs, begin, block_values);
    index.build(refs, begin, end, pool, max_workers);
    const std::uint64_t rows = upper_only ? end - 1 : a.count;
    // Ranges sized for rows that compare every reference of the block (a range's end is where
    // an interrupted call stops), though most rows cost far less.
    if (rows != 0) run_rows(pool, rows, end - begin, max_workers, [&](std::uint64_t q0, std::uint64_t q1) {
      Probe probe(end - begin);
      InterruptionBatch batch;
      std::vector<std::uint64_t> every;  // the rows that compare every reference
      const auto first_ref = [&](std::uint64_t i) { return upper_only ? std::max(begin, i + 1) : begin; };
      for (std::uint64_t i = q0; i < q1; ++i) {
        const std::uint64_t j0 = first_ref(i);
        const auto q = a.sketch(i);
        double* row = out + i * m;
        const std::uint64_t entries = probe.locate(index, q);
        batch.add(static_cast<std::int64_t>(q.size()));
        if (entries > budget * (end - j0)) {
          every.push_back(i);
          continue;
        }
        std::fill(row + j0, row + end, 1.0);
        probe.count_matches(index);
        for (const std::uint32_t r : probe.touched) {
          probe.take(r);
          const std::uint64_t j = begin + r;
          if (j >= j0) row[j] = pair_counts(params, isa, q, refs.sketch(j)).distance;
        }
        batch.add(static_cast<std::int64_t>((end - j0) / 8 + 64 * probe.touched.size()));
        probe.touched.clear();
      }
      every_listed_pair(a, refs, every, end, first_ref, batch,
                        [&](std::uint64_t i, std::span<const std::uint64_t> q, std::uint64_t j) {
                          out[i * m + j] = pair_counts(params, isa, q, refs.sketch(j)).distance;
                        });
    });
    begin = end;
  }
}

// The bounded-walk estimators, whose distance for pairs sharing nothing need not be 1: every
// pair, tile by tile of references so that a tile is reused from cache by every row of a range.
void every_pair_dense(const CompareParams& params, const SketchSet& a, const SketchSet* b, double* out,
                      WorkerPool& pool, std::uint64_t max_workers) {
  const SketchSet& refs = b != nullptr ? *b : a;
  const std::uint64_t n = a.count, m = refs.count;
  const InstructionSet isa = detected_instruction_set();
  run_rows(pool, n, m, max_workers, [&](std::uint64_t begin, std::uint64_t end) {
    // For one collection, row i computes j > i (mirrored by the caller).
    const std::uint64_t first = b != nullptr ? 0 : begin + 1;
    InterruptionBatch batch;
    for_each_tile(refs, first, m, [&](std::uint64_t t0, std::uint64_t t1) {
      for (std::uint64_t i = begin; i < end; ++i) {
        const auto q = a.sketch(i);
        const std::uint64_t j0 = b != nullptr ? t0 : std::max(t0, i + 1);
        for (std::uint64_t j = j0; j < t1; ++j) out[i * m + j] = pair_counts(params, isa, q, refs.sketch(j)).distance;
        batch.add(static_cast<std::int64_t>(t1 > j0 ? t1 - j0 : 0) * 64);
      }
    });
  });
}

}  // namespace

void dense_distances(const CompareParams& params, const SketchSet& a, const SketchSet* b,
                     double* out, WorkerPool& pool, std::uint64_t max_workers,
                     std::uint64_t block_values) {
  const bool bounded_walk = params.estimator == Estimator::kBoundedWalkMash ||
                            params.estimator == Estimator::kBoundedWalkJaccard;
  if (bounded_walk) {
    every_pair_dense(params, a, b, out, pool, max_workers);
  } else {
    indexed_dense(params, a, b, out, pool, max_workers, block_values);
  }
  if (b != nullptr) return;
  const std::uint64_t n = a.count;
  for (std::uint64_t i = 0; i < n; ++i) out[i * n + i] = 0.0;
  // Containment is not symmetric: its rows were computed whole.
  if (n < 2 || params.estimator == Estimator::kContainment) return;
  // The lower triangle from the upper one, in 64 x 64 tiles (a write per pair straight into its
  // column would touch a new cache line every time).
  constexpr std::uint64_t kTile = 64;
  const std::uint64_t tiles = (n + kTile - 1) / kTile;
  run_rows(pool, tiles, n, max_workers, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t ti = begin; ti < end; ++ti) {
      const std::uint64_t i0 = ti * kTile, i1 = std::min(n, i0 + kTile);
      for (std::uint64_t j0 = 0; j0 <= i0; j0 += kTile) {  // tiles at or left of the diagonal
        const std::uint64_t j1 = std::min(n, j0 + kTile);
        for (std::uint64_t i = i0; i < i1; ++i) {
          for (std::uint64_t j = j0; j < std::min(j1, i); ++j) out[i * n + j] = out[j * n + i];
        }
      }
    }
  });
}

std::vector<Hit> sparse_pairs(const CompareParams& params, const SketchSet& a, const SketchSet* b,
                              const HitFilter& filter, WorkerPool& pool, std::uint64_t max_workers,
                              std::uint64_t block_values) {
  const CandidateRule rule = candidate_rule(params, filter);
  if (rule.usable) return indexed_pairs(params, a, b, filter, rule, pool, max_workers, block_values);
  const SketchSet& refs = b != nullptr ? *b : a;
  const InstructionSet isa = detected_instruction_set();
  const PvalueCache pvalues(params.k, params.sketch_size, a, refs);
  std::vector<Hit> hits;
  std::mutex hits_mutex;
  run_rows(pool, a.count, refs.count, max_workers, [&](std::uint64_t begin, std::uint64_t end) {
    std::vector<Hit> local;
    std::vector<Hit> row;
    InterruptionBatch batch;
    for (std::uint64_t i = begin; i < end; ++i) {
      const auto q = a.sketch(i);
      const std::uint64_t first = b == nullptr && filter.top_k == 0 ? i + 1 : 0;
      row.clear();
      for (std::uint64_t j = first; j < refs.count; ++j) {
        if (b == nullptr && j == i) continue;
        PairStats s = pair_counts(params, isa, q, refs.sketch(j));
        if (!keep_distance(filter, s.distance)) continue;
        // The p-value only for pairs that may be kept.
        s.pvalue = pvalues.pvalue(s.shared, i, j, s.total);
        if (!keep_pvalue(filter, s.pvalue)) continue;
        row.push_back({i, j, s});
        // Keep the row bounded: once it holds twice top_k, cut it back to the top_k nearest.
        if (filter.top_k != 0 && row.size() >= 2 * filter.top_k + 64) {
          std::nth_element(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(filter.top_k), row.end(), nearer);
          row.resize(filter.top_k);
        }
      }
      batch.add(static_cast<std::int64_t>(refs.count - first) * 64);
      if (filter.top_k != 0) {
        std::sort(row.begin(), row.end(), nearer);
        if (row.size() > filter.top_k) row.resize(filter.top_k);
      }
      local.insert(local.end(), row.begin(), row.end());
    }
    std::lock_guard<std::mutex> lock(hits_mutex);
    hits.insert(hits.end(), local.begin(), local.end());
  });
  // Ranges finish in any order: restore the order of queries (rows keep their inner order).
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& x, const Hit& y) { return x.query < y.query; });
  return hits;
}

}  // namespace kavrine
