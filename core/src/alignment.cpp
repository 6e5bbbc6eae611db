#include "alignment.hpp"

#include <emmintrin.h>
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "error.hpp"
#include "interrupt.hpp"

namespace kavrine {

namespace {

// Exact scores of any width: 32-bit parameters times lengths below 2^64 stay far inside 2^127.
__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UWide;

// 'A'..'Z' onto 'a'..'z' (the pair score's case folding); every other byte unchanged.
inline std::uint8_t fold_case(std::uint8_t b) {
  return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + 0x20) : b;
}

// 'a'..'z' onto 'A'..'Z' (the aligned sides); every other byte unchanged.
inline char upper_case(char c) {
  const auto b = static_cast<std::uint8_t>(c);
  return static_cast<char>((b >= 'a' && b <= 'z') ? b - 0x20 : b);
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
inline std::uint64_t diagonal_last_row(std::uint64_t d, std::uint64_t m) { return d - 1 < m ? d - 1 : m; }

// Code bytes of anti-diagonal d: one chunk of 2 * lanes bits per started vector of lanes.
inline std::uint64_t diagonal_code_bytes(std::uint64_t d, std::uint64_t m, std::uint64_t n,
                                         std::uint64_t lanes) {
  const std::uint64_t cells = diagonal_last_row(d, m) - diagonal_first_row(d, n) + 1;
  return (cells + lanes - 1) / lanes * (lanes / 4);
}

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

// The direction code buffer. Large buffers come straight from mmap with the huge-page hint: a
// fresh page's first write is the main cost of a large alignment, and huge pages make it far
// cheaper. A refused mapping is std::bad_alloc.
class CodeBuffer {
 public:
  explicit CodeBuffer(std::size_t bytes) : size_(bytes) {
    if (bytes >= kMapThreshold) {
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      madvise(p, bytes, MADV_HUGEPAGE);  // a hint; failure only costs speed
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

// ---------------------------------------------------------------------------------------------
// Scalar row engine: the recurrence row by row in score type S, with 2-bit codes in row-major
// order (cell (i, j) of the inner matrix at bit 2 * ((i-1) * n + (j-1))). Serves thin matrices,
// where anti-diagonals are too short for vectors, scores that need 64 or 128 bits, empty inputs
// of a global alignment, and callers that ask for it.

inline std::size_t row_code_words(std::uint64_t m, std::uint64_t n) {
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(m, n, &cells)) throw std::bad_alloc();
  const std::uint64_t words = cells / 32 + (cells % 32 != 0);
  if (words > PTRDIFF_MAX / 8) throw std::bad_alloc();
  return static_cast<std::size_t>(words);
}

template <class S, bool kLocal>
FillOutcome fill_rows(const AlignInput& in, std::uint64_t* words) {
  const std::uint64_t m = in.m, n = in.n;
  const S match = in.params.match_score, mismatch = in.params.mismatch_penalty,
          gap = in.params.gap_open;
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
  unsigned pending = 0;  // codes in acc
  InterruptionBatch interruption;  // counts cells; rows of a thin matrix hold only a few
  for (std::uint64_t i = 1; i <= m; ++i) {
    const std::uint8_t q = fold_case(in.query[i - 1]);
    S above_left = h[0];                                    // H(i-1, j-1)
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
      const std::uint64_t code = (1 + static_cast<std::uint64_t>(up_wins)) | (3 * static_cast<std::uint64_t>(left_wins));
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
FillOutcome fill_rows(const AlignInput& in, bool local, std::uint64_t* words) {
  return local ? fill_rows<S, true>(in, words) : fill_rows<S, false>(in, words);
}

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
      h -= fold_case(static_cast<std::uint8_t>(q)) == fold_case(static_cast<std::uint8_t>(t)) ? p.match_score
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

}  // namespace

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

// ---------------------------------------------------------------------------------------------
// Lane operations per instruction set. Each namespace defines Ops8, Ops16 and Ops32 (8-, 16- and
// 32-bit lanes) and then includes the anti-diagonal fill, compiled for that instruction set.
// K is the lane mask of comparisons; store_codes writes its first mask then its second,
// lane k at bit k, kLanes / 4 bytes in all.

namespace {
namespace sse2_engine {

// 8-bit lanes, used by the difference fill only. SSE2 has no signed 8-bit maximum: compare and
// select.
struct Ops8 {
  using T = std::int8_t;
  using V = __m128i;
  using K = __m128i;
  static constexpr std::uint64_t kLanes = 16;
  static V load(const T* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(T* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V set1(T x) { return _mm_set1_epi8(x); }
  static V add(V a, V b) { return _mm_add_epi8(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi8(a, b); }
  static K gt(V a, V b) { return _mm_cmpgt_epi8(a, b); }
  static K eq(V a, V b) { return _mm_cmpeq_epi8(a, b); }
  static V blend(K k, V a, V b) { return _mm_or_si128(_mm_and_si128(k, a), _mm_andnot_si128(k, b)); }
  static V max(V a, V b) { return blend(gt(a, b), a, b); }
  static K k_or(K a, K b) { return _mm_or_si128(a, b); }
  static K k_andnot(K a, K b) { return _mm_andnot_si128(a, b); }  // ~a & b
  static void store_codes(std::uint8_t* out, K low, K high) {
    const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(low)) |
                      static_cast<std::uint32_t>(_mm_movemask_epi8(high)) << 16;
    std::memcpy(out, &bits, sizeof bits);
  }
};

struct Ops16 {
  using T = std::int16_t;
  using V = __m128i;
  using K = __m128i;
  static constexpr std::uint64_t kLanes = 8;
  static V load(const T* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(T* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V set1(T x) { return _mm_set1_epi16(x); }
  static V add(V a, V b) { return _mm_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
  static V adds(V a, V b) { return _mm_adds_epi16(a, b); }
  static V max(V a, V b) { return _mm_max_epi16(a, b); }
  static K gt(V a, V b) { return _mm_cmpgt_epi16(a, b); }
  static K eq(V a, V b) { return _mm_cmpeq_epi16(a, b); }
  static V blend(K k, V a, V b) { return _mm_or_si128(_mm_and_si128(k, a), _mm_andnot_si128(k, b)); }
  static K k_or(K a, K b) { return _mm_or_si128(a, b); }
  static K k_andnot(K a, K b) { return _mm_andnot_si128(a, b); }  // ~a & b
  static bool any(K k) { return _mm_movemask_epi8(k) != 0; }
  static int first_lane(K k) {
    const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(k));
    return bits == 0 ? -1 : std::countr_zero(bits) / 2;
  }
  static K first_lanes(std::uint64_t count) {  // lanes 0..count-1 set, count < kLanes
    return _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<T>(count)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static T hmax(V v) {
    v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    v = _mm_max_epi16(v, _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<T>(_mm_cvtsi128_si32(v));
  }
  static void store_codes(std::uint8_t* out, K low, K high) {
    // Saturating packs keep 0 and -1; byte k of the packed vector is lane k of low (k < 8) or
    // lane k-8 of high, so the byte mask is low in bits 0..7 and high in bits 8..15.
    const auto bits = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
    std::memcpy(out, &bits, sizeof bits);
  }
};

// SSE2 has no 32-bit maximum: eight lanes as two vectors, maxima by compare and select.
struct Pair {
  __m128i a, b;
};

struct Ops32 {
  using T = std::int32_t;
  using V = Pair;
  using K = Pair;
  static constexpr std::uint64_t kLanes = 8;
  static V load(const T* p) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4))};
  }
  static void store(T* p, V v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v.a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4), v.b);
  }
  static V set1(T x) { return {_mm_set1_epi32(x), _mm_set1_epi32(x)}; }
  static V add(V x, V y) { return {_mm_add_epi32(x.a, y.a), _mm_add_epi32(x.b, y.b)}; }
  static K gt(V x, V y) { return {_mm_cmpgt_epi32(x.a, y.a), _mm_cmpgt_epi32(x.b, y.b)}; }
  static K eq(V x, V y) { return {_mm_cmpeq_epi32(x.a, y.a), _mm_cmpeq_epi32(x.b, y.b)}; }
  static __m128i select(__m128i k, __m128i x, __m128i y) {
    return _mm_or_si128(_mm_and_si128(k, x), _mm_andnot_si128(k, y));
  }
  static V blend(K k, V x, V y) { return {select(k.a, x.a, y.a), select(k.b, x.b, y.b)}; }
  static V max(V x, V y) { return blend(gt(x, y), x, y); }
  static K k_or(K x, K y) { return {_mm_or_si128(x.a, y.a), _mm_or_si128(x.b, y.b)}; }
  static K k_andnot(K x, K y) { return {_mm_andnot_si128(x.a, y.a), _mm_andnot_si128(x.b, y.b)}; }
  static unsigned bits(K k) {
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(k.a)) |
                                 _mm_movemask_ps(_mm_castsi128_ps(k.b)) << 4);
  }
  static bool any(K k) { return bits(k) != 0; }
  static int first_lane(K k) {
    const unsigned b = bits(k);
    return b == 0 ? -1 : std::countr_zero(b);
  }
  static K first_lanes(std::uint64_t count) {
    const __m128i c = _mm_set1_epi32(static_cast<T>(count));
    return {_mm_cmpgt_epi32(c, _mm_setr_epi32(0, 1, 2, 3)), _mm_cmpgt_epi32(c, _mm_setr_epi32(4, 5, 6, 7))};
  }
  static T hmax(V v) {
    alignas(16) T lanes[8];
    store(lanes, v);
    return *std::max_element(lanes, lanes + 8);
  }
  static void store_codes(std::uint8_t* out, K low, K high) {
    out[0] = static_cast<std::uint8_t>(bits(low));
    out[1] = static_cast<std::uint8_t>(bits(high));
  }
};

#include "alignment_kernel.inc"

}  // namespace sse2_engine
}  // namespace

// Everything up to the matching pop is compiled for AVX2 (clang spells the same request its own way).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace {
namespace avx2_engine {

// 8-bit lanes, used by the difference fill only.
struct Ops8 {
  using T = std::int8_t;
  using V = __m256i;
  using K = __m256i;
  static constexpr std::uint64_t kLanes = 32;
  static V load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(T* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V set1(T x) { return _mm256_set1_epi8(x); }
  static V add(V a, V b) { return _mm256_add_epi8(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi8(a, b); }
  static V max(V a, V b) { return _mm256_max_epi8(a, b); }
  static K gt(V a, V b) { return _mm256_cmpgt_epi8(a, b); }
  static K eq(V a, V b) { return _mm256_cmpeq_epi8(a, b); }
  static V blend(K k, V a, V b) { return _mm256_blendv_epi8(b, a, k); }
  static K k_or(K a, K b) { return _mm256_or_si256(a, b); }
  static K k_andnot(K a, K b) { return _mm256_andnot_si256(a, b); }  // ~a & b
  static void store_codes(std::uint8_t* out, K low, K high) {
    const auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(low));
    const auto high_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(high));
    std::memcpy(out, &low_bits, sizeof low_bits);
    std::memcpy(out + 4, &high_bits, sizeof high_bits);
  }
};

struct Ops16 {
  using T = std::int16_t;
  using V = __m256i;
  using K = __m256i;
  static constexpr std::uint64_t kLanes = 16;
  static V load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(T* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V set1(T x) { return _mm256_set1_epi16(x); }
  static V add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V adds(V a, V b) { return _mm256_adds_epi16(a, b); }
  static V max(V a, V b) { return _mm256_max_epi16(a, b); }
  static K gt(V a, V b) { return _mm256_cmpgt_epi16(a, b); }
  static K eq(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
  static V blend(K k, V a, V b) { return _mm256_blendv_epi8(b, a, k); }
  static K k_or(K a, K b) { return _mm256_or_si256(a, b); }
  static K k_andnot(K a, K b) { return _mm256_andnot_si256(a, b); }  // ~a & b
  static bool any(K k) { return !_mm256_testz_si256(k, k); }
  static int first_lane(K k) {
    const auto bits = static_cast<unsigned>(_mm256_movemask_epi8(k));
    return bits == 0 ? -1 : std::countr_zero(bits) / 2;
  }
  static K first_lanes(std::uint64_t count) {
    return _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<T>(count)),
                              _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  }
  static T hmax(V v) {
    __m128i x = _mm_max_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_max_epi16(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm_max_epi16(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
    x = _mm_max_epi16(x, _mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<T>(_mm_cvtsi128_si32(x));
  }
  static void store_codes(std::uint8_t* out, K low, K high) {
    // The pack works per 128-bit half: quadwords low[0..7], high[0..7], low[8..15], high[8..15];
    // reordering the quadwords to 0, 2, 1, 3 puts all low lanes first.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(low, high), _MM_SHUFFLE(3, 1, 2, 0));
    const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(packed));
    std::memcpy(out, &bits, sizeof bits);
  }
};

struct Ops32 {
  using T = std::int32_t;
  using V = __m256i;
  using K = __m256i;
  static constexpr std::uint64_t kLanes = 8;
  static V load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(T* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V set1(T x) { return _mm256_set1_epi32(x); }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V max(V a, V b) { return _mm256_max_epi32(a, b); }
  static K gt(V a, V b) { return _mm256_cmpgt_epi32(a, b); }
  static K eq(V a, V b) { return _mm256_cmpeq_epi32(a, b); }
  static V blend(K k, V a, V b) { return _mm256_blendv_epi8(b, a, k); }
  static K k_or(K a, K b) { return _mm256_or_si256(a, b); }
  static K k_andnot(K a, K b) { return _mm256_andnot_si256(a, b); }
  static unsigned bits(K k) { return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(k))); }
  static bool any(K k) { return !_mm256_testz_si256(k, k); }
  static int first_lane(K k) {
    const unsigned b = bits(k);
    return b == 0 ? -1 : std::countr_zero(b);
  }
  static K first_lanes(std::uint64_t count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<T>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static T hmax(V v) {
    __m128i x = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_max_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm_max_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(x);
  }
  static void store_codes(std::uint8_t* out, K low, K high) {
    out[0] = static_cast<std::uint8_t>(bits(low));
    out[1] = static_cast<std::uint8_t>(bits(high));
  }
};

#include "alignment_kernel.inc"

}  // namespace avx2_engine
}  // namespace
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// ---------------------------------------------------------------------------------------------

namespace {

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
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
  const auto magnitude = [](std::int32_t v) { return v < 0 ? -static_cast<Wide>(v) : static_cast<Wide>(v); };
  Bounds b;
  b.largest = std::max({magnitude(p.match_score), magnitude(p.mismatch_penalty), magnitude(p.gap_open)});
  const Wide length = static_cast<Wide>(m) + static_cast<Wide>(n);
  b.top = static_cast<Wide>(std::max({p.match_score, p.mismatch_penalty, 0})) * static_cast<Wide>(std::min(m, n)) +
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
    const bool fits = local ? in16(p.match_score) && in16(p.mismatch_penalty) && in16(p.gap_open) && b.top <= 65535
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
                      const AlignmentEngine& engine, bool local) {
  const std::uint64_t m = query.size(), n = target.size();
  if (local && (m == 0 || n == 0)) return AlignmentResult{};
  // The matrix must be addressable at all before anything is sized from it.
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(m + 1, n + 1, &cells)) throw std::bad_alloc();

  const AlignInput in{reinterpret_cast<const std::uint8_t*>(query.data()),
                     reinterpret_cast<const std::uint8_t*>(target.data()), m, n, params};
  const Bounds bounds = bounds_of(params, m, n, local);
  const ScoreKind kind = vector_kind(params, bounds, local, engine.min_score_bits);
  AlignmentIsa isa = engine.isa;
  if (isa == AlignmentIsa::kAuto) {
    isa = std::min(m, n) < kMinVectorSide ? AlignmentIsa::kScalar
          : cpu_has_avx2()                 ? AlignmentIsa::kAvx2
                                           : AlignmentIsa::kSse2;
  }
  if (isa == AlignmentIsa::kAvx2 && !cpu_has_avx2()) isa = AlignmentIsa::kSse2;
  const bool vector = isa != AlignmentIsa::kScalar && m > 0 && n > 0 &&
                      (kind == ScoreKind::k8 || kind == ScoreKind::k16 || kind == ScoreKind::k32);

  if (vector) {
    const bool avx2 = isa == AlignmentIsa::kAvx2;
    const std::uint64_t lanes = avx2 ? avx2_engine::lanes(kind) : sse2_engine::lanes(kind);
    CodeBuffer codes(diagonal_code_bytes_total(m, n, lanes));
    const FillOutcome fill = avx2 ? avx2_engine::fill(kind, local, in, codes.data())
                                  : sse2_engine::fill(kind, local, in, codes.data());
    return trace_back(query, target, params, local, fill,
                      DiagonalCodes{codes.data(), m, n, lanes, fill.best_i + fill.best_j, fill.best_offset});
  }
  CodeBuffer codes(row_code_words(m, n) * 8);
  auto* words = reinterpret_cast<std::uint64_t*>(codes.data());
  FillOutcome fill;
  switch (row_kind(bounds, engine.min_score_bits)) {
    case ScoreKind::k8:
    case ScoreKind::k16:
    case ScoreKind::k32:
      fill = fill_rows<std::int32_t>(in, local, words);
      break;
    case ScoreKind::k64:
      fill = fill_rows<std::int64_t>(in, local, words);
      break;
    case ScoreKind::k128:
      fill = fill_rows<Wide>(in, local, words);
      break;
  }
  return trace_back(query, target, params, local, fill, RowCodes{words, n});
}

}  // namespace

bool alignment_isa_available(AlignmentIsa isa) {
  return isa != AlignmentIsa::kAvx2 || cpu_has_avx2();
}

AlignmentResult align_local(std::string_view query, std::string_view target,
                            const AlignmentParams& params, const AlignmentEngine& engine) {
  return align(query, target, params, engine, true);
}

AlignmentResult align_global(std::string_view query, std::string_view target,
                             const AlignmentParams& params, const AlignmentEngine& engine) {
  return align(query, target, params, engine, false);
}

}  // namespace kavrine
