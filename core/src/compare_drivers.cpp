#include "compare_drivers.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "compare_index.hpp"
#include "compare_ranges.hpp"
#include "interrupt.hpp"
#include "pool.hpp"

namespace kavrine {

namespace {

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
                       std::uint64_t end, FirstRef first_ref, InterruptionBatch& batch,
                       Compare compare) {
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
      return estimator_distance(params.estimator, params.k, x, s);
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

// Thresholded pairs of Mash's or the Jaccard estimator through an index: references in blocks,
// every query's fingerprints looked up in the block's index and counted per reference; only
// references that reach the rule's count are compared exactly. Fingerprint collisions only add
// to a count, so no pair within the bounds is missed.
std::vector<Hit> indexed_pairs(const CompareParams& params, const SketchSet& a, const SketchSet* b,
                               const HitFilter& filter, const CandidateRule& rule, WorkerPool& pool,
                               std::uint64_t max_workers, std::uint64_t block_values) {
  const SketchSet& refs = b != nullptr ? *b : a;
  const InstructionSet isa = detected_instruction_set();
  const PvalueCache pvalues(params.k, params.sketch_size, a.sequence_lengths(), refs.sequence_lengths());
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
    if (queries != 0)
      run_rows(pool, queries, width, max_workers, [&](std::uint64_t q0, std::uint64_t q1) {
        BlockProbe probe(width);
        std::vector<Hit> local;
        InterruptionBatch batch;
        const auto compare = [&](std::uint64_t i, std::span<const std::uint64_t> q, std::uint64_t j) {
          PairStats s = estimate_pair(params, isa, q, refs.sketch(j));
          if (!keep_distance(filter, s.distance)) return;
          s.pvalue = pvalues.pvalue(s.shared, i, j, s.total);
          if (!keep_pvalue(filter, s.pvalue)) return;
          local.push_back({i, j, s});
        };
        // A query whose lookups would read more entries than comparing every reference of the block
        // costs (a collection of near-identical genomes) compares every one, after the others.
        std::vector<std::uint64_t> every;
        const auto first_ref = [&](std::uint64_t i) {
          return b == nullptr ? std::max(begin, i + 1) : begin;
        };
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
            const std::uint64_t need =
                q_full && refs.sketch(j).size() >= params.sketch_size ? rule.full_min : 1;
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
    if (rows != 0)
      run_rows(pool, rows, end - begin, max_workers, [&](std::uint64_t q0, std::uint64_t q1) {
        BlockProbe probe(end - begin);
        InterruptionBatch batch;
        std::vector<std::uint64_t> every;  // the rows that compare every reference
        const auto first_ref = [&](std::uint64_t i) {
          return upper_only ? std::max(begin, i + 1) : begin;
        };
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
            if (j >= j0) row[j] = estimate_pair(params, isa, q, refs.sketch(j)).distance;
          }
          batch.add(static_cast<std::int64_t>((end - j0) / 8 + 64 * probe.touched.size()));
          probe.touched.clear();
        }
        every_listed_pair(a, refs, every, end, first_ref, batch,
                          [&](std::uint64_t i, std::span<const std::uint64_t> q, std::uint64_t j) {
                            out[i * m + j] = estimate_pair(params, isa, q, refs.sketch(j)).distance;
                          });
      });
    begin = end;
  }
}

// The bounded-walk estimators, whose distance for pairs sharing nothing need not be 1: every
// pair, tile by tile of references so that a tile is reused from cache by every row of a range,
// each row counted against the tile through the estimator's row engine (the sketches of a
// collection ascend strictly).
void every_pair_dense(const CompareParams& params, const SketchSet& a, const SketchSet* b, double* out,
                      WorkerPool& pool, std::uint64_t max_workers) {
  const SketchSet& refs = b != nullptr ? *b : a;
  const std::uint64_t n = a.count, m = refs.count;
  const InstructionSet isa = detected_instruction_set();
  run_rows(pool, n, m, max_workers, [&](std::uint64_t begin, std::uint64_t end) {
    // For one collection, row i computes j > i (mirrored by the caller).
    const std::uint64_t first = b != nullptr ? 0 : begin + 1;
    InterruptionBatch batch;
    BoundedWalkRow walk(isa);
    for_each_tile(refs, first, m, [&](std::uint64_t t0, std::uint64_t t1) {
      for (std::uint64_t i = begin; i < end; ++i) {
        const std::uint64_t j0 = b != nullptr ? t0 : std::max(t0, i + 1);
        if (j0 >= t1) continue;
        walk.set_row(a.sketch(i), true);
        for (std::uint64_t j = j0; j < t1; ++j) {
          const std::uint64_t* next = j + 1 < t1 ? refs.sketch(j + 1).data() : nullptr;
          const UnionCounts c = walk.counts(refs.sketch(j), true, next);
          out[i * m + j] = estimator_distance(params.estimator, params.k, c.shared, c.total);
        }
        batch.add(static_cast<std::int64_t>(t1 - j0) * 64);
      }
    });
  });
}

}  // namespace

void dense_distances(const CompareParams& params, const SketchSet& a, const SketchSet* b, double* out,
                     WorkerPool& pool, std::uint64_t max_workers, std::uint64_t block_values) {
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
  const PvalueCache pvalues(params.k, params.sketch_size, a.sequence_lengths(), refs.sequence_lengths());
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
        PairStats s = estimate_pair(params, isa, q, refs.sketch(j));
        if (!keep_distance(filter, s.distance)) continue;
        // The p-value only for pairs that may be kept.
        s.pvalue = pvalues.pvalue(s.shared, i, j, s.total);
        if (!keep_pvalue(filter, s.pvalue)) continue;
        row.push_back({i, j, s});
        // Keep the row bounded: once it holds twice top_k, cut it back to the top_k nearest.
        if (filter.top_k != 0 && row.size() >= 2 * filter.top_k + 64) {
          std::nth_element(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(filter.top_k),
                           row.end(), nearer);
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
