#include "sketch.hpp"

#include <immintrin.h>
#include <sys/random.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "bottom_k.hpp"
#include "error.hpp"
#include "interrupt.hpp"
#include "sequence_sketcher.hpp"

namespace kavrine {

constexpr std::uint64_t kKeepAll = ~std::uint64_t{0};  // keeps every hash; num_hashes + 1 wraps

MinHashSketcher::MinHashSketcher(std::uint64_t k, std::uint64_t num_hashes)
    : MinHashSketcher(k, num_hashes, std::nullopt) {}

MinHashSketcher::MinHashSketcher(std::uint64_t k, std::uint64_t num_hashes, HashKeys keys)
    : MinHashSketcher(k, num_hashes, std::optional<HashKeys>(keys)) {}

// The encoder checks k first; then num_hashes.
MinHashSketcher::MinHashSketcher(std::uint64_t k, std::uint64_t num_hashes, std::optional<HashKeys> keys)
    : encoder_(k), num_hashes_(num_hashes), fixed_keys_(keys) {
  if (num_hashes == 0) internal_failure("num_hashes must be > 0");
}

namespace {

// Reads `size` bytes from the operating system's random source.
void read_random(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = getrandom(bytes + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      internal_failure(std::string("cannot read the operating system random source: ") +
                       std::strerror(errno));
    }
    done += static_cast<std::size_t>(got);
  }
}

// Published once per process; never freed (it lives as long as the process).
std::atomic<const HashKeys*> g_process_keys{nullptr};

}  // namespace

const HashKeys& process_hash_keys() {
  if (const HashKeys* keys = g_process_keys.load(std::memory_order_acquire)) return *keys;
  auto drawn = std::make_unique<HashKeys>();
  std::uint64_t words[2];
  read_random(words, sizeof words);
  drawn->k0 = words[0];
  drawn->k1 = words[1];
  const HashKeys* expected = nullptr;
  if (g_process_keys.compare_exchange_strong(expected, drawn.get(), std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
    return *drawn.release();
  }
  return *expected;  // another thread published first; our draw is discarded
}

std::uint64_t kmer_hash(std::uint64_t code) { return kmer_hash(code, process_hash_keys()); }

namespace {

// The hash value under which about 2 x num_hashes of `windows` evenly spread values fall, or
// every value when that is most of them.
std::uint64_t initial_ceiling(std::uint64_t num_hashes, std::uint64_t windows) {
  if (num_hashes >= windows / 4) return kKeepAll;
  return (kKeepAll / windows) * (2 * num_hashes);  // < kKeepAll / 2: no overflow
}

// Codes hashed per filter call: 16 KiB, small enough to stay in L1 between the two loops.
constexpr std::size_t kCodeBlock = 2048;

std::size_t hash_and_filter_portable(const std::uint64_t* codes, std::size_t count, const HashKeys& keys,
                                     std::uint64_t cutoff, std::uint64_t* out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t h = kmer_hash(codes[i], keys);
    out[written] = h;
    written += h <= cutoff;
  }
  return written;
}

// x * c in every 64-bit lane (AVX2 multiplies 32-bit halves only): lo(x)lo(c) plus the two cross
// products shifted up by 32; hi(x)hi(c) falls beyond 64 bits.
__attribute__((target("avx2"), always_inline)) inline __m256i mul64(__m256i x, __m256i c_lo,
                                                                    __m256i c_hi) {
  const __m256i low = _mm256_mul_epu32(x, c_lo);
  // hi(x) into the low half by a dword swap (a shuffle: the shift units are the busier ones)
  const __m256i cross =
      _mm256_add_epi64(_mm256_mul_epu32(_mm256_shuffle_epi32(x, 0xb1), c_lo), _mm256_mul_epu32(x, c_hi));
  return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

__attribute__((target("avx2"), always_inline)) inline __m256i xorshift33(__m256i x) {
  return _mm256_xor_si256(x, _mm256_srli_epi64(x, 33));
}

// kmer_hash on four codes per step, the same steps lane by lane; lanes at or below the cutoff
// (an unsigned comparison, done signed on values with the top bit flipped) are written in order.
__attribute__((target("avx2"))) std::size_t hash_and_filter_avx2(const std::uint64_t* codes,
                                                                 std::size_t count, const HashKeys& keys,
                                                                 std::uint64_t cutoff,
                                                                 std::uint64_t* out) {
  auto lanes = [](std::uint64_t v) { return static_cast<long long>(v); };
  const __m256i k0 = _mm256_set1_epi64x(lanes(keys.k0));
  const __m256i k1 = _mm256_set1_epi64x(lanes(keys.k1));
  const __m256i c2_lo = _mm256_set1_epi64x(lanes(0xff51afd7ed558ccdULL & 0xffffffffULL));
  const __m256i c2_hi = _mm256_set1_epi64x(lanes(0xff51afd7ed558ccdULL >> 32));
  const __m256i c3_lo = _mm256_set1_epi64x(lanes(0xc4ceb9fe1a85ec53ULL & 0xffffffffULL));
  const __m256i c3_hi = _mm256_set1_epi64x(lanes(0xc4ceb9fe1a85ec53ULL >> 32));
  const __m256i sign = _mm256_set1_epi64x(lanes(1ULL << 63));
  const __m256i limit = _mm256_xor_si256(_mm256_set1_epi64x(lanes(cutoff)), sign);
  std::size_t written = 0;
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + i));
    x = _mm256_add_epi64(_mm256_xor_si256(x, k0), k1);
    x = mul64(xorshift33(x), c2_lo, c2_hi);
    x = xorshift33(mul64(xorshift33(x), c3_lo, c3_hi));
    // above[lane] is all ones where h > cutoff.
    const __m256i above = _mm256_cmpgt_epi64(_mm256_xor_si256(x, sign), limit);
    const int keep = ~_mm256_movemask_pd(_mm256_castsi256_pd(above)) & 0xf;
    if (keep != 0) {  // rare once the sketch is full
      alignas(32) std::uint64_t h[4];
      _mm256_store_si256(reinterpret_cast<__m256i*>(h), x);
      for (int lane = 0; lane < 4; ++lane) {
        out[written] = h[lane];
        written += (keep >> lane) & 1;
      }
    }
  }
  return written + hash_and_filter_portable(codes + i, count - i, keys, cutoff, out + written);
}

