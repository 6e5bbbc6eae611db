// Alignment: the score bounds and the choice of fill and lane width, the direction code buffer,
// and the traceback over either code layout. The fills live in alignment_rows.cpp (scalar) and
// alignment_sse2.cpp / alignment_avx2.cpp (anti-diagonals); alignment_internal.hpp is what they
// share.
#include "alignment.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "alignment_internal.hpp"
#include "cpu_dispatch.hpp"
#include "error.hpp"
#include "memory.hpp"

namespace kavrine {

namespace alignment_detail {

// Code bytes of the whole anti-diagonal layout, in closed form (the sizes are checked before
// anything is allocated, so no loop over the diagonals): with a = min(m, n) and b = max(m, n) the
// diagonal lengths are 1..a-1 twice and a, b-a+1 times, and sum_{k=1..N} ceil(k / W) is
// W * q (q + 1) / 2 + r (q + 1) for N = q W + r. std::bad_alloc when beyond any address space.
std::size_t diagonal_code_bytes_total(std::uint64_t m, std::uint64_t n, std::uint64_t lanes) {
  const UWide a = std::min(m, n), b = std::max(m, n), w = lanes;
  if (a == 0) return 0;
  const auto ceil_sum = [w](UWide count) {
    const UWide q = count / w, r = count % w;
    return w * q * (q + 1) / 2 + r * (q + 1);
  };
  const UWide chunks = 2 * ceil_sum(a - 1) + (b - a + 1) * ((a + w - 1) / w);
  const UWide total = chunks * (w / 4);
  if (total > static_cast<UWide>(PTRDIFF_MAX)) throw std::bad_alloc();
  return static_cast<std::size_t>(total);
}

}  // namespace alignment_detail

namespace {

using namespace alignment_detail;

// 'a'..'z' onto 'A'..'Z' (the aligned sides); every other byte unchanged.
inline char upper_case(char c) {
  const auto b = static_cast<std::uint8_t>(c);
  return static_cast<char>((b >= 'a' && b <= 'z') ? b - 0x20 : b);
}

// The direction code buffer. Large buffers come straight from mmap with the huge-page hint: a
// fresh page's first write is the main cost of a large alignment, and huge pages make it far
// cheaper. A refused mapping is std::bad_alloc.
class CodeBuffer {
 public:
  explicit CodeBuffer(std::size_t bytes) : size_(bytes) {
    if (bytes >= kMapThreshold) {
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      advise_huge_pages(p, bytes);
      data_ = static_cast<std::uint8_t*>(p);
      mapped_ = true;
    } else {
      data_ = new std::uint8_t[bytes == 0 ? 1 : bytes];
    }
  }
  ~CodeBuffer() {
    if (mapped_) {
      munmap(data_, size_);
    } else {
      delete[] data_;
    }
  }
  CodeBuffer(const CodeBuffer&) = delete;
  CodeBuffer& operator=(const CodeBuffer&) = delete;

  std::uint8_t* data() { return data_; }

