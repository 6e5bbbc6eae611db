// The expansion of the condensed triangle into the full matrix, across tile boundaries.
#include <gtest/gtest.h>

#include <vector>

#include "matrix.hpp"

namespace kavrine {
namespace {

TEST(FullMatrix, MirrorsEveryPairAcrossTileEdges) {
  for (const std::uint64_t n : {3u, 31u, 32u, 33u, 64u, 97u}) {
    CondensedMatrix m(n);
    for (std::size_t p = 0; p < m.data().size(); ++p) m.data()[p] = static_cast<double>(p + 1);
    const std::vector<double> full = m.to_full_matrix();
    ASSERT_EQ(full.size(), n * n);
    for (std::uint64_t i = 0; i < n; ++i) {
      for (std::uint64_t j = 0; j < n; ++j) {
        const double expected =
            i == j ? 0.0 : static_cast<double>(condensed_index(n, i < j ? i : j, i < j ? j : i) + 1);
        ASSERT_EQ(full[i * n + j], expected) << "n=" << n << " i=" << i << " j=" << j;
      }
    }
  }
}

}  // namespace
}  // namespace kavrine
