#include "distance.hpp"

#include <algorithm>
#include <string>

#include "compare_estimator.hpp"
#include "pool.hpp"

namespace kavrine {

namespace {

// The comparison unit's bounded-walk estimator of a metric: the matrix functions' Jaccard or Mash
// distance over the bounded walk's matches with denominator m.
Estimator bounded_walk_estimator(DistanceMetric metric) {
  return metric.kind == DistanceMetric::Kind::kMash ? Estimator::kBoundedWalkMash
                                                    : Estimator::kBoundedWalkJaccard;
}

}  // namespace

double distance_from_matches(DistanceMetric metric, std::uint64_t shared, std::uint64_t m) {
  return estimator_distance(bounded_walk_estimator(metric), metric.k, shared, m);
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

bool strictly_ascending(const std::vector<std::uint64_t>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i - 1] >= v[i]) return false;
  }
  return true;
}

// The pairwise stage over a range of pair positions: each pair's distance goes straight into its
// slot of the condensed array.
struct PairStage {
  const MinHashSketch* sketches;
  const std::uint8_t* strict;  // 1 when the sketch's hashes ascend strictly
  std::uint64_t n;
  DistanceMetric metric;
  double* out;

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
    BoundedWalkRow walk;
    std::uint64_t row = n;  // the row `walk` holds, n for none
    for (std::uint64_t block = (first + 1) / kColumnBlock * kColumnBlock; block < n;
         block += kColumnBlock) {
      for (std::uint64_t i = first; i <= last; ++i) {
        // Columns of row i inside the range, clipped to the block.
        const std::uint64_t from = i == first ? i + 1 + (begin - row_start(i)) : i + 1;
        const std::uint64_t to = i == last ? i + 1 + (end - 1 - row_start(i)) + 1 : n;
        const std::uint64_t j_begin = std::max(from, block);
        const std::uint64_t j_end = std::min(to, block + kColumnBlock);
        if (j_begin >= j_end) continue;
        if (row != i) {
          walk.set_row(sketches[i].hashes, strict[i] != 0);
          row = i;
        }
        double* row_out = out + row_start(i);  // row_out[j - i - 1] is the slot of (i, j)
        for (std::uint64_t j = j_begin; j < j_end; ++j) {
          // The next column's list is prefetched while this one is probed.
          const std::uint64_t* next = j + 1 < j_end ? sketches[j + 1].hashes.data() : nullptr;
          const UnionCounts c = walk.counts(sketches[j].hashes, strict[j] != 0, next);
          row_out[j - i - 1] = distance_from_matches(metric, c.shared, c.total);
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
                              std::vector<std::string> labels, DistanceMetric metric, WorkerPool& pool) {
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
