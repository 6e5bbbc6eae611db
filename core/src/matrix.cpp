#include "matrix.hpp"

#include <algorithm>

#include "error.hpp"
#include "interrupt.hpp"

namespace kavrine {

namespace {

// n(n-1)/2 without overflow for every n that can pass the capacity check.
std::uint64_t pair_count(std::uint64_t n) {
  if (n < 2) return 0;
  // n up to ~2^32.5 can be checked; anything beyond is refused by the byte bound anyway.
  if (n > (std::uint64_t{1} << 33)) internal_failure("capacity overflow");
  return n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2);
}

}  // namespace

CondensedMatrix::CondensedMatrix(std::uint64_t n) : n_(n) {
  const std::uint64_t pairs = pair_count(n);
  checked_bytes(pairs, sizeof(double));
  data_.assign(static_cast<std::size_t>(pairs), 0.0);
}

std::vector<double> CondensedMatrix::to_full_matrix() const {
  if (n_ > (std::uint64_t{1} << 32)) internal_failure("capacity overflow");
  std::vector<double> full;
  checked_bytes(n_ * n_, sizeof(double));
  full.resize(static_cast<std::size_t>(n_ * n_));
  write_full_matrix(full.data());
  return full;
}

void CondensedMatrix::write_full_matrix(double* out) const {
  const std::uint64_t n = n_;
  InterruptionBatch interruption;  // counts values written
  // Upper triangle: row i of the condensed data is contiguous, so each row is one copy.
  for (std::uint64_t i = 0; i < n; ++i) {
    double* row = out + i * n;
    row[i] = 0.0;
    if (i + 1 < n) {
      const double* src = data_.data() + condensed_index(n, i, i + 1);
      std::copy(src, src + (n - i - 1), row + i + 1);
    }
    interruption.add(static_cast<std::int64_t>(n - i));
  }
  // Lower triangle: the mirror of the upper one, transposed tile by tile so that both the rows
  // read and the rows written stay in cache (a column-wise read would miss on every element).
  constexpr std::uint64_t kTile = 32;
  for (std::uint64_t bi = 0; bi < n; bi += kTile) {
    const std::uint64_t i_end = std::min(n, bi + kTile);
    for (std::uint64_t bj = 0; bj <= bi; bj += kTile) {
      const std::uint64_t j_end = std::min(n, bj + kTile);
      for (std::uint64_t i = bi; i < i_end; ++i) {
        double* row = out + i * n;
        for (std::uint64_t j = bj; j < j_end && j < i; ++j) row[j] = out[j * n + i];
      }
    }
    interruption.add(static_cast<std::int64_t>((i_end - bi) * i_end));
  }
}

}  // namespace kavrine
