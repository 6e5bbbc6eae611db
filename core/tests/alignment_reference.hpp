// Plain reference alignment for the tests: the recurrence written out cell by cell, with the full
// score matrix (64-bit, so that no test parameters can overflow it) and the full direction matrix
// of one byte per cell. Slow and obvious on purpose; the engines must agree with it exactly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "alignment.hpp"

namespace kavrine::test {

// The reference's answer: the exact score (which may leave the 32-bit range the engine reports)
// next to the rest of the result.
struct ReferenceAlignment {
  std::int64_t score = 0;
  AlignmentResult result;  // result.score is meaningful only when `score` fits 32 bits
};

inline unsigned char ref_fold(unsigned char b) { return b >= 'A' && b <= 'Z' ? b + 32 : b; }
inline char ref_upper(char c) {
  const auto b = static_cast<unsigned char>(c);
  return static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b);
}

inline ReferenceAlignment reference_align(std::string_view query, std::string_view target,
                                          const AlignmentParams& p, bool local) {
  const std::size_t m = query.size(), n = target.size();
  ReferenceAlignment out;
  if (local && (m == 0 || n == 0)) return out;
  const std::int64_t match = p.match_score, mismatch = p.mismatch_penalty, gap = p.gap_open;
  std::vector<std::vector<std::int64_t>> H(m + 1, std::vector<std::int64_t>(n + 1, 0));
  std::vector<std::vector<std::uint8_t>> D(m + 1, std::vector<std::uint8_t>(n + 1, 0));
  if (!local) {
    for (std::size_t i = 1; i <= m; ++i) H[i][0] = static_cast<std::int64_t>(i) * gap, D[i][0] = 2;
    for (std::size_t j = 1; j <= n; ++j) H[0][j] = static_cast<std::int64_t>(j) * gap, D[0][j] = 3;
  }
  std::int64_t best_score = 0;
  std::size_t bi = 0, bj = 0;
  for (std::size_t i = 1; i <= m; ++i) {
    for (std::size_t j = 1; j <= n; ++j) {
      const bool same = ref_fold(static_cast<unsigned char>(query[i - 1])) ==
                        ref_fold(static_cast<unsigned char>(target[j - 1]));
      const std::int64_t diag = H[i - 1][j - 1] + (same ? match : mismatch);
      const std::int64_t up = H[i - 1][j] + gap;
      const std::int64_t left = H[i][j - 1] + gap;
      std::int64_t best = diag;
      if (up > best) best = up;
      if (left > best) best = left;
      if (local) {
        H[i][j] = best > 0 ? best : 0;
        D[i][j] = best <= 0 ? 0 : best == diag ? 1 : best == up ? 2 : 3;
        if (best > best_score) best_score = best, bi = i, bj = j;
      } else {
        H[i][j] = best;
        D[i][j] = best == diag ? 1 : best == up ? 2 : 3;
      }
    }
  }
  std::size_t i = local ? bi : m, j = local ? bj : n;
  out.score = local ? best_score : H[m][n];
  AlignmentResult& r = out.result;
  r.score = static_cast<std::int32_t>(out.score);
  if (local) {
    while (i > 0 && j > 0) {
      if (H[i][j] <= 0) break;
      const std::uint8_t code = D[i][j];
      if (code == 1) {
        r.query_aligned += ref_upper(query[i - 1]), r.target_aligned += ref_upper(target[j - 1]);
        --i, --j;
      } else if (code == 2) {
        r.query_aligned += ref_upper(query[i - 1]), r.target_aligned += '-';
        --i;
      } else if (code == 3) {
        r.query_aligned += '-', r.target_aligned += ref_upper(target[j - 1]);
        --j;
      } else {
        break;
      }
    }
    r.query_start = i;
    r.target_start = j;
  } else {
    while (i != 0 || j != 0) {
      const std::uint8_t code = D[i][j];
      if (code == 1) {
        r.query_aligned += ref_upper(query[i - 1]), r.target_aligned += ref_upper(target[j - 1]);
        --i, --j;
      } else if (code == 2) {
        r.query_aligned += ref_upper(query[i - 1]), r.target_aligned += '-';
        --i;
      } else {
        r.query_aligned += '-', r.target_aligned += ref_upper(target[j - 1]);
        --j;
      }
    }
  }
  std::reverse(r.query_aligned.begin(), r.query_aligned.end());
  std::reverse(r.target_aligned.begin(), r.target_aligned.end());
  std::size_t c = 0;
  for (std::size_t k = 0; k < r.query_aligned.size(); ++k) {
    if (r.query_aligned[k] == r.target_aligned[k] && r.query_aligned[k] != '-') ++c;
  }
  const std::size_t L = r.query_aligned.size();
  r.identity = L == 0 ? 0.0 : static_cast<double>(c) / static_cast<double>(L);
  return out;
}

}  // namespace kavrine::test