std::size_t roll_hash_filter_portable(const unsigned char* bases, std::size_t count, unsigned k,
                                      const HashKeys& keys, std::uint64_t cutoff, std::uint64_t* out) {
  if (count < k) return 0;
  const std::uint64_t mask = k == 32 ? kKeepAll : (std::uint64_t{1} << (2 * k)) - 1;
  const unsigned top = 2 * (k - 1);
  std::uint64_t f = 0, r = 0;
  for (std::size_t i = 0; i + 1 < k; ++i) {
    const std::uint64_t c = base_codes_of_letters(bases[i]);
    f = (f << 2) | c;
    r = (r >> 2) | ((3 - c) << top);
  }
  std::size_t written = 0;
  for (std::size_t i = k - 1; i < count; ++i) {
    const std::uint64_t c = base_codes_of_letters(bases[i]);
    f = (f << 2) | c;
    r = (r >> 2) | ((3 - c) << top);
    const std::uint64_t m = f & mask;
    const std::uint64_t h = kmer_hash(m < r ? m : r, keys);
    out[written] = h;
    written += h <= cutoff;
  }
  return written;
}

std::uint64_t load_word(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Below this many windows per lane the four lanes' priming (k - 1 bases each) is not worth it.
constexpr std::size_t kMinWindowsPerLane = 64;

// The state of four rolling lanes and the constants of their steps.
struct Avx2Roller {
  __m256i f, r;  // forward codes (unmasked: old bases shift out of the top), reverse codes
  __m256i mask, k0, k1, c2_lo, c2_hi, c3_lo, c3_hi, sign;
  __m256i limit, limit_top;  // cutoff and cutoff | (2^31 - 1), top bits flipped
  std::uint64_t* out;
  std::size_t written;

  // One step: every lane rolls in code `c` (0..3 in its lane) and writes its window's hash when
  // it is at or below the cutoff. kFull: k = 32, codes may use the top bit.
  // `complement_top` is 3 - c at bits 2(k - 1) and up.
  template <bool kFull>
  __attribute__((target("avx2"), always_inline)) inline void step(__m256i c, __m256i complement_top) {
    f = _mm256_or_si256(_mm256_slli_epi64(f, 2), c);
    r = _mm256_or_si256(_mm256_srli_epi64(r, 2), complement_top);
    // canonical = min(f & mask, r), unsigned: codes below 2^62 compare signed as they are,
    // 32-mers with the top bits flipped
    const __m256i m = _mm256_and_si256(f, mask);
    const __m256i r_smaller =
        kFull ? _mm256_cmpgt_epi64(_mm256_xor_si256(m, sign), _mm256_xor_si256(r, sign))
              : _mm256_cmpgt_epi64(m, r);
    __m256i x = _mm256_blendv_epi8(m, r, r_smaller);
    // kmer_hash: the keys, then the finaliser up to its last xor-shift
    x = _mm256_add_epi64(_mm256_xor_si256(x, k0), k1);
    x = mul64(xorshift33(x), c2_lo, c2_hi);
    x = mul64(xorshift33(x), c3_lo, c3_hi);
    // The last xor-shift (h = x ^ x >> 33) keeps the top 33 bits of x: h <= cutoff needs
    // x <= cutoff | (2^31 - 1). Lanes above that are done; the rest (rare once the sketch is
    // full) finish the hash and compare it exactly.
    const __m256i beyond = _mm256_cmpgt_epi64(_mm256_xor_si256(x, sign), limit_top);
    if (_mm256_movemask_pd(_mm256_castsi256_pd(beyond)) != 0xf) {
      x = xorshift33(x);
      const __m256i above = _mm256_cmpgt_epi64(_mm256_xor_si256(x, sign), limit);
      const int keep = ~_mm256_movemask_pd(_mm256_castsi256_pd(above)) & 0xf;
      alignas(32) std::uint64_t h[4];
      _mm256_store_si256(reinterpret_cast<__m256i*>(h), x);
      for (int lane = 0; lane < 4; ++lane) {
        out[written] = h[lane];
        written += (keep >> lane) & 1;
      }
    }
  }
};

using BytePicks = std::array<std::array<std::uint8_t, 32>, 8>;

// The steps of one word of eight base codes per lane (the first n of them).
template <bool kFull>
__attribute__((target("avx2"), always_inline)) inline void run_word(Avx2Roller& roller, __m256i q,
                                                                    std::size_t n, const BytePicks& pick,
                                                                    const BytePicks& pick_top,
                                                                    __m128i top_bits) {
  // complemented codes moved up by top % 8 bits (a code stays inside its byte)
  const __m256i q_top = _mm256_sll_epi64(
      _mm256_xor_si256(q, _mm256_set1_epi64x(static_cast<long long>(0x0303030303030303ULL))), top_bits);
  for (std::size_t s = 0; s < n; ++s) {
    const __m256i at = _mm256_load_si256(reinterpret_cast<const __m256i*>(pick[s].data()));
    const __m256i at_top = _mm256_load_si256(reinterpret_cast<const __m256i*>(pick_top[s].data()));
    roller.template step<kFull>(_mm256_shuffle_epi8(q, at), _mm256_shuffle_epi8(q_top, at_top));
  }
}

// The steps of the four lanes over their windows, after priming. The roller is taken and given
// back by value, so that its vectors stay in registers while values are written out. Each word of
// eight base codes feeds eight steps; byte shuffles pick step s's code out of it, into the low
// byte (forward) and, complemented, to bits 2(k - 1) and up (reverse).
template <bool kFull>
__attribute__((target("avx2"))) Avx2Roller roll_lanes(Avx2Roller roller, const unsigned char* bases,
                                                      std::size_t per_lane, unsigned k) {
  auto lanes = [](std::uint64_t v) { return static_cast<long long>(v); };
  const unsigned top = 2 * (k - 1);
  const __m128i top_bits = _mm_cvtsi32_si128(static_cast<int>(top % 8));
  // pick[s]: byte s of each 64-bit lane to byte 0; pick_top[s]: to byte top / 8 (0x80: zero).
  alignas(32) BytePicks pick{}, pick_top{};
  for (unsigned s = 0; s < 8; ++s) {
    pick[s].fill(0x80);
    pick_top[s].fill(0x80);
    for (unsigned lane = 0; lane < 4; ++lane) {
      const unsigned in_half = (lane % 2) * 8;  // shuffles index within 128-bit halves
      pick[s][lane * 8] = static_cast<std::uint8_t>(in_half + s);
      pick_top[s][lane * 8 + top / 8] = static_cast<std::uint8_t>(in_half + s);
    }
  }
  // Lane j reads bases[j * per_lane + t] at step t, t = k - 1 .. per_lane + k - 2.
  const unsigned char* const p0 = bases;
  const unsigned char* const p1 = bases + per_lane;
  const unsigned char* const p2 = bases + 2 * per_lane;
  const unsigned char* const p3 = bases + 3 * per_lane;
  const std::size_t steps = per_lane + k - 1;
  std::size_t t = k - 1;
  // Full words of eight bases; lane 3 ends at the end of the text, so its last word may not be
  // read whole (the tail below copies it).
  for (; t + 8 <= steps; t += 8) {
    const __m256i q = _mm256_set_epi64x(lanes(base_codes_of_letters(load_word(p3 + t))),
                                        lanes(base_codes_of_letters(load_word(p2 + t))),
                                        lanes(base_codes_of_letters(load_word(p1 + t))),
                                        lanes(base_codes_of_letters(load_word(p0 + t))));
    run_word<kFull>(roller, q, 8, pick, pick_top, top_bits);
  }
  if (t < steps) {
    const std::size_t n = steps - t;
    std::uint64_t w[4] = {0, 0, 0, 0};
    std::memcpy(&w[0], p0 + t, n);
    std::memcpy(&w[1], p1 + t, n);
    std::memcpy(&w[2], p2 + t, n);
    std::memcpy(&w[3], p3 + t, n);
    run_word<kFull>(roller,
                    _mm256_set_epi64x(lanes(base_codes_of_letters(w[3])),
                                      lanes(base_codes_of_letters(w[2])),
                                      lanes(base_codes_of_letters(w[1])),
                                      lanes(base_codes_of_letters(w[0]))),
                    n, pick, pick_top, top_bits);
  }
  return roller;
}

// The portable engine's steps in four lanes: lane j rolls the windows [j * w, (j + 1) * w) of the
// text (w = windows / 4) after priming on the k - 1 bases before its first window; the remaining
// windows (fewer than four) go through the portable engine. Per step every lane takes the next
// base code out of a word of eight codes loaded eight bases at a time.
__attribute__((target("avx2"))) std::size_t roll_hash_filter_avx2(const unsigned char* bases,
                                                                  std::size_t count, unsigned k,
                                                                  const HashKeys& keys,
                                                                  std::uint64_t cutoff,
                                                                  std::uint64_t* out) {
  if (count < k) return 0;
  const std::size_t per_lane = (count - k + 1) / 4;
  if (per_lane < kMinWindowsPerLane) {
    return roll_hash_filter_portable(bases, count, k, keys, cutoff, out);
  }
  auto lanes = [](std::uint64_t v) { return static_cast<long long>(v); };
  const unsigned top = 2 * (k - 1);
  const __m256i mask = _mm256_set1_epi64x(lanes(k == 32 ? kKeepAll : (std::uint64_t{1} << (2 * k)) - 1));
  const __m256i k0 = _mm256_set1_epi64x(lanes(keys.k0));
  const __m256i k1 = _mm256_set1_epi64x(lanes(keys.k1));
  const __m256i c2_lo = _mm256_set1_epi64x(lanes(0xff51afd7ed558ccdULL & 0xffffffffULL));
  const __m256i c2_hi = _mm256_set1_epi64x(lanes(0xff51afd7ed558ccdULL >> 32));
  const __m256i c3_lo = _mm256_set1_epi64x(lanes(0xc4ceb9fe1a85ec53ULL & 0xffffffffULL));
  const __m256i c3_hi = _mm256_set1_epi64x(lanes(0xc4ceb9fe1a85ec53ULL >> 32));
  const __m256i sign = _mm256_set1_epi64x(lanes(1ULL << 63));
  const __m256i limit = _mm256_xor_si256(_mm256_set1_epi64x(lanes(cutoff)), sign);
  const __m256i limit_top = _mm256_xor_si256(_mm256_set1_epi64x(lanes(cutoff | 0x7fffffffULL)), sign);

  // Priming: the forward and reverse-complement codes of each lane's first k - 1 bases.
  alignas(32) std::uint64_t f0[4], r0[4];
  for (std::size_t j = 0; j < 4; ++j) {
    std::uint64_t f = 0, r = 0;
    for (std::size_t i = 0; i + 1 < k; ++i) {
      const std::uint64_t c = base_codes_of_letters(bases[j * per_lane + i]);
      f = (f << 2) | c;
      r = (r >> 2) | ((3 - c) << top);
    }
    f0[j] = f;
    r0[j] = r;
  }
  const __m256i f = _mm256_load_si256(reinterpret_cast<const __m256i*>(f0));
  const __m256i r = _mm256_load_si256(reinterpret_cast<const __m256i*>(r0));

  Avx2Roller roller{f, r, mask, k0, k1, c2_lo, c2_hi, c3_lo, c3_hi, sign, limit, limit_top, out, 0};
  if (k == 32) {
    roller = roll_lanes<true>(roller, bases, per_lane, k);
  } else {
    roller = roll_lanes<false>(roller, bases, per_lane, k);
  }
  // The last windows: those starting at 4 * per_lane and after.
  const std::size_t done = 4 * per_lane;
  return roller.written +
         roll_hash_filter_portable(bases + done, count - done, k, keys, cutoff, out + roller.written);
}

// A sequence held whole, read in pieces so that long ones reach an interruption point regularly.
struct WholeSequence {
  std::string_view seq;

  template <class F>
  void for_each_piece(F&& f) const {
    for (std::size_t at = 0; at < seq.size(); at += StrictSequence::kPiece) {
      const std::string_view piece = seq.substr(at, StrictSequence::kPiece);
      interruption_point(static_cast<std::int64_t>(piece.size()));
      if (!f(piece)) return;
    }
  }
};

// The sequence held in the sequence lines of a FASTA record, cleaned piece by piece.
struct SequenceLines {
  std::string_view lines;
  std::string* buffer;

  template <class F>
  void for_each_piece(F&& f) const {
    StrictSequence pieces(lines, *buffer);
    for (std::string_view piece = pieces.next(); !piece.empty(); piece = pieces.next()) {
      if (!f(piece)) return;
    }
  }
};

}  // namespace

