// Pairwise alignment of two byte sequences with a linear gap score: Smith-Waterman (local) and
// Needleman-Wunsch (global).
//
// Scoring: a pair of bytes scores `match_score` when equal after folding 'A'..'Z' onto 'a'..'z'
// (every other byte value compares unchanged), else `mismatch_penalty`; every gap column adds
// `gap_open`. Parameters are used as given (any sign, no validation).
//
// The recurrence, for i over the query (rows) and j over the target (columns):
//   diag = H(i-1, j-1) + s(query[i-1], target[j-1]), up = H(i-1, j) + gap, left = H(i, j-1) + gap,
//   best = the first of diag, up, left that is strictly greater than those before it
//   (ties go to diagonal, then up, then left).
// Local: H = max(best, 0), direction 0 when best <= 0; the best cell is the first cell in row-major
// order holding the maximal score; the traceback stops at a cell whose score is not positive
// (direction 0) or at the border.
// Global: row 0 and column 0 hold i * gap and j * gap; the traceback runs to (0, 0).
//
// The engine keeps only the direction codes of the whole matrix (2 bits per cell) and a few rows
// or anti-diagonals of scores; anti-diagonals are filled with SSE2 or, when the CPU has it, AVX2
// lanes (cpu_dispatch.hpp). Every engine gives the same result for every input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cpu_dispatch.hpp"

namespace kavrine {

struct AlignmentParams {
  std::int32_t match_score = 2;
  std::int32_t mismatch_penalty = -1;
  std::int32_t gap_open = -2;
};

// One alignment. The aligned sides hold one byte per column, '-' for a gap and 'a'..'z'
// upper-cased; both have the same length. The starts are 0-based indices of the first covered
// byte (always 0 for a global alignment). `identity` is the number of columns whose two bytes are
// equal and whose query byte is not '-', divided by the number of columns (0.0 without columns).
struct AlignmentResult {
  std::int32_t score = 0;
  std::string query_aligned;
  std::string target_aligned;
  std::uint64_t query_start = 0;
  std::uint64_t target_start = 0;
  double identity = 0.0;

  bool operator==(const AlignmentResult&) const = default;
};

// How an alignment is computed; every configuration gives the same result for every input. The
// default is what the library uses; the others exist so that tests and benchmarks can run each
// fill on any input.
//
// fill: kRows is the scalar row engine, kDiagonals the anti-diagonal fill on vector lanes, kAuto
// the row engine for thin matrices (under 16 rows or columns) and the lanes otherwise. The lanes
// are those of `isa` (cpu_dispatch.hpp): kPortable runs SSE2, kAvx2 AVX2, and an instruction set
// this CPU lacks falls back to kPortable. `min_score_bits` is the narrowest score lane to use (8,
// 16, 32, 64 or 128 bits); wider lanes are chosen whenever the parameters and lengths could leave
// the narrower range, and scores that need more than 32 bits run on the row engine.
enum class AlignmentFill { kAuto, kRows, kDiagonals };

struct AlignmentConfig {
  AlignmentFill fill = AlignmentFill::kAuto;
  InstructionSet isa = detected_instruction_set();
  int min_score_bits = 8;
};

// Smith-Waterman local alignment of `query` against `target`. Both views are only read, during
// the call. Empty inputs or no positive cell give score 0, empty sides, starts 0, identity 0.0.
// Throws ScoreRangeError ("alignment score out of 32-bit range") when the exact best score does
// not fit in 32 bits, std::bad_alloc when the direction matrix cannot be allocated (its size is
// checked for overflow first), Interrupted when the calling thread's interrupt source asks to
// stop during the fill (interrupt.hpp; everything allocated is freed on the way out). Pure
// function: callable from any number of threads at once.
AlignmentResult align_local(std::string_view query, std::string_view target,
                            const AlignmentParams& params, const AlignmentConfig& config = {});

// Needleman-Wunsch global alignment: every byte of both inputs is in the alignment; the score
// is H(m, n) and may be negative. Same failures and threading as align_local.
AlignmentResult align_global(std::string_view query, std::string_view target,
                             const AlignmentParams& params, const AlignmentConfig& config = {});

}  // namespace kavrine
