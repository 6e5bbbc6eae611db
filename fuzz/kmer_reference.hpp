// Plain k-mer counting for the fuzz targets: every window is encoded from scratch, forward and
// reverse complement, and counted in a std::map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

namespace fuzz {

// 0..3 for A, C, G, T in either case, -1 for any other byte.
inline int base_value(char c) {
  switch (c) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return -1;
  }
}

// Canonical code -> number of windows, for 1 <= k <= 32.
inline std::map<std::uint64_t, std::uint64_t> reference_kmer_counts(std::string_view seq,
                                                                   std::size_t k) {
  std::map<std::uint64_t, std::uint64_t> counts;
  for (std::size_t start = 0; start + k <= seq.size(); ++start) {
    std::uint64_t forward = 0, reverse = 0;
    bool clean = true;
    for (std::size_t i = 0; i < k && clean; ++i) {
      const int f = base_value(seq[start + i]);
      const int r = base_value(seq[start + k - 1 - i]);
      clean = f >= 0 && r >= 0;
      if (clean) {
        forward = forward * 4 + static_cast<std::uint64_t>(f);
        reverse = reverse * 4 + static_cast<std::uint64_t>(3 - r);
      }
    }
    if (clean) ++counts[forward < reverse ? forward : reverse];
  }
  return counts;
}

}  // namespace fuzz
