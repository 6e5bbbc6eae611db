// Distances between sketches, and the parallel pairwise stage of a matrix call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cpu_dispatch.hpp"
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

// The matches of the bounded merge walk over two ascending lists: with m = min(|a|, |b|), walk
// positions i and j from 0 while both are below m; equal values count one match and advance both,
// otherwise the smaller side advances. The plain scalar walk; any lists (repeats allowed).
std::uint64_t bounded_walk_matches(std::span<const std::uint64_t> a,
                                   std::span<const std::uint64_t> b);

// The Jaccard estimate J of two sketches: 0.0 when either is empty, else shared / m with shared
// the bounded walk's matches and m = min(|A|, |B|). In [0.0, 1.0]; symmetric; reads only `hashes`.
double jaccard_estimate(const MinHashSketch& a, const MinHashSketch& b);

// The distance of two sketches: Jaccard 1.0 - J; Mash 0.0 when J >= 1, 1.0 when J = 0, else
// min(1.0, max(0.0, -ln(2J / (J + 1)) / k)). Symmetric, never fails, thread-safe.
double sketch_distance(DistanceMetric metric, const MinHashSketch& a, const MinHashSketch& b);

// The distance for `shared` matches over the denominator m (m >= 1, shared <= m): the common last
// step of sketch_distance and of the pairwise stage.
double distance_from_matches(DistanceMetric metric, std::uint64_t shared, std::uint64_t m);

// Counts the bounded-walk matches of one fixed strictly ascending list (the row) against many
// strictly ascending lists, each in about one table probe per value. For strictly ascending lists
// the walk's matches are exactly the values common to a[0..m) and b[0..m); the row's values sit in
// a bucket table (4 slots per bucket, the rare overflow in a short sorted stash), and each value
// of b up to a[m - 1] is looked up. One object per thread; `matches` is const.
class RowMatcher {
 public:
  // Probes with AVX2 lanes or portably; an engine the CPU lacks falls back to the portable one.
  explicit RowMatcher(InstructionSet isa = detected_instruction_set());
  ~RowMatcher();
  RowMatcher(const RowMatcher&) = delete;
  RowMatcher& operator=(const RowMatcher&) = delete;

  // Indexes `row` (strictly ascending, not retained beyond the next set_row; must stay alive and
  // unchanged while `matches` is used).
  void set_row(std::span<const std::uint64_t> row);
  // bounded_walk_matches(row, other) for strictly ascending `other`. `next`, when given, is the
  // list to be matched next: its first values are prefetched meanwhile (a hint only).
  std::uint64_t matches(std::span<const std::uint64_t> other,
                        const std::uint64_t* next = nullptr) const;

 private:
  struct Table;
  InstructionSet isa_;
  std::unique_ptr<Table> table_;
};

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
                              std::vector<std::string> labels, DistanceMetric metric,
                              WorkerPool& pool);

}  // namespace kavrine
