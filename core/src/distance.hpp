// The matrix functions' distances between sketches, and the parallel pairwise stage of a matrix
// call: a facade over the comparison unit's bounded-walk estimator (compare_estimator, with the
// walks of compare_walk and Mash's formula of compare_stats).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "matrix.hpp"
#include "sketch.hpp"

namespace kavrine {

class WorkerPool;

// Which distance a matrix call computes: Jaccard, or Mash with the call's k.
struct DistanceMetric {
  enum class Kind { kJaccard, kMash };
  Kind kind = Kind::kJaccard;
  std::uint64_t k = 0;  // Mash only

  static DistanceMetric Jaccard() { return {Kind::kJaccard, 0}; }
  static DistanceMetric Mash(std::uint64_t k) { return {Kind::kMash, k}; }
};

// The Jaccard estimate J of two sketches: 0.0 when either is empty, else shared / m with shared
// the bounded walk's matches (bounded_walk_matches) and m = min(|A|, |B|). In [0.0, 1.0];
// symmetric; reads only `hashes`.
double jaccard_estimate(const MinHashSketch& a, const MinHashSketch& b);

// The distance of two sketches: Jaccard 1.0 - J; Mash 0.0 when J >= 1, 1.0 when J = 0, else
// min(1.0, max(0.0, -ln(2J / (J + 1)) / k)). Symmetric, never fails, thread-safe.
double sketch_distance(DistanceMetric metric, const MinHashSketch& a, const MinHashSketch& b);

// The distance for `shared` matches over the denominator m (m >= 1, shared <= m): the bounded-walk
// estimator's distance (estimator_distance), the common last step of sketch_distance and of the
// pairwise stage.
double distance_from_matches(DistanceMetric metric, std::uint64_t shared, std::uint64_t m);

// All pairs of `sketches` on the process-wide worker pool; `labels` (one per sketch) are taken
// over. Each pair's distance is written straight into its slot of the condensed array: memory is
// that array plus a byte per sketch plus one row table per worker. Results do not depend on the
// number of workers. Internal failure "sketch count ({n}) ≠ label count ({m})" when the counts
// differ (a caller's bug, not bad input); "capacity overflow" or std::bad_alloc when the array
// cannot be had; Interrupted when the calling thread's interrupt source asks to stop while it
// waits for the workers (WorkerPool::run).
LabelledMatrix compute_matrix(const std::vector<MinHashSketch>& sketches,
                              std::vector<std::string> labels, DistanceMetric metric);

// The same on a given pool (tests and benchmarks).
LabelledMatrix compute_matrix(const std::vector<MinHashSketch>& sketches,
                              std::vector<std::string> labels, DistanceMetric metric, WorkerPool& pool);

}  // namespace kavrine
