// Element access to a condensed matrix by (row, column), for the tests and the fuzz targets. The
// library reads and writes the triangle only in row-major runs (the pairwise stage,
// write_full_matrix), so element access is a test helper, not part of CondensedMatrix.
#pragma once

#include <cstdint>

#include "matrix.hpp"

namespace kavrine::test {

// 0.0 on the diagonal, else the stored distance of (min(i,j), max(i,j)). i, j < m.n().
inline double value_at(const CondensedMatrix& m, std::uint64_t i, std::uint64_t j) {
  if (i == j) return 0.0;
  return m.data()[i < j ? condensed_index(m.n(), i, j) : condensed_index(m.n(), j, i)];
}

// Stores the distance of (min(i,j), max(i,j)); does nothing on the diagonal. i, j < m.n().
inline void set_value(CondensedMatrix& m, std::uint64_t i, std::uint64_t j, double value) {
  if (i == j) return;
  m.data()[i < j ? condensed_index(m.n(), i, j) : condensed_index(m.n(), j, i)] = value;
}

}  // namespace kavrine::test
