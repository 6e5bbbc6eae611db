// The scalar row engine: the recurrence row by row in score type S, with 2-bit codes in row-major
// order (cell (i, j) of the inner matrix at bit 2 * ((i-1) * n + (j-1))). Serves thin matrices,
// where anti-diagonals are too short for vectors, scores that need 64 or 128 bits, empty inputs
// of a global alignment, and callers that ask for it; the plain version of what the vector fills
// compute.
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "alignment_internal.hpp"
#include "interrupt.hpp"

namespace kavrine::alignment_detail {

namespace {

template <class S, bool kLocal>
FillOutcome fill_rows_as(const AlignInput& in, std::uint64_t* words) {
  const std::uint64_t m = in.m, n = in.n;
  const S match = in.params.match_score, mismatch = in.params.mismatch_penalty, gap = in.params.gap_open;
  std::vector<std::uint8_t> target(n);
  for (std::uint64_t j = 0; j < n; ++j) target[j] = fold_case(in.target[j]);
  // h[j] holds H(i-1, j) before cell (i, j) is computed and H(i, j) after.
  std::vector<S> h(n + 1, S(0));
  if constexpr (!kLocal) {
    for (std::uint64_t j = 0; j <= n; ++j) h[j] = static_cast<S>(j) * gap;
  }
  S best_score = 0;
  std::uint64_t best_i = 0, best_j = 0;
  std::uint64_t acc = 0;
  unsigned pending = 0;            // codes in acc
  InterruptionBatch interruption;  // counts cells; rows of a thin matrix hold only a few
  for (std::uint64_t i = 1; i <= m; ++i) {
    const std::uint8_t q = fold_case(in.query[i - 1]);
    S above_left = h[0];                                     // H(i-1, j-1)
    S left_value = kLocal ? S(0) : static_cast<S>(i) * gap;  // H(i, j-1)
    h[0] = left_value;
    for (std::uint64_t j = 1; j <= n; ++j) {
      const S diag = above_left + (q == target[j - 1] ? match : mismatch);
      const S up = h[j] + gap;
      const S left = left_value + gap;
      above_left = h[j];
      // Strict tie-breaks, computed without branches (random data defeats prediction):
      // code 3 when left wins, else 2 when up wins, else 1.
      const bool up_wins = up > diag;
      const S diag_up = std::max(diag, up);
      const bool left_wins = left > diag_up;
      const S best = std::max(diag_up, left);
      const std::uint64_t code = (1 + static_cast<std::uint64_t>(up_wins)) |
                                 (3 * static_cast<std::uint64_t>(left_wins));
      S value = best;
      if constexpr (kLocal) {
        value = std::max(best, S(0));  // a cell that is not positive keeps any code: never read
        if (best > best_score) {
          best_score = best;
          best_i = i;
          best_j = j;
        }
      }
      h[j] = value;
      left_value = value;
      // Codes enter at the top and move down, so after 32 cells the first is at bits 0..1.
      acc = acc >> 2 | code << 62;
      if (++pending == 32) {
        *words++ = acc;
        pending = 0;
      }
    }
    interruption.add(static_cast<std::int64_t>(n));
  }
  if (pending != 0) *words = acc >> (64 - 2 * pending);
  FillOutcome out;
  if constexpr (kLocal) {
    out.score = best_score;
    out.best_i = best_i;
    out.best_j = best_j;
  } else {
    out.score = h[n];
    out.best_i = m;
    out.best_j = n;
  }
  return out;
}

template <class S>
FillOutcome fill_rows_as(const AlignInput& in, bool local, std::uint64_t* words) {
  return local ? fill_rows_as<S, true>(in, words) : fill_rows_as<S, false>(in, words);
}

}  // namespace

std::size_t row_code_words(std::uint64_t m, std::uint64_t n) {
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(m, n, &cells)) throw std::bad_alloc();
  const std::uint64_t words = cells / 32 + (cells % 32 != 0);
  if (words > PTRDIFF_MAX / 8) throw std::bad_alloc();
  return static_cast<std::size_t>(words);
}

FillOutcome fill_rows(ScoreKind kind, bool local, const AlignInput& in, std::uint64_t* words) {
  switch (kind) {
    case ScoreKind::k64: return fill_rows_as<std::int64_t>(in, local, words);
    case ScoreKind::k128: return fill_rows_as<Wide>(in, local, words);
    default:  // k8, k16, k32
      return fill_rows_as<std::int32_t>(in, local, words);
  }
}

}  // namespace kavrine::alignment_detail
