#include "compare_estimator.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace kavrine {

namespace {

// Values of `q` at or below `limit`, and how many of them `r` holds.
UnionCounts containment_counts(std::span<const std::uint64_t> q, std::span<const std::uint64_t> r,
                               std::uint64_t limit) {
  const auto q_end = std::upper_bound(q.begin(), q.end(), limit);
  std::uint64_t common = 0;
  auto it = r.begin();
  for (auto p = q.begin(); p != q_end && it != r.end(); ++p) {
    it = std::lower_bound(it, r.end(), *p);
    common += it != r.end() && *it == *p;
  }
  return {common, static_cast<std::uint64_t>(q_end - q.begin())};
}

}  // namespace

PairStats estimate_pair(const CompareParams& params, InstructionSet isa,
                        std::span<const std::uint64_t> q, std::span<const std::uint64_t> r) {
  UnionCounts counts;
  switch (params.estimator) {
    case Estimator::kMash:
    case Estimator::kJaccard: counts = mash_union(isa, q, r, params.sketch_size); break;
    case Estimator::kContainment: {
      // A sketch shorter than sketch_size holds every k-mer of its sequence; a full one, those
      // up to its largest value. Below the smaller end, both are complete.
      std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
      if (q.size() >= params.sketch_size && !q.empty()) limit = std::min(limit, q.back());
      if (r.size() >= params.sketch_size && !r.empty()) limit = std::min(limit, r.back());
      counts = containment_counts(q, r, limit);
      break;
    }
    case Estimator::kBoundedWalkMash:
    case Estimator::kBoundedWalkJaccard: {
      counts.total = std::min(q.size(), r.size());
      counts.shared = counts.total == 0 ? 0 : bounded_walk_matches(q, r);
      break;
    }
  }
  PairStats s;
  s.shared = counts.shared;
  s.total = counts.total;
  s.distance = estimator_distance(params.estimator, params.k, s.shared, s.total);
  return s;
}

PairStats compare_pair(const CompareParams& params, std::span<const std::uint64_t> q,
                       std::span<const std::uint64_t> r, std::uint64_t q_length,
                       std::uint64_t r_length) {
  PairStats s = estimate_pair(params, detected_instruction_set(), q, r);
  s.pvalue = mash_pvalue(s.shared, r_length, q_length, params.k, s.total);
  return s;
}

}  // namespace kavrine
