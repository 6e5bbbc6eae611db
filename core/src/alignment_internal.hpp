// What the parts of the aligner share: the input and outcome of a fill, the score kinds, the two
// code layouts, and the fills themselves.
//
//   alignment.cpp        bounds, the choice of fill and lane width, the code buffer, traceback
//   alignment_rows.cpp   the scalar row engine (any score width; the reference of the others)
//   alignment_sse2.cpp   SSE2 lane operations + alignment_kernel.inc (the x86-64 baseline)
//   alignment_avx2.cpp   AVX2 lane operations + alignment_kernel.inc, under a target pragma
//
// Internal to the core library; nothing here is part of alignment.hpp's contract.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alignment.hpp"

namespace kavrine::alignment_detail {

// Exact scores of any width: 32-bit parameters times lengths below 2^64 stay far inside 2^127.
__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UWide;

// 'A'..'Z' onto 'a'..'z' (the pair score's case folding); every other byte unchanged.
inline std::uint8_t fold_case(std::uint8_t b) {
  return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + 0x20) : b;
}

// Width of the score lanes of one alignment.
enum class ScoreKind { k8, k16, k32, k64, k128 };

// How the anti-diagonal fill treats scores.
enum class FillMode {
  kGlobal,       // no floor, plain additions
  kLocalFloor,   // scores floored at 0 by a maximum
  kLocalBiased,  // 16-bit scores stored minus 32768, saturating additions floor at a true 0
};

struct AlignInput {
  const std::uint8_t* query;
  const std::uint8_t* target;
  std::uint64_t m, n;
  AlignmentParams params;
};

// What a fill leaves for the traceback: the exact score, the cell where the traceback starts
// (the best cell for local, (m, n) for global) and, for the anti-diagonal layout, the byte offset
// of that cell's diagonal in the code buffer.
struct FillOutcome {
  Wide score = 0;
  std::uint64_t best_i = 0, best_j = 0;
  std::uint64_t best_offset = 0;
};

// Rows of the cells of anti-diagonal d (cells (i, d-i) with 1 <= i <= m, 1 <= d-i <= n).
inline std::uint64_t diagonal_first_row(std::uint64_t d, std::uint64_t n) { return d > n ? d - n : 1; }
inline std::uint64_t diagonal_last_row(std::uint64_t d, std::uint64_t m) {
  return d - 1 < m ? d - 1 : m;
}

// Code bytes of anti-diagonal d: one chunk of 2 * lanes bits per started vector of lanes.
inline std::uint64_t diagonal_code_bytes(std::uint64_t d, std::uint64_t m, std::uint64_t n,
                                         std::uint64_t lanes) {
  const std::uint64_t cells = diagonal_last_row(d, m) - diagonal_first_row(d, n) + 1;
  return (cells + lanes - 1) / lanes * (lanes / 4);
}

// Code bytes of the whole anti-diagonal layout for `lanes` lanes per vector, computed without a
// loop over the diagonals; std::bad_alloc when beyond any address space.
std::size_t diagonal_code_bytes_total(std::uint64_t m, std::uint64_t n, std::uint64_t lanes);

// 64-bit words of the row engine's layout (2 bits per inner cell, row-major); std::bad_alloc
// when m * n overflows or the words exceed any address space.
std::size_t row_code_words(std::uint64_t m, std::uint64_t n);

// `x`, hidden from the optimiser, which then cannot treat it as loop-invariant. The anti-diagonal
// fills broadcast their lane constants from such values once per diagonal rather than once per
// call: vectors kept across the whole diagonal loop would live across the interruption point's
// call, which may clobber every vector register, and the compiler would keep them on the stack
// and reload them in the inner loop (measured: 5 % slower). A few broadcasts per diagonal cost
// nothing.
template <class T>
inline T per_diagonal(T x) {
  asm volatile("" : "+r"(x));
  return x;
}

// The scalar row engine (alignment_rows.cpp): fills the m x n matrix row by row in absolute
// scores of the given kind (k8, k16 and k32 all run in 32 bits), writes the codes in the row
// layout to `words` (row_code_words(m, n) words) and returns the score and start cell. Any m, n.
FillOutcome fill_rows(ScoreKind kind, bool local, const AlignInput& in, std::uint64_t* words);

// The anti-diagonal fills, one per instruction set, for kinds k8 (global only), k16 and k32.
// lanes(kind) is the lanes per vector, which fixes the code layout; fill writes
// diagonal_code_bytes_total(m, n, lanes(kind)) bytes of codes. Require m >= 1 and n >= 1; the AVX2
// ones may only be called when the CPU has AVX2 (cpu_dispatch.hpp).
namespace sse2 {
std::uint64_t lanes(ScoreKind kind);
FillOutcome fill(ScoreKind kind, bool local, const AlignInput& in, std::uint8_t* codes);
}  // namespace sse2
namespace avx2 {
std::uint64_t lanes(ScoreKind kind);
FillOutcome fill(ScoreKind kind, bool local, const AlignInput& in, std::uint8_t* codes);
}  // namespace avx2

}  // namespace kavrine::alignment_detail
