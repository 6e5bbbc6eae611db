// Plain canonical k-mers for the tests and the fuzz targets: every window is encoded from scratch,
// forward and as its reverse complement (the complement read backwards), with no rolling state and
// no table; counts and distinct sets go in std::map and std::set. Slow and obvious on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kavrine::test {

// 0..3 for A, C, G, T in either case, -1 for any other byte.
inline int reference_base_value(char c) {
  switch (c) {
    case 'A':
    case 'a': return 0;
    case 'C':
    case 'c': return 1;
    case 'G':
    case 'g': return 2;
    case 'T':
    case 't': return 3;
    default: return -1;
  }
}

// The canonical code, min(forward, reverse complement) with two bits per base and the first base
// most significant, of every window of `k` bytes (1 <= k <= 32) that holds only A, C, G, T of
// either case, in sequence order.
inline std::vector<std::uint64_t> reference_canonical_codes(std::string_view seq, std::size_t k) {
  std::vector<std::uint64_t> codes;
  for (std::size_t start = 0; start + k <= seq.size(); ++start) {
    std::uint64_t forward = 0, reverse = 0;
    bool clean = true;
    for (std::size_t i = 0; i < k && clean; ++i) {
      const int f = reference_base_value(seq[start + i]);
      const int r = reference_base_value(seq[start + k - 1 - i]);
      clean = f >= 0 && r >= 0;
      if (clean) {
        forward = forward * 4 + static_cast<std::uint64_t>(f);
        reverse = reverse * 4 + static_cast<std::uint64_t>(3 - r);
      }
    }
    if (clean) codes.push_back(forward < reverse ? forward : reverse);
  }
  return codes;
}

// Canonical code -> number of windows.
inline std::map<std::uint64_t, std::uint64_t> reference_kmer_counts(std::string_view seq,
                                                                    std::size_t k) {
  std::map<std::uint64_t, std::uint64_t> counts;
  for (const std::uint64_t code : reference_canonical_codes(seq, k)) ++counts[code];
  return counts;
}

// The distinct canonical codes.
inline std::set<std::uint64_t> reference_distinct_codes(std::string_view seq, std::size_t k) {
  const std::vector<std::uint64_t> codes = reference_canonical_codes(seq, k);
  return std::set<std::uint64_t>(codes.begin(), codes.end());
}

// The reverse complement as text: A<->T and C<->G of either case (case kept), any other byte
// unchanged, read backwards.
inline std::string reference_reverse_complement(std::string_view s) {
  std::string out(s.rbegin(), s.rend());
  for (char& c : out) {
    const int v = reference_base_value(c);
    if (v >= 0) c = (c >= 'a' ? "tgca" : "TGCA")[v];
  }
  return out;
}

}  // namespace kavrine::test
