// Mash's statistics: the distance of a Jaccard estimate (the one formula of every Mash distance,
// the matrix functions' included), the p-value of a shared count and the binomial upper tail it
// rests on.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace kavrine {

// Mash's distance of `shared` values among `total` for k-mers of length k: 1 when total is 0;
// with J = shared / total, 0 when J >= 1, 1 when J = 0 (no logarithm of zero), otherwise
// D = -ln(2J / (J + 1)) / k clamped to [0, 1] (min(1, max(0, D)), in that order). Inline: it is
// the last step of every pair of the pairwise loops.
inline double mash_distance(std::uint64_t shared, std::uint64_t total, std::uint64_t k) {
  if (total == 0) return 1.0;
  const double j = static_cast<double>(shared) / static_cast<double>(total);
  if (j >= 1.0) return 0.0;
  if (j == 0.0) return 1.0;
  const double x = (j + j) / (j + 1.0);
  const double d = (-std::log(x)) / static_cast<double>(k);
  return std::min(1.0, std::max(0.0, d));
}

// Mash's p-value of x shared hashes among `total` for sequences of the given lengths with k-mer
// space 4^k: P(X >= x) for X ~ Binomial(total, r) with pX = 1 / (1 + 4^k / length_ref),
// pY likewise, r = pX pY / (pX + pY - pX pY); 1 when x is 0, NaN when a length is 0.
double mash_pvalue(std::uint64_t x, std::uint64_t length_ref, std::uint64_t length_query,
                   std::uint64_t k, std::uint64_t total);

// P(X >= x) for X ~ Binomial(n, p), 1 for x = 0, 0 for x > n: the regularized incomplete beta
// function I_p(x, n - x + 1) by its continued fraction (the method of GSL's gsl_cdf_binomial_Q,
// which Mash uses).
double binomial_upper_tail(std::uint64_t x, double p, std::uint64_t n);

// Mash's p-value with the parts that do not depend on the pair computed once: 4^k, each
// sequence's k-mer probability and lgamma of every whole number a pair can need (totals never
// exceed the sketch size). Same operations in the same order as mash_pvalue, so the same value.
// Built from the sequence lengths of the queries and of the references (the same span for one
// collection); `pvalue` is const and may be called from several threads.
class PvalueCache {
 public:
  PvalueCache(std::uint64_t k, std::uint64_t sketch_size, std::span<const std::uint64_t> query_lengths,
              std::span<const std::uint64_t> ref_lengths);

  // mash_pvalue(x, length of reference `ref`, length of query `query`, k, total).
  double pvalue(std::uint64_t x, std::uint64_t query, std::uint64_t ref, std::uint64_t total) const;

 private:
  std::vector<double> probabilities(std::span<const std::uint64_t> lengths) const;

  double space_;
  std::vector<double> query_p_;
  std::vector<double> ref_p_;
  std::vector<double> lgamma_;
};

}  // namespace kavrine
