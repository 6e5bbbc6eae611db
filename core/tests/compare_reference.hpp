// Plain comparisons of two sketches for the tests and the fuzz targets, written from the estimators'
// definitions with the standard library's set algorithms (std::set_union, std::set_intersection):
// no merge walk, no phases, no index. Slow and obvious on purpose. Lists are strictly ascending.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "compare_estimator.hpp"

namespace kavrine::test {

// Mash's J by sets: the union and the intersection of two lists, and for a size the counts
// {shared, total} with total = min(size, |a u b|) (the `size` smallest values of the union) and
// shared = how many of those both lists hold.
class ReferenceUnion {
 public:
  ReferenceUnion(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(all_));
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both_));
  }

  std::pair<std::uint64_t, std::uint64_t> counts(std::uint64_t size) const {
    const std::uint64_t total = std::min<std::uint64_t>(size, all_.size());
    if (total == 0) return {0, 0};
    const std::uint64_t last = all_[static_cast<std::size_t>(total - 1)];
    const auto shared = std::upper_bound(both_.begin(), both_.end(), last) - both_.begin();
    return {static_cast<std::uint64_t>(shared), total};
  }

  const std::vector<std::uint64_t>& all() const { return all_; }    // a u b, ascending
  const std::vector<std::uint64_t>& both() const { return both_; }  // a n b, ascending

 private:
  std::vector<std::uint64_t> all_, both_;
};

// The counts of one size.
inline std::pair<std::uint64_t, std::uint64_t> reference_union(std::span<const std::uint64_t> a,
                                                               std::span<const std::uint64_t> b,
                                                               std::uint64_t size) {
  return ReferenceUnion(a, b).counts(size);
}

// Containment of q in r by sets: {shared, total} with total = the values of q up to the smaller of
// the two sketches' largest values, counting only a sketch that holds `size` values or more (a
// shorter one holds every k-mer of its sequence), and shared = how many of those r holds.
inline std::pair<std::uint64_t, std::uint64_t> reference_containment(std::span<const std::uint64_t> q,
                                                                     std::span<const std::uint64_t> r,
                                                                     std::uint64_t size) {
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (!q.empty() && q.size() >= size) limit = std::min(limit, q.back());
  if (!r.empty() && r.size() >= size) limit = std::min(limit, r.back());
  std::vector<std::uint64_t> below, both;
  std::copy_if(q.begin(), q.end(), std::back_inserter(below),
               [&](std::uint64_t v) { return v <= limit; });
  std::set_intersection(below.begin(), below.end(), r.begin(), r.end(), std::back_inserter(both));
  return {both.size(), below.size()};
}

// The bounded walk by sets: {shared, m} with m = min(|a|, |b|) and shared = the values common to the
// first m of a and the first m of b (what the walk matches on strictly ascending lists).
inline std::pair<std::uint64_t, std::uint64_t> reference_bounded_walk(std::span<const std::uint64_t> a,
                                                                      std::span<const std::uint64_t> b) {
  const std::size_t m = std::min(a.size(), b.size());
  std::vector<std::uint64_t> both;
  std::set_intersection(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(m), b.begin(),
                        b.begin() + static_cast<std::ptrdiff_t>(m), std::back_inserter(both));
  return {both.size(), m};
}

// Mash's distance of J = shared / total: 1 when nothing is shared (or nothing counted), 0 when
// everything is, else -ln(2J / (1 + J)) / k within [0, 1].
inline double reference_mash_distance(std::uint64_t shared, std::uint64_t total, std::uint64_t k) {
  if (total == 0 || shared == 0) return 1.0;
  if (shared >= total) return 0.0;
  const double j = static_cast<double>(shared) / static_cast<double>(total);
  return std::min(1.0, std::max(0.0, -std::log(2.0 * j / (1.0 + j)) / static_cast<double>(k)));
}

// 1 - shared / total, 1 when nothing is counted.
inline double reference_fraction_distance(std::uint64_t shared, std::uint64_t total) {
  return total == 0 ? 1.0 : 1.0 - static_cast<double>(shared) / static_cast<double>(total);
}

// One comparison of query q with reference r under `params`, p-value left out: the counts of the
// estimator's set definition and the distance computed from them.
inline PairStats reference_pair(const CompareParams& params, std::span<const std::uint64_t> q,
                                std::span<const std::uint64_t> r) {
  std::pair<std::uint64_t, std::uint64_t> counts;
  switch (params.estimator) {
    case Estimator::kMash:
    case Estimator::kJaccard: counts = reference_union(q, r, params.sketch_size); break;
    case Estimator::kContainment: counts = reference_containment(q, r, params.sketch_size); break;
    case Estimator::kBoundedWalkMash:
    case Estimator::kBoundedWalkJaccard: counts = reference_bounded_walk(q, r); break;
  }
  PairStats s;
  s.shared = counts.first;
  s.total = counts.second;
  const bool mash = params.estimator == Estimator::kMash ||
                    params.estimator == Estimator::kBoundedWalkMash;
  s.distance = mash ? reference_mash_distance(s.shared, s.total, params.k)
                    : reference_fraction_distance(s.shared, s.total);
  return s;
}

}  // namespace kavrine::test
