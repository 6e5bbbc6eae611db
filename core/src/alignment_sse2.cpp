// The anti-diagonal fill on SSE2 lanes, the x86-64 baseline: no target attribute needed, so this
// engine runs on every CPU the library runs on.
//
// The file defines Ops8, Ops16 and Ops32 (8-, 16- and 32-bit lanes) and then includes the fill.
// K is the lane mask of comparisons; store_codes writes its first mask then its second, lane k at
// bit k, kLanes / 4 bytes in all.
#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "alignment_internal.hpp"
#include "interrupt.hpp"

namespace kavrine::alignment_detail {

namespace {

// What the 8- and 16-bit lanes share: one 128-bit register of lanes of type Lane, masks in the same
// registers, selection by and / andnot (SSE2 has no blend).
template <class Lane>
struct Register {
  using T = Lane;
  using V = __m128i;
  using K = __m128i;
  static V load(const T* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(T* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V blend(K k, V a, V b) { return _mm_or_si128(_mm_and_si128(k, a), _mm_andnot_si128(k, b)); }
  static K k_or(K a, K b) { return _mm_or_si128(a, b); }
  static K k_andnot(K a, K b) { return _mm_andnot_si128(a, b); }  // ~a & b
};

// 8-bit lanes, used by the difference fill only. SSE2 has no signed 8-bit maximum: compare and
// select.
struct Ops8 : Register<std::int8_t> {
  static constexpr std::uint64_t kLanes = 16;
  static V set1(T x) { return _mm_set1_epi8(x); }
  static V add(V a, V b) { return _mm_add_epi8(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi8(a, b); }
  static K gt(V a, V b) { return _mm_cmpgt_epi8(a, b); }
  static K eq(V a, V b) { return _mm_cmpeq_epi8(a, b); }
  static V max(V a, V b) { return blend(gt(a, b), a, b); }
  static void store_codes(std::uint8_t* out, K low, K high) {
    const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(low)) |
                      static_cast<std::uint32_t>(_mm_movemask_epi8(high)) << 16;
    std::memcpy(out, &bits, sizeof bits);
  }
};

struct Ops16 : Register<std::int16_t> {
  static constexpr std::uint64_t kLanes = 8;
  static V set1(T x) { return _mm_set1_epi16(x); }
  static V add(V a, V b) { return _mm_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
  static V adds(V a, V b) { return _mm_adds_epi16(a, b); }
  static V max(V a, V b) { return _mm_max_epi16(a, b); }
  static K gt(V a, V b) { return _mm_cmpgt_epi16(a, b); }
  static K eq(V a, V b) { return _mm_cmpeq_epi16(a, b); }
  static bool any(K k) { return _mm_movemask_epi8(k) != 0; }
  static int first_lane(K k) {
    const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(k));
    return bits == 0 ? -1 : std::countr_zero(bits) / 2;
  }
  static K first_lanes(std::uint64_t count) {  // lanes 0..count-1 set, count < kLanes
    return _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<T>(count)),
                           _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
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
    return {_mm_cmpgt_epi32(c, _mm_setr_epi32(0, 1, 2, 3)),
            _mm_cmpgt_epi32(c, _mm_setr_epi32(4, 5, 6, 7))};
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

}  // namespace

std::uint64_t sse2::lanes(ScoreKind kind) { return vector_lanes(kind); }

FillOutcome sse2::fill(ScoreKind kind, bool local, const AlignInput& in, std::uint8_t* codes) {
  return fill_matrix(kind, local, in, codes);
}

}  // namespace kavrine::alignment_detail
