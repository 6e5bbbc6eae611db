// Lookup of one code in a k-mer table, for the tests and the fuzz targets. The library walks its
// tables in order of code (profiles, sketches) and never looks a code up, so the lookup is a test
// helper, not part of KmerCounts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kmer.hpp"

namespace kavrine::test {

// The count of `code` in `counts`, 0 when it does not occur.
inline std::uint64_t count_of(const KmerCounts& counts, std::uint64_t code) {
  const auto codes = counts.codes();
  const auto it = std::lower_bound(codes.begin(), codes.end(), code);
  if (it == codes.end() || *it != code) return 0;
  return counts.counts()[static_cast<std::size_t>(it - codes.begin())];
}

}  // namespace kavrine::test
