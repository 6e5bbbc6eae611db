#include "compare.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <mutex>
#include <semaphore>

#include "distance.hpp"
#include "pool.hpp"

namespace kavrine {

namespace {

// Mash's walk over the union of two ascending lists: stops after `size` union values; when a list
// runs out first, the rest of the other counts towards the union, up to `size`.
void union_walk(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                std::uint64_t size, std::uint64_t& shared, std::uint64_t& total) {
  const std::uint64_t* pa = a.data();
  const std::uint64_t* pb = b.data();
  const std::uint64_t* const ea = pa + a.size();
  const std::uint64_t* const eb = pb + b.size();
  std::uint64_t common = 0, denom = 0;
  // Branch-free steps: each takes the smaller head (both when equal) and counts one union value.
  while (denom < size && pa != ea && pb != eb) {
    const std::uint64_t x = *pa, y = *pb;
    pa += x <= y;
    pb += y <= x;
    common += x == y;
    ++denom;
  }
  if (denom < size) {
    denom += static_cast<std::uint64_t>(ea - pa) + static_cast<std::uint64_t>(eb - pb);
    if (denom > size) denom = size;
  }
  shared = common;
  total = denom;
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

// The regularized incomplete beta function I_x(a, b), 0 < x < 1, a, b > 0.
double beta_inc(double a, double b, double x) {
  const double ln_beta = std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
  const double ln_pre = -ln_beta + a * std::log(x) + b * std::log1p(-x);
  const double prefactor = std::exp(ln_pre);
  if (x < (a + 1.0) / (a + b + 2.0)) return prefactor * beta_cont_frac(a, b, x, 0.0) / a;
  const double epsabs = std::fabs(a / prefactor) * DBL_EPSILON;
  const double term = prefactor * beta_cont_frac(b, a, 1.0 - x, epsabs) / b;
  return term == 1.0 ? 0.0 : 1.0 - term;
}

}  // namespace

double binomial_upper_tail(std::uint64_t x, double p, std::uint64_t n) {
  if (x == 0) return 1.0;
  if (x > n) return 0.0;
  if (p <= 0.0) return 0.0;
  if (p >= 1.0) return 1.0;
  return beta_inc(static_cast<double>(x), static_cast<double>(n - x + 1), p);
}

double mash_pvalue(std::uint64_t x, std::uint64_t length_ref, std::uint64_t length_query,
                   std::uint64_t k, std::uint64_t total) {
  if (x == 0) return 1.0;
  if (length_ref == 0 || length_query == 0) return std::numeric_limits<double>::quiet_NaN();
  const double space = std::pow(4.0, static_cast<double>(k));
  const double px = 1.0 / (1.0 + space / static_cast<double>(length_ref));
  const double py = 1.0 / (1.0 + space / static_cast<double>(length_query));
  const double r = px * py / (px + py - px * py);
  return binomial_upper_tail(x, r, total);
}

PairStats compare_pair(const CompareParams& params, std::span<const std::uint64_t> q,
                       std::span<const std::uint64_t> r, std::uint64_t q_length,
                       std::uint64_t r_length) {
  PairStats s;
  switch (params.estimator) {
    case Estimator::kMash:
    case Estimator::kJaccard:
      union_walk(q, r, params.sketch_size, s.shared, s.total);
      s.distance = params.estimator == Estimator::kMash
                       ? mash_distance(s.shared, s.total, params.k)
                       : (s.total == 0 ? 1.0 : 1.0 - static_cast<double>(s.shared) / static_cast<double>(s.total));
      break;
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
  s.pvalue = mash_pvalue(s.shared, r_length, q_length, params.k, s.total);
  return s;
}

namespace {

// Runs body(row_begin, row_end) over [0, rows) on the pool in small ranges, with at most
// `max_workers` ranges running at once (a counting semaphore in front of each range).
template <class Body>
void run_rows(WorkerPool& pool, std::uint64_t rows, std::uint64_t max_workers, Body&& body) {
  const std::uint64_t workers = std::max<std::uint64_t>(1, std::min<std::uint64_t>(max_workers, pool.size()));
  const std::uint64_t grain = std::clamp<std::uint64_t>(rows / (32 * workers), 1, 256);
  if (workers >= pool.size()) {
    pool.run(rows, grain, body);
    return;
  }
  std::counting_semaphore<> slots(static_cast<std::ptrdiff_t>(workers));
  pool.run(rows, grain, [&](std::uint64_t begin, std::uint64_t end) {
    slots.acquire();
    struct Release {
      std::counting_semaphore<>& s;
      ~Release() { s.release(); }
    } release{slots};
    body(begin, end);
  });
}

bool keep(const HitFilter& f, const PairStats& s) {
  if (f.max_distance >= 0.0 && !(s.distance <= f.max_distance)) return false;
  if (f.max_pvalue >= 0.0 && !(s.pvalue <= f.max_pvalue)) return false;
  return true;
}

bool nearer(const Hit& x, const Hit& y) {
  if (x.stats.distance != y.stats.distance) return x.stats.distance < y.stats.distance;
  return x.reference < y.reference;
}

}  // namespace

void dense_distances(const CompareParams& params, const SketchSet& a, const SketchSet* b,
                     double* out, WorkerPool& pool, std::uint64_t max_workers) {
  const SketchSet& refs = b != nullptr ? *b : a;
  const std::uint64_t n = a.count, m = refs.count;
  run_rows(pool, n, max_workers, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t i = begin; i < end; ++i) {
      const auto q = a.sketch(i);
      // For one collection, row i computes j > i and mirrors it; the diagonal is 0.
      const std::uint64_t first = b != nullptr ? 0 : i + 1;
      if (b == nullptr) out[i * n + i] = 0.0;
      for (std::uint64_t j = first; j < m; ++j) {
        const double d = compare_pair(params, q, refs.sketch(j), a.lengths[i], refs.lengths[j]).distance;
        out[i * m + j] = d;
        if (b == nullptr) out[j * n + i] = d;
      }
    }
  });
}

std::vector<Hit> sparse_pairs(const CompareParams& params, const SketchSet& a, const SketchSet* b,
                              const HitFilter& filter, WorkerPool& pool, std::uint64_t max_workers) {
  const SketchSet& refs = b != nullptr ? *b : a;
  std::vector<Hit> hits;
  std::mutex hits_mutex;
  run_rows(pool, a.count, max_workers, [&](std::uint64_t begin, std::uint64_t end) {
    std::vector<Hit> local;
    std::vector<Hit> row;
    for (std::uint64_t i = begin; i < end; ++i) {
      const auto q = a.sketch(i);
      const std::uint64_t first = b == nullptr && filter.top_k == 0 ? i + 1 : 0;
      row.clear();
      for (std::uint64_t j = first; j < refs.count; ++j) {
        if (b == nullptr && j == i) continue;
        const PairStats s = compare_pair(params, q, refs.sketch(j), a.lengths[i], refs.lengths[j]);
        if (!keep(filter, s)) continue;
        row.push_back({i, j, s});
        // Keep the row bounded: once it holds twice top_k, cut it back to the top_k nearest.
        if (filter.top_k != 0 && row.size() >= 2 * filter.top_k + 64) {
          std::nth_element(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(filter.top_k), row.end(), nearer);
          row.resize(filter.top_k);
        }
      }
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