 private:
  static constexpr std::size_t kMapThreshold = std::size_t{1} << 21;
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
  bool mapped_ = false;
};

// Codes of the row engine's layout.
struct RowCodes {
  const std::uint64_t* words;
  std::uint64_t n;
  unsigned at(std::uint64_t i, std::uint64_t j) {
    const std::uint64_t cell = (i - 1) * n + (j - 1);
    return static_cast<unsigned>(words[cell / 32] >> (2 * (cell % 32))) & 3u;
  }
};

// Codes of the anti-diagonal layout. The traceback only moves to smaller diagonals, so the
// offset of the current diagonal is walked backwards from the start cell's.
struct DiagonalCodes {
  const std::uint8_t* codes;
  std::uint64_t m, n, lanes;
  std::uint64_t d, offset;  // current diagonal and its code offset
  unsigned at(std::uint64_t i, std::uint64_t j) {
    while (d > i + j) {
      --d;
      offset -= diagonal_code_bytes(d, m, n, lanes);
    }
    const std::uint64_t p = i - diagonal_first_row(d, n);
    const std::uint8_t* chunk = codes + offset + p / lanes * (lanes / 4);
    const std::uint64_t bit = p % lanes;
    const unsigned up_alone = (chunk[bit / 8] >> (bit % 8)) & 1u;
    const unsigned up_or_left = (chunk[lanes / 8 + bit / 8] >> (bit % 8)) & 1u;
    return up_or_left == 0 ? 1u : up_alone != 0 ? 2u : 3u;
  }
};

// Walks the codes back from the fill's start cell and builds the result (score range-checked).
// A local traceback follows the score of the current cell: the best score at the start, then
// each predecessor's is the cell's minus the step taken (the cell's best was that candidate),
// and it stops at a cell whose score is not positive, before reading that cell's code.
template <class Codes>
AlignmentResult trace_back(std::string_view query, std::string_view target, const AlignmentParams& p,
                           bool local, const FillOutcome& fill, Codes codes) {
  if (fill.score < INT32_MIN || fill.score > INT32_MAX) {
    throw ScoreRangeError("alignment score out of 32-bit range");
  }
  AlignmentResult r;
  r.score = static_cast<std::int32_t>(fill.score);
  std::uint64_t i = fill.best_i, j = fill.best_j;
  std::int64_t h = r.score;  // local: H(i, j), within [0, score]
  r.query_aligned.reserve(i + j);
  r.target_aligned.reserve(i + j);
  while (local ? (i > 0 && j > 0 && h > 0) : (i > 0 || j > 0)) {
    const unsigned code = i == 0 ? 3u : j == 0 ? 2u : codes.at(i, j);
    if (code == 1) {
      const char q = query[--i], t = target[--j];
      h -= fold_case(static_cast<std::uint8_t>(q)) == fold_case(static_cast<std::uint8_t>(t))
               ? p.match_score
               : p.mismatch_penalty;
      r.query_aligned.push_back(upper_case(q));
      r.target_aligned.push_back(upper_case(t));
    } else if (code == 2) {
      h -= p.gap_open;
      r.query_aligned.push_back(upper_case(query[--i]));
      r.target_aligned.push_back('-');
    } else {
      h -= p.gap_open;
      r.query_aligned.push_back('-');
      r.target_aligned.push_back(upper_case(target[--j]));
    }
  }
  std::reverse(r.query_aligned.begin(), r.query_aligned.end());
  std::reverse(r.target_aligned.begin(), r.target_aligned.end());
  if (local) {
    r.query_start = i;
    r.target_start = j;
  }
  std::uint64_t same = 0;
  for (std::size_t k = 0; k < r.query_aligned.size(); ++k) {
    same += r.query_aligned[k] == r.target_aligned[k] && r.query_aligned[k] != '-';
  }
  if (!r.query_aligned.empty()) {
    r.identity = static_cast<double>(same) / static_cast<double>(r.query_aligned.size());
  }
  return r;
}

// Score kinds. Global: every candidate and cell value at (i, j) is a path score of at most
// i + j steps, so |value| <= P * (m + n) with P the largest parameter magnitude. Local: a
// candidate is a floored cell (>= 0) plus one step, so it lies in [-P, top], top being the highest
// path score max(match, mismatch, 0) * min(m, n) + max(gap, 0) * (m + n).
struct Bounds {
  Wide largest;  // P
  Wide bound;    // largest magnitude of any value of the absolute recurrence
  Wide top;      // local only: highest path score
};

Bounds bounds_of(const AlignmentParams& p, std::uint64_t m, std::uint64_t n, bool local) {
  const auto magnitude = [](std::int32_t v) {
    return v < 0 ? -static_cast<Wide>(v) : static_cast<Wide>(v);
  };
  Bounds b;
  b.largest = std::max({magnitude(p.match_score), magnitude(p.mismatch_penalty), magnitude(p.gap_open)});
  const Wide length = static_cast<Wide>(m) + static_cast<Wide>(n);
  b.top = static_cast<Wide>(std::max({p.match_score, p.mismatch_penalty, 0})) *
              static_cast<Wide>(std::min(m, n)) +
          static_cast<Wide>(std::max(p.gap_open, 0)) * length;
  b.bound = local ? std::max(b.largest, b.top) : b.largest * length;
  return b;
}

// Whether the difference fill's values fit lanes of [lo, hi]: the differences lie in
// [gap, R] with R = max(max(match, mismatch) - gap, gap); the candidates add the pair scores,
// 2 * gap and R + gap.
bool differences_fit(const AlignmentParams& p, std::int64_t lo, std::int64_t hi) {
  const std::int64_t gap = p.gap_open;
  const std::int64_t high_pair = std::max(p.match_score, p.mismatch_penalty);
  const std::int64_t low_pair = std::min(p.match_score, p.mismatch_penalty);
  const std::int64_t r = std::max(high_pair - gap, gap);
  return std::min({low_pair, gap, 2 * gap}) >= lo && std::max({high_pair, r, r + gap, 2 * gap}) <= hi;
}

// The narrowest kind, of at least `min_bits`, for the anti-diagonal fills: 8-bit differences
// (global), 16 bits (global: differences; local: the biased saturating mode, which needs the
// parameters in 16 bits and top <= 65535), 32-bit absolute scores; 64 and 128 bits are left to
// the row engine.
ScoreKind vector_kind(const AlignmentParams& p, const Bounds& b, bool local, int min_bits) {
  if (!local && min_bits <= 8 && differences_fit(p, INT8_MIN, INT8_MAX)) return ScoreKind::k8;
  if (min_bits <= 16) {
    const auto in16 = [](std::int32_t v) { return v >= INT16_MIN && v <= INT16_MAX; };
    const bool fits = local ? in16(p.match_score) && in16(p.mismatch_penalty) && in16(p.gap_open) &&
                                  b.top <= 65535
                            : differences_fit(p, INT16_MIN, INT16_MAX);
    if (fits) return ScoreKind::k16;
  }
  if (min_bits <= 32 && b.bound <= INT32_MAX) return ScoreKind::k32;
  return b.bound <= INT64_MAX ? ScoreKind::k64 : ScoreKind::k128;
}

// The row engine's score type: absolute scores of at least `min_bits`.
ScoreKind row_kind(const Bounds& b, int min_bits) {
  if (min_bits <= 32 && b.bound <= INT32_MAX) return ScoreKind::k32;
  if (min_bits <= 64 && b.bound <= INT64_MAX) return ScoreKind::k64;
  return ScoreKind::k128;
}

// Below this many rows or columns the anti-diagonals are too short for vectors to pay.
constexpr std::uint64_t kMinVectorSide = 16;

AlignmentResult align(std::string_view query, std::string_view target, const AlignmentParams& params,
                      const AlignmentConfig& config, bool local) {
  const std::uint64_t m = query.size(), n = target.size();
  if (local && (m == 0 || n == 0)) return AlignmentResult{};
  // The matrix must be addressable at all before anything is sized from it.
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(m + 1, n + 1, &cells)) throw std::bad_alloc();

