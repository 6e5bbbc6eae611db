// The anti-diagonal fill on AVX2 lanes. Only the functions of this file between the target push
// and pop are compiled for AVX2: the headers come first, so every inline function and template
// they define (the standard library's, fold_case, ...) keeps the baseline target, and no copy of
// them that the linker might pick for the whole library holds AVX2 instructions. The two entry
// points at the end are baseline functions too; they run only after the CPU said it has AVX2.
//
// The file defines Ops8, Ops16 and Ops32 (8-, 16- and 32-bit lanes) and then includes the fill.
// K is the lane mask of comparisons; store_codes writes its first mask then its second, lane k at
// bit k, kLanes / 4 bytes in all.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "alignment_internal.hpp"
#include "interrupt.hpp"

// Everything up to the matching pop is compiled for AVX2 (clang spells the same request its own way).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace kavrine::alignment_detail {

namespace {

// What every lane width shares: one 256-bit register of lanes of type Lane, masks in the same
// registers (all ones per selected lane).
template <class Lane>
struct Register {
  using T = Lane;
  using V = __m256i;
  using K = __m256i;
  static V load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(T* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V blend(K k, V a, V b) { return _mm256_blendv_epi8(b, a, k); }
  static K k_or(K a, K b) { return _mm256_or_si256(a, b); }
  static K k_andnot(K a, K b) { return _mm256_andnot_si256(a, b); }  // ~a & b
  static bool any(K k) { return !_mm256_testz_si256(k, k); }
};

// 8-bit lanes, used by the difference fill only.
struct Ops8 : Register<std::int8_t> {
  static constexpr std::uint64_t kLanes = 32;
  static V set1(T x) { return _mm256_set1_epi8(x); }
  static V add(V a, V b) { return _mm256_add_epi8(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi8(a, b); }
  static V max(V a, V b) { return _mm256_max_epi8(a, b); }
  static K gt(V a, V b) { return _mm256_cmpgt_epi8(a, b); }
  static K eq(V a, V b) { return _mm256_cmpeq_epi8(a, b); }
  static void store_codes(std::uint8_t* out, K low, K high) {
    const auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(low));
    const auto high_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(high));
    std::memcpy(out, &low_bits, sizeof low_bits);
    std::memcpy(out + 4, &high_bits, sizeof high_bits);
  }
};

struct Ops16 : Register<std::int16_t> {
  static constexpr std::uint64_t kLanes = 16;
  static V set1(T x) { return _mm256_set1_epi16(x); }
  static V add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V adds(V a, V b) { return _mm256_adds_epi16(a, b); }
  static V max(V a, V b) { return _mm256_max_epi16(a, b); }
  static K gt(V a, V b) { return _mm256_cmpgt_epi16(a, b); }
  static K eq(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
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
    const __m256i packed =
        _mm256_permute4x64_epi64(_mm256_packs_epi16(low, high), _MM_SHUFFLE(3, 1, 2, 0));
    const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(packed));
    std::memcpy(out, &bits, sizeof bits);
  }
};

struct Ops32 : Register<std::int32_t> {
  static constexpr std::uint64_t kLanes = 8;
  static V set1(T x) { return _mm256_set1_epi32(x); }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V max(V a, V b) { return _mm256_max_epi32(a, b); }
  static K gt(V a, V b) { return _mm256_cmpgt_epi32(a, b); }
  static K eq(V a, V b) { return _mm256_cmpeq_epi32(a, b); }
  static unsigned bits(K k) { return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(k))); }
  static int first_lane(K k) {
    const unsigned b = bits(k);
    return b == 0 ? -1 : std::countr_zero(b);
  }
  static K first_lanes(std::uint64_t count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<T>(count)),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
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

}  // namespace

}  // namespace kavrine::alignment_detail
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace kavrine::alignment_detail {

std::uint64_t avx2::lanes(ScoreKind kind) { return vector_lanes(kind); }

FillOutcome avx2::fill(ScoreKind kind, bool local, const AlignInput& in, std::uint8_t* codes) {
  return fill_matrix(kind, local, in, codes);
}

}  // namespace kavrine::alignment_detail
