// Comparing sketch collections: Mash's estimator and p-value, Jaccard, containment, and the bounded
// walk of the matrix functions; dense matrices, and sparse or top-k lists computed block by block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cpu_dispatch.hpp"

namespace kavrine {

class WorkerPool;

enum class Estimator : std::uint8_t {
  kMash,                // Mash: the num_hashes smallest of the union, shared among them
  kJaccard,             // 1 - J with Mash's J
  kContainment,         // of the query in the reference, over the hashes below both sketches' ends
  kBoundedWalkMash,     // the matrix functions' estimate (bounded merge walk, denominator m)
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


struct UnionCounts {
  std::uint64_t shared = 0;
  std::uint64_t total = 0;
};

// Mash's walk over the union of two strictly ascending lists: total = min(size, |a u b|) (the
// `size` smallest union values), shared = how many of those both lists hold. mash_union_plain
// takes one branch-free step per union value (the reference); mash_union gets the same counts in
// phases, each counting the matches of a stretch of both lists with the engine's kernel.
// Thread-safe.
UnionCounts mash_union_plain(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                             std::uint64_t size);
UnionCounts mash_union(InstructionSet isa, std::span<const std::uint64_t> a,
                       std::span<const std::uint64_t> b, std::uint64_t size);

// Compares query sketch `q` with reference sketch `r` (lengths for the p-value). Mash: the walk
// over the union stops after sketch_size values, then the rest of the union counts up to
// sketch_size; distance -ln(2J/(1+J))/k capped at 1, 0 when all are shared, 1 when none.
// Containment: the query's hashes up to the smaller of the two sketches' largest values (all of
// them when neither sketch is full), and how many of those the reference has; distance 1 - C.
// Bounded walk: the matrix functions' estimate, bit for bit. Thread-safe.
PairStats compare_pair(const CompareParams& params, std::span<const std::uint64_t> q,
                       std::span<const std::uint64_t> r, std::uint64_t q_length,
                       std::uint64_t r_length);

// Mash's p-value of x shared hashes among `total` for sequences of the given lengths with k-mer
// space 4^k: P(X >= x) for X ~ Binomial(total, r) with pX = 1 / (1 + 4^k / length_ref),
// pY likewise, r = pX pY / (pX + pY - pX pY); 1 when x is 0.
double mash_pvalue(std::uint64_t x, std::uint64_t length_ref, std::uint64_t length_query,
                   std::uint64_t k, std::uint64_t total);

// P(X >= x) for X ~ Binomial(n, p), 1 for x = 0, 0 for x > n: the regularized incomplete beta
// function I_p(x, n - x + 1) by its continued fraction (the method of GSL's gsl_cdf_binomial_Q,
// which Mash uses).
double binomial_upper_tail(std::uint64_t x, double p, std::uint64_t n);

// All distances: with `b` null, the n x n matrix of `a` with zero diagonal (symmetric but for
// containment); otherwise the a.count x b.count matrix (row = query in a). `out` has room for the
// whole matrix (row-major). Runs on `pool` in ranges of rows; `max_workers` (>= 1) bounds how many
// ranges run at once. Mash's, the Jaccard and the containment estimator compare only the pairs
// that share a value (the others are 1), found through an index of the references, built a block
// of at most `block_values` values at a time, as sparse_pairs does.
void dense_distances(const CompareParams& params, const SketchSet& a, const SketchSet* b,
                     double* out, WorkerPool& pool, std::uint64_t max_workers,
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