std::size_t hash_and_filter(InstructionSet isa, const std::uint64_t* codes, std::size_t count,
                            const HashKeys& keys, std::uint64_t cutoff, std::uint64_t* out) {
  if (isa == InstructionSet::kAvx2 && instruction_set_available(InstructionSet::kAvx2)) {
    return hash_and_filter_avx2(codes, count, keys, cutoff, out);
  }
  return hash_and_filter_portable(codes, count, keys, cutoff, out);
}

std::size_t roll_hash_filter(InstructionSet isa, const unsigned char* bases, std::size_t count,
                             unsigned k, const HashKeys& keys, std::uint64_t cutoff,
                             std::uint64_t* out) {
  if (isa == InstructionSet::kAvx2 && instruction_set_available(InstructionSet::kAvx2)) {
    return roll_hash_filter_avx2(bases, count, k, keys, cutoff, out);
  }
  return roll_hash_filter_portable(bases, count, k, keys, cutoff, out);
}

template <class Source>
MinHashSketch MinHashSketcher::sketch_source(const Source& source, std::size_t length,
                                             std::unique_ptr<SequenceSketcher>& sketcher) const {
  // Room for num_hashes + 1 values must fit the largest list; 2^64 - 1 (where num_hashes + 1
  // wraps to 0) keeps every distinct hash and reserves nothing in advance.
  if (num_hashes_ != kKeepAll) checked_bytes(num_hashes_ + 1, sizeof(std::uint64_t));
  const HashKeys keys = fixed_keys_ ? *fixed_keys_ : process_hash_keys();

  const std::uint64_t k = encoder_.k();
  const std::size_t windows = length >= k ? length - static_cast<std::size_t>(k) + 1 : 0;
  MinHashSketch result;
  if (windows == 0) return result;
  if (sketcher == nullptr) {
    StreamOptions options;
    options.k = k;
    options.num_hashes = num_hashes_;
    options.hashing.kind = HashKind::kKavrine;
    options.hashing.keys = keys;
    options.per_record = true;
    sketcher = std::make_unique<SequenceSketcher>(options);
  }
  // Whether a pass under a ceiling should stop: far fewer values came under it than the windows
  // hashed so far let expect (too few distinct k-mers to fill the sketch), so it would end short.
  // For diverse input the count is Poisson with mean `expected`: below an eighth of a mean of at
  // least 32 happens with odds under 1e-9.
  const auto should_give_up = [&] {
    const double expected = 2.0 * static_cast<double>(num_hashes_) *
                            static_cast<double>(sketcher->windows_hashed()) /
                            static_cast<double>(windows);
    return expected >= 32 && 8.0 * static_cast<double>(sketcher->values_held()) < expected;
  };
  const auto select = [&](std::uint64_t ceiling) {
    sketcher->limit_next_record(ceiling);
    sketcher->begin_record();
    bool gave_up = false;
    source.for_each_piece([&](std::string_view piece) {
      const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
      if (ceiling == kKeepAll) {
        sketcher->sequence(p, p + piece.size());
        return true;
      }
      // Checked every few thousand bases, so that a pass bound to end short stops soon.
      constexpr std::size_t kCheck = 8192;
      for (std::size_t at = 0; at < piece.size() && !gave_up; at += kCheck) {
        sketcher->sequence(p + at, p + std::min(piece.size(), at + kCheck));
        gave_up = should_give_up();
      }
      return !gave_up;
    });
    sketcher->end_record(std::string());
    result.hashes = std::move(sketcher->take().front().hashes);
    if (gave_up) result.hashes.clear();
  };
  // A first pass keeps only values below a ceiling that about 2 x num_hashes of the windows'
  // values fall under, which spares most of the sorting. If fewer than num_hashes distinct values
  // were under it (repeated k-mers, or windows broken by other bytes), a pass without ceiling
  // follows; a full sketch is exact, because every value it lacks exceeds the ceiling.
  const std::uint64_t ceiling = initial_ceiling(num_hashes_, windows);
  select(ceiling);
  if (ceiling != kKeepAll && result.hashes.size() < num_hashes_) select(kKeepAll);
  if (num_hashes_ != kKeepAll) {
    const std::uint64_t room = std::min<std::uint64_t>(num_hashes_, windows) + 1;
    if (result.hashes.capacity() < room) result.hashes.reserve(static_cast<std::size_t>(room));
  }
  return result;
}

MinHashSketch MinHashSketcher::sketch(std::string_view seq) const {
  std::unique_ptr<SequenceSketcher> sketcher;
  return sketch_source(WholeSequence{seq}, seq.size(), sketcher);
}

std::vector<MinHashSketch> MinHashSketcher::sketch_records(
    const std::vector<FastaRecord>& records) const {
  std::vector<MinHashSketch> sketches;
  sketches.reserve(records.size());
  std::unique_ptr<SequenceSketcher> sketcher;  // one for every record
  for (const FastaRecord& record : records) {
    sketches.push_back(sketch_source(WholeSequence{record.seq}, record.seq.size(), sketcher));
  }
  return sketches;
}

std::vector<MinHashSketch> MinHashSketcher::sketch_record_texts(
    const std::vector<FastaRecordText>& records) const {
  std::vector<MinHashSketch> sketches;
  sketches.reserve(records.size());
  std::unique_ptr<SequenceSketcher> sketcher;  // one for every record
  std::string piece;                           // a cleaned piece of sequence lines
  for (const FastaRecordText& record : records) {
    sketches.push_back(
        sketch_source(SequenceLines{record.lines, &piece}, record.lines.size(), sketcher));
  }
  return sketches;
}

}  // namespace kavrine
