#include "matrix.hpp"

#include <algorithm>

#include "error.hpp"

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
  for (std::uint64_t i = 0; i < n; ++i) {
    double* row = out + i * n;
    // Left of the diagonal: column i of the rows above, read from the triangle.
    for (std::uint64_t j = 0; j < i; ++j) row[j] = data_[condensed_index(n, j, i)];
    row[i] = 0.0;
    // Right of the diagonal: row i of the triangle is contiguous.
    if (i + 1 < n) {
      const double* src = data_.data() + condensed_index(n, i, i + 1);
      std::copy(src, src + (n - i - 1), row + i + 1);
    }
  }
}

}  // namespace kavrine
