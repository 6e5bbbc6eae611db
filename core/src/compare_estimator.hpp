// The comparison of two sketches under one estimator: Mash's union estimator and its Jaccard,
// containment, and the bounded-walk estimator of the matrix functions. Counts come from the walks
// (compare_walk), distances from Mash's formula (compare_stats) or 1 - shared / total.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "compare_stats.hpp"
#include "compare_walk.hpp"
#include "cpu_dispatch.hpp"

namespace kavrine {

enum class Estimator : std::uint8_t {
  kMash,             // Mash: the num_hashes smallest of the union, shared among them
  kJaccard,          // 1 - J with Mash's J
  kContainment,      // of the query in the reference, over the hashes below both sketches' ends
  kBoundedWalkMash,  // the matrix functions' estimate (bounded merge walk, denominator m)
  kBoundedWalkJaccard,
};

// The sketches of one collection, borrowed: sketch i is hashes[offsets[i] .. offsets[i + 1]),
// strictly ascending; lengths[i] is its sequence length (for the p-value).
struct SketchSet {
  const std::uint64_t* hashes = nullptr;
  const std::uint64_t* offsets = nullptr;
  const std::uint64_t* lengths = nullptr;
  std::uint64_t count = 0;

  std::span<const std::uint64_t> sketch(std::uint64_t i) const {
    return {hashes + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  }
  std::span<const std::uint64_t> sequence_lengths() const {
    return {lengths, static_cast<std::size_t>(count)};
  }
};

struct CompareParams {
  Estimator estimator = Estimator::kMash;
  std::uint64_t k = 21;
  std::uint64_t sketch_size = 1024;  // the collections' num_hashes
};

// One comparison: the hashes shared and the denominator they are counted over, the distance and
// Mash's p-value of `shared` chance matches among `total`.
struct PairStats {
  std::uint64_t shared = 0;
  std::uint64_t total = 0;
  double distance = 1.0;
  double pvalue = 1.0;
};

// The distance of `shared` values among `total` under `estimator`: Mash's formula (mash_distance)
// for kMash and kBoundedWalkMash, 1 - shared / total for the others; 1 when total is 0.
inline double estimator_distance(Estimator estimator, std::uint64_t k, std::uint64_t shared,
                                 std::uint64_t total) {
  if (estimator == Estimator::kMash || estimator == Estimator::kBoundedWalkMash) {
    return mash_distance(shared, total, k);
  }
  return total == 0 ? 1.0 : 1.0 - static_cast<double>(shared) / static_cast<double>(total);
}

// Everything of the comparison of query `q` with reference `r` but the p-value (left at 1), the
// walk run on `isa`'s engine. Mash: the walk over the union stops after sketch_size values, then
// the rest of the union counts up to sketch_size; distance -ln(2J/(1+J))/k capped at 1, 0 when all
// are shared, 1 when none. Containment: the query's hashes up to the smaller of the two sketches'
// largest values (all of them when neither sketch is full), and how many of those the reference
// has; distance 1 - C. Bounded walk: shared = the bounded walk's matches, total = min(|q|, |r|),
// the matrix functions' estimate bit for bit. Thread-safe.
PairStats estimate_pair(const CompareParams& params, InstructionSet isa,
                        std::span<const std::uint64_t> q, std::span<const std::uint64_t> r);

// The bounded-walk estimator's counts of one row against many lists, as the matrix functions'
// pairwise stage and the bounded-walk estimators' dense matrices take them: a strictly ascending
// row of at least kMinIndexedRow values is indexed in a RowMatcher and each strictly ascending list
// probed against it; any other pair takes the plain walk. Either way the counts are
// {bounded_walk_matches(row, other), min(|row|, |other|)}. One object per thread.
class BoundedWalkRow {
 public:
  explicit BoundedWalkRow(InstructionSet isa = detected_instruction_set()) : matcher_(isa) {}

  // The row, strictly ascending or not (`strict` says which); not retained beyond the next
  // set_row, and must stay alive and unchanged while `counts` is used.
  void set_row(std::span<const std::uint64_t> row, bool strict) {
    row_ = row;
    indexed_ = strict && row.size() >= kMinIndexedRow;
    if (indexed_) matcher_.set_row(row);
  }

  // The counts of the row against `other` (`other_strict` when it ascends strictly). `next`, when
  // given, is the list to be counted next: prefetched meanwhile (a hint only).
  UnionCounts counts(std::span<const std::uint64_t> other, bool other_strict,
                     const std::uint64_t* next = nullptr) const {
    const std::uint64_t m = std::min(row_.size(), other.size());
    if (m == 0) return {0, 0};
    return {indexed_ && other_strict ? matcher_.matches(other, next) : bounded_walk_matches(row_, other),
            m};
  }

 private:
  // Rows shorter than this take the plain walk: indexing them costs more than it saves.
  static constexpr std::size_t kMinIndexedRow = 32;

  RowMatcher matcher_;
  std::span<const std::uint64_t> row_;
  bool indexed_ = false;
};

// estimate_pair() on the detected engine, with Mash's p-value for the sequence lengths. Thread-safe.
PairStats compare_pair(const CompareParams& params, std::span<const std::uint64_t> q,
                       std::span<const std::uint64_t> r, std::uint64_t q_length, std::uint64_t r_length);

}  // namespace kavrine
