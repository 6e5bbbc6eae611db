// Condensed storage of a symmetric distance matrix with a zero diagonal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrine {

// condensed_index(n, i, j) for i < j < n: the position of (i, j) in the strict upper triangle
// stored row by row, n*i - i(i+1)/2 + (j - i - 1).
constexpr std::uint64_t condensed_index(std::uint64_t n, std::uint64_t i, std::uint64_t j) {
  return n * i - i * (i + 1) / 2 + (j - i - 1);
}

// The n(n-1)/2 distances of the strict upper triangle, row-major: (0,1), (0,2), ..., (n-2,n-1).
class CondensedMatrix {
 public:
  CondensedMatrix() = default;
  // n sequences, every distance 0.0. Fails with "capacity overflow" when the triangle would
  // exceed the largest list; throws std::bad_alloc when memory cannot be obtained.
  explicit CondensedMatrix(std::uint64_t n);

  std::uint64_t n() const { return n_; }
  const std::vector<double>& data() const { return data_; }
  std::vector<double>& data() { return data_; }

  // The full n*n row-major matrix (symmetric, zero diagonal). "capacity overflow" beyond the
  // largest list; Interrupted as for write_full_matrix. Public as the matrix's own expansion for
  // callers that want a new vector (the tests compare write_full_matrix with it); the module
  // writes in place instead.
  std::vector<double> to_full_matrix() const;
  // Writes the full n*n row-major matrix into `out`, which has room for n*n doubles. Throws
  // Interrupted, with `out` partly written, when the calling thread's interrupt source asks to
  // stop (interrupt.hpp).
  void write_full_matrix(double* out) const;

 private:
  std::uint64_t n_ = 0;
  std::vector<double> data_;
};

// Labels (one per sequence, input order; duplicates and empty labels kept) and their matrix.
struct LabelledMatrix {
  std::vector<std::string> labels;
  CondensedMatrix matrix;
};

}  // namespace kavrine