  const AlignInput in{reinterpret_cast<const std::uint8_t*>(query.data()),
                      reinterpret_cast<const std::uint8_t*>(target.data()), m, n, params};
  const Bounds bounds = bounds_of(params, m, n, local);
  const ScoreKind kind = vector_kind(params, bounds, local, config.min_score_bits);
  const bool rows = config.fill == AlignmentFill::kRows ||
                    (config.fill == AlignmentFill::kAuto && std::min(m, n) < kMinVectorSide);
  const bool vector = !rows && m > 0 && n > 0 &&
                      (kind == ScoreKind::k8 || kind == ScoreKind::k16 || kind == ScoreKind::k32);

  if (vector) {
    const bool avx2 = config.isa == InstructionSet::kAvx2 &&
                      instruction_set_available(InstructionSet::kAvx2);
    const std::uint64_t lanes = avx2 ? avx2::lanes(kind) : sse2::lanes(kind);
    CodeBuffer codes(diagonal_code_bytes_total(m, n, lanes));
    const FillOutcome fill = avx2 ? avx2::fill(kind, local, in, codes.data())
                                  : sse2::fill(kind, local, in, codes.data());
    return trace_back(query, target, params, local, fill,
                      DiagonalCodes{codes.data(), m, n, lanes, fill.best_i + fill.best_j,
                                    fill.best_offset});
  }
  CodeBuffer codes(row_code_words(m, n) * 8);
  auto* words = reinterpret_cast<std::uint64_t*>(codes.data());
  const FillOutcome fill = fill_rows(row_kind(bounds, config.min_score_bits), local, in, words);
  return trace_back(query, target, params, local, fill, RowCodes{words, n});
}

}  // namespace

AlignmentResult align_local(std::string_view query, std::string_view target,
                            const AlignmentParams& params, const AlignmentConfig& config) {
  return align(query, target, params, config, true);
}

AlignmentResult align_global(std::string_view query, std::string_view target,
                             const AlignmentParams& params, const AlignmentConfig& config) {
  return align(query, target, params, config, false);
}

}  // namespace kavrine
