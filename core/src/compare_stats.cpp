/*
 * Computes Mash's p-value, the chance that `x` of `total` sketch values are shared by chance, as a
 * binomial upper tail evaluated through the regularized incomplete beta function and its continued
 * fraction. mash_pvalue derives the match probability from both sequence lengths and k on each
 * call. PvalueCache works out each sequence's k-mer probability once, plus a table of lgamma of
 * whole numbers up to the sketch size, so a pair costs only the tail. Both return 1 when nothing
 * is shared and NaN for a sequence of length 0.
 */
#include "compare_stats.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kavrine {

namespace {

// GSL's continued fraction for the incomplete beta function (modified Lentz).
double beta_cont_frac(double a, double b, double x, double epsabs) {
  constexpr unsigned kMaxIter = 512;
  // A denominator below this counts as zero, and the fraction gives NaN instead of dividing by it.
  constexpr double kCutoff = 2.0 * DBL_MIN;
  double num_term = 1.0;
  double den_term = 1.0 - (a + b) * x / (a + 1.0);
  if (std::fabs(den_term) < kCutoff) return std::numeric_limits<double>::quiet_NaN();
  den_term = 1.0 / den_term;
  double cf = den_term;
  // Each iteration applies two terms of the fraction, the even coefficient then the odd. It stops
  // once the last factor is within 2 epsilon of 1 or the absolute change drops below epsabs, and
  // gives NaN after 512 iterations without converging.
  for (unsigned iter = 0; iter < kMaxIter; ++iter) {
    const double k = iter + 1.0;
    double coeff = k * (b - k) * x / (((a - 1.0) + 2 * k) * (a + 2 * k));
    den_term = 1.0 + coeff * den_term;
    num_term = 1.0 + coeff / num_term;
    if (std::fabs(den_term) < kCutoff || std::fabs(num_term) < kCutoff) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    den_term = 1.0 / den_term;
    double delta = den_term * num_term;
    cf *= delta;
    coeff = -(a + k) * (a + b + k) * x / ((a + 2 * k) * (a + 2 * k + 1.0));
    den_term = 1.0 + coeff * den_term;
    num_term = 1.0 + coeff / num_term;
    if (std::fabs(den_term) < kCutoff || std::fabs(num_term) < kCutoff) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    den_term = 1.0 / den_term;
    delta = den_term * num_term;
    cf *= delta;
    if (std::fabs(delta - 1.0) < 2.0 * DBL_EPSILON) return cf;
    if (cf * std::fabs(delta - 1.0) < epsabs) return cf;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// The regularized incomplete beta function I_x(a, b), 0 < x < 1, a, b > 0, given
// ln B(a, b) = lgamma(a) + lgamma(b) - lgamma(a + b).
double beta_inc(double a, double b, double x, double ln_beta) {
  const double ln_pre = -ln_beta + a * std::log(x) + b * std::log1p(-x);
  const double prefactor = std::exp(ln_pre);
  // The fraction converges fast only below this point, so above it the symmetry I_x(a, b) = 1 -
  // I_{1-x}(b, a) is used.
  if (x < (a + 1.0) / (a + b + 2.0)) return prefactor * beta_cont_frac(a, b, x, 0.0) / a;
  const double epsabs = std::fabs(a / prefactor) * DBL_EPSILON;
  const double term = prefactor * beta_cont_frac(b, a, 1.0 - x, epsabs) / b;
  // A term of exactly 1 gives 0 directly.
  return term == 1.0 ? 0.0 : 1.0 - term;
}

// P(X >= x) for X ~ Binomial(n, p) with lgamma of whole numbers from `lgamma_of` (callable with
// a std::uint64_t).
template <class Lgamma>
double upper_tail(std::uint64_t x, double p, std::uint64_t n, Lgamma&& lgamma_of) {
  // With x = 0 the event is certain; with x > n it is impossible.
  if (x == 0) return 1.0;
  if (x > n) return 0.0;
  if (p <= 0.0) return 0.0;
  if (p >= 1.0) return 1.0;
  // P(X >= x) = I_p(x, n - x + 1). For example, x = 1 and n = 1 give b = 1 and I_p(1, 1) = p, the
  // chance of one success.
  const std::uint64_t b = n - x + 1;
  const double ln_beta = lgamma_of(x) + lgamma_of(b) - lgamma_of(x + b);
  return beta_inc(static_cast<double>(x), static_cast<double>(b), p, ln_beta);
}

double plain_lgamma(std::uint64_t v) { return std::lgamma(static_cast<double>(v)); }

// Mash's per-sequence probability of a k-mer: 1 / (1 + 4^k / length).
double kmer_probability(double space, std::uint64_t length) {
  // A sequence of length 4^k gets probability 1 / (1 + 1) = 0.5.
  return 1.0 / (1.0 + space / static_cast<double>(length));
}

}  // namespace

double binomial_upper_tail(std::uint64_t x, double p, std::uint64_t n) {
  return upper_tail(x, p, n, plain_lgamma);
}

double mash_pvalue(std::uint64_t x, std::uint64_t length_ref, std::uint64_t length_query,
                   std::uint64_t k, std::uint64_t total) {
  if (x == 0) return 1.0;
  if (length_ref == 0 || length_query == 0) return std::numeric_limits<double>::quiet_NaN();
  const double space = std::pow(4.0, static_cast<double>(k));
  const double px = kmer_probability(space, length_ref);
  const double py = kmer_probability(space, length_query);
  // Mash's chance that a value is shared by chance, from the two sequences' k-mer probabilities.
  const double r = px * py / (px + py - px * py);
  return binomial_upper_tail(x, r, total);
}

PvalueCache::PvalueCache(std::uint64_t k, std::uint64_t sketch_size,
                         std::span<const std::uint64_t> query_lengths,
                         std::span<const std::uint64_t> ref_lengths)
    : space_(std::pow(4.0, static_cast<double>(k))),
      query_p_(probabilities(query_lengths)),
      ref_p_(ref_lengths.data() == query_lengths.data() && ref_lengths.size() == query_lengths.size()
                 ? query_p_
                 : probabilities(ref_lengths)) {
  // upper_tail asks lgamma of x, n - x + 1 and n + 1, so with total up to sketch_size the table
  // reaches n + 1. It is capped at 2^20 + 2 entries, and larger arguments fall back to
  // std::lgamma.
  const std::uint64_t top = std::min<std::uint64_t>(sketch_size, std::uint64_t{1} << 20) + 2;
  lgamma_.resize(static_cast<std::size_t>(top));
  for (std::uint64_t v = 0; v < top; ++v) lgamma_[v] = std::lgamma(static_cast<double>(v));
}

double PvalueCache::pvalue(std::uint64_t x, std::uint64_t query, std::uint64_t ref,
                           std::uint64_t total) const {
  if (x == 0) return 1.0;
  // `query` and `ref` index the length spans given to the constructor and must lie within them.
  const double px = ref_p_[ref], py = query_p_[query];
  if (std::isnan(px) || std::isnan(py)) return std::numeric_limits<double>::quiet_NaN();
  const double r = px * py / (px + py - px * py);
  return upper_tail(x, r, total, [this](std::uint64_t v) {
    return v < lgamma_.size() ? lgamma_[v] : std::lgamma(static_cast<double>(v));
  });
}

// NaN marks a sequence of length 0 (its pairs' p-values are NaN).
std::vector<double> PvalueCache::probabilities(std::span<const std::uint64_t> lengths) const {
  std::vector<double> p(lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    p[i] = lengths[i] == 0 ? std::numeric_limits<double>::quiet_NaN()
                           : kmer_probability(space_, lengths[i]);
  }
  return p;
}

}  // namespace kavrine
