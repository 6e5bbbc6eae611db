// The drivers of the comparison: a whole matrix of distances, or the list of pairs a filter keeps,
// over one collection or two, on the worker pool. They choose which pairs to compare (every pair,
// or through the block index those that share a value) and compare them with the estimators.
#pragma once

#include <cstdint>
#include <vector>

#include "compare_estimator.hpp"

namespace kavrine {

class WorkerPool;

// All distances: with `b` null, the n x n matrix of `a` with zero diagonal (symmetric but for
// containment); otherwise the a.count x b.count matrix (row = query in a). `out` has room for the
// whole matrix (row-major). Runs on `pool` in ranges of rows; `max_workers` (>= 1) bounds how many
// ranges run at once. Mash's, the Jaccard and the containment estimator compare only the pairs
// that share a value (the others are 1), found through an index of the references, built a block
// of at most `block_values` values at a time, as sparse_pairs does.
void dense_distances(const CompareParams& params, const SketchSet& a, const SketchSet* b, double* out,
                     WorkerPool& pool, std::uint64_t max_workers,
                     std::uint64_t block_values = std::uint64_t{1} << 24);

struct Hit {
  std::uint64_t query = 0;
  std::uint64_t reference = 0;
  PairStats stats;
};

// Which pairs a sparse comparison keeps: distance <= max_distance and pvalue <= max_pvalue (a
// negative bound keeps everything), then, with top_k > 0, the top_k nearest references of each
// query (ties by reference index).
struct HitFilter {
  double max_distance = -1.0;
  double max_pvalue = -1.0;
  std::uint64_t top_k = 0;
};

// The kept pairs, sorted by query, then (top_k) by distance and reference or (otherwise) by
// reference. With `b` null: the pairs i < j of `a`, or with top_k every other sketch of `a` as a
// reference. Memory: the hits and one list per worker, never a query x reference matrix. Runs
// on `pool` as dense_distances does. P-values are computed only for pairs within max_distance.
// For Mash's or the Jaccard estimator with a bound below 1 (and no top_k), pairs that share no
// value cannot be kept: references are indexed a block at a time (about 10 bytes per value, at
// most `block_values` values) and only pairs that share enough values are compared.
// `block_values` bounds the values indexed at once (tests use small blocks).
std::vector<Hit> sparse_pairs(const CompareParams& params, const SketchSet& a, const SketchSet* b,
                              const HitFilter& filter, WorkerPool& pool, std::uint64_t max_workers,
                              std::uint64_t block_values = std::uint64_t{1} << 24);

}  // namespace kavrine
