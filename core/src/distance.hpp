// Distances between sketches, and the parallel pairwise stage of a matrix call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "matrix.hpp"
#include "sketch.hpp"

namespace kavrine {

// Which distance a matrix call computes: Jaccard, or Mash with the call's k.
struct DistanceMetric {
  enum class Kind { kJaccard, kMash };
  Kind kind = Kind::kJaccard;
  std::uint64_t k = 0;  // Mash only

  static DistanceMetric Jaccard() { return {Kind::kJaccard, 0}; }
  static DistanceMetric Mash(std::uint64_t k) { return {Kind::kMash, k}; }
};

// All pairs of `sketches` on the process-wide worker pool; `labels` are taken over.
// Error "sketch count ({n}) ≠ label count ({m})" when the counts differ.
Result<LabelledMatrix> compute_matrix(const std::vector<MinHashSketch>& sketches,
                                      std::vector<std::string> labels, DistanceMetric metric);

}  // namespace kavrine
