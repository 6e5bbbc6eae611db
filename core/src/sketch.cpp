#include "sketch.hpp"

#include <immintrin.h>
#include <sys/random.h>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "error.hpp"

namespace kavrine {

constexpr std::uint64_t kKeepAll = ~std::uint64_t{0};  // keeps every hash; num_hashes + 1 wraps

MinHashSketcher::MinHashSketcher(std::uint64_t k, std::uint64_t num_hashes)
    : MinHashSketcher(k, num_hashes, std::nullopt) {}

MinHashSketcher::MinHashSketcher(std::uint64_t k, std::uint64_t num_hashes, HashKeys keys)
    : MinHashSketcher(k, num_hashes, std::optional<HashKeys>(keys)) {}

// The encoder checks k first; then num_hashes.
MinHashSketcher::MinHashSketcher(std::uint64_t k, std::uint64_t num_hashes,
                                 std::optional<HashKeys> keys)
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

// Sorts a[0..n) ascending, using tmp[0..n). Made for hash values, which spread evenly over
// [0, max]: a counting pass into about one bucket per value by the leading bits, a scatter into
// `tmp`, then an insertion pass back into `a` that only moves values within their bucket, so the
// whole is about linear and nearly free of mispredicted branches. Crowded buckets (not expected of
// hash values) fall back to std::sort. The result is the same either way.
void sort_spread(std::uint64_t* a, std::size_t n, std::uint64_t* tmp,
                 std::vector<std::uint32_t>& counts) {
  constexpr std::uint32_t kCrowded = 32;
  if (n < 64) {
    std::sort(a, a + n);
    return;
  }
  std::uint64_t max = 0;
  for (std::size_t i = 0; i < n; ++i) max = std::max(max, a[i]);
  const unsigned bucket_bits = static_cast<unsigned>(std::bit_width(n));
  const unsigned width = static_cast<unsigned>(std::bit_width(max));
  const unsigned shift = width > bucket_bits ? width - bucket_bits : 0;
  const std::size_t buckets = static_cast<std::size_t>(max >> shift) + 1;  // < 2^bucket_bits
  counts.assign(buckets + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++counts[(a[i] >> shift) + 1];
  std::uint32_t largest = 0;
  for (std::size_t b = 1; b <= buckets; ++b) {
    largest = std::max(largest, counts[b]);
    counts[b] += counts[b - 1];
  }
  if (largest > kCrowded) {
    std::sort(a, a + n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) tmp[counts[a[i] >> shift]++] = a[i];
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = tmp[i];
    std::size_t j = i;
    while (j > 0 && a[j - 1] > v) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = v;
  }
}

// The bottom-`limit` selection of one sequence. Hashes pass a cheap filter (`cutoff`) in the k-mer
// loop and are buffered; each flush sorts the buffer, drops repeats and merges it into `kept`, the
// ascending distinct smallest values so far, truncated to `limit` values. Because the hash is
// injective for fixed keys, equal hash values come from the same k-mer: dropping repeated values
// is exactly dropping repeated k-mers, and `kept` ends as the bottom `limit` values over the
// distinct codes.
class BottomSelector {
 public:
  // What the k-mer loop needs after each flush: where to buffer, how much, and the filter.
  struct Window {
    std::uint64_t* buffer;
    std::size_t capacity;
    std::uint64_t cutoff;  // hashes above this cannot enter `kept`
  };

  // Values above `ceiling` are never taken.
  BottomSelector(std::uint64_t limit, std::size_t windows, std::uint64_t ceiling,
                 std::vector<std::uint64_t>& kept, std::vector<std::uint64_t>& scratch)
      : limit_(limit), ceiling_(ceiling), kept_(kept), scratch_(scratch) {
    // A first batch big enough that short sequences flush once, small enough to stay in cache.
    base_capacity_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 256, 1 << 16));
    base_capacity_ = std::max<std::size_t>(1, std::min(base_capacity_, windows));
  }

  Window start() { return window(base_capacity_); }

  // Merges the `count` buffered hashes into `kept`; returns the next window.
  Window flush(std::size_t count) {
    finish(count);
    // Grow the batch with the kept set when it is unbounded, so that sorting stays n log n.
    return window(std::max(base_capacity_, kept_.size()));
  }

  // Merges the last `count` buffered hashes into `kept`.
  void finish(std::size_t count) {
    std::uint64_t* buf = scratch_.data();
    sort_spread(buf, count, buf + count, counts_);
    const std::size_t unique = static_cast<std::size_t>(std::unique(buf, buf + count) - buf);
    merge(buf, unique);
  }

 private:
  Window window(std::size_t capacity) {
    const std::size_t merged_room = kept_.size() + capacity;
    if (scratch_.size() < capacity + merged_room) scratch_.resize(capacity + merged_room);
    std::uint64_t cutoff = ceiling_;
    if (kept_.size() == limit_) {
      // Full: only values strictly below the largest kept one can enter. A largest value of 0
      // lets 0 through, which the next flush drops as a repeat.
      cutoff = std::min(cutoff, kept_.back() == 0 ? 0 : kept_.back() - 1);
    }
    return {scratch_.data(), capacity, cutoff};
  }

  // kept := the smallest `limit_` values of kept ∪ sorted[0..count), without repeats.
  void merge(const std::uint64_t* sorted, std::size_t count) {
    std::uint64_t* out = scratch_.data() + count;  // behind the sorted batch, room reserved
    const std::uint64_t* a = kept_.data();
    const std::uint64_t* a_end = a + kept_.size();
    const std::uint64_t* b = sorted;
    const std::uint64_t* b_end = b + count;
    std::uint64_t produced = 0;
    while (produced < limit_ && (a != a_end || b != b_end)) {
      std::uint64_t v;
      if (b == b_end || (a != a_end && *a < *b)) {
        v = *a++;
      } else if (a == a_end || *b < *a) {
        v = *b++;
      } else {
        v = *a++;
        ++b;
      }
      out[produced++] = v;
    }
    kept_.assign(out, out + produced);
  }

  std::uint64_t limit_;
  std::uint64_t ceiling_;
  std::vector<std::uint64_t>& kept_;
  std::vector<std::uint64_t>& scratch_;
  std::vector<std::uint32_t> counts_;
  std::size_t base_capacity_;
};

// The hash value under which about 2 x num_hashes of `windows` evenly spread values fall, or
// every value when that is most of them.
std::uint64_t initial_ceiling(std::uint64_t num_hashes, std::uint64_t windows) {
  if (num_hashes >= windows / 4) return kKeepAll;
  return (kKeepAll / windows) * (2 * num_hashes);  // < kKeepAll / 2: no overflow
}

// Codes hashed per filter call: 16 KiB, small enough to stay in L1 between the two loops.
constexpr std::size_t kCodeBlock = 2048;

std::size_t hash_and_filter_portable(const std::uint64_t* codes, std::size_t count,
                                     const HashKeys& keys, std::uint64_t cutoff,
                                     std::uint64_t* out) {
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
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), c_lo),
                                         _mm256_mul_epu32(x, c_hi));
  return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

__attribute__((target("avx2"), always_inline)) inline __m256i xorshift33(__m256i x) {
  return _mm256_xor_si256(x, _mm256_srli_epi64(x, 33));
}

// kmer_hash on four codes per step, the same steps lane by lane; lanes at or below the cutoff
// (an unsigned comparison, done signed on values with the top bit flipped) are written in order.
__attribute__((target("avx2"))) std::size_t hash_and_filter_avx2(const std::uint64_t* codes,
                                                                  std::size_t count,
                                                                  const HashKeys& keys,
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

// The filter of one sequence: hashes blocks of codes and buffers the survivors for the selector.
class HashFilter {
 public:
  HashFilter(BottomSelector& selector, const HashKeys& keys)
      : selector_(selector), keys_(keys), window_(selector.start()) {
    engine_ = hash_engine_available(HashEngine::kAvx2) ? HashEngine::kAvx2 : HashEngine::kPortable;
  }

  void feed(const std::uint64_t* codes, std::size_t count) {
    const std::size_t survivors =
        hash_and_filter(engine_, codes, count, keys_, window_.cutoff, survivors_);
    for (std::size_t i = 0; i < survivors; ++i) {
      // A flush below may lower the cutoff; a survivor above the new one is dropped by the next
      // merge anyway, so it is skipped here.
      if (survivors_[i] > window_.cutoff) continue;
      window_.buffer[fill_++] = survivors_[i];
      if (fill_ == window_.capacity) {
        window_ = selector_.flush(fill_);
        fill_ = 0;
      }
    }
  }

  void finish() {
    if (fill_ != 0) selector_.finish(fill_);
    fill_ = 0;
  }

 private:
  BottomSelector& selector_;
  const HashKeys keys_;
  BottomSelector::Window window_;
  HashEngine engine_;
  std::size_t fill_ = 0;
  std::uint64_t survivors_[kCodeBlock];
};

}  // namespace

bool hash_engine_available(HashEngine engine) {
  if (engine == HashEngine::kPortable) return true;
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

std::size_t hash_and_filter(HashEngine engine, const std::uint64_t* codes, std::size_t count,
                            const HashKeys& keys, std::uint64_t cutoff, std::uint64_t* out) {
  if (engine == HashEngine::kAvx2 && hash_engine_available(HashEngine::kAvx2)) {
    return hash_and_filter_avx2(codes, count, keys, cutoff, out);
  }
  return hash_and_filter_portable(codes, count, keys, cutoff, out);
}

MinHashSketch MinHashSketcher::sketch(std::string_view seq) const {
  std::vector<std::uint64_t> scratch;
  return sketch_with(seq, scratch);
}

std::vector<MinHashSketch> MinHashSketcher::sketch_records(
    const std::vector<FastaRecord>& records) const {
  std::vector<MinHashSketch> sketches;
  sketches.reserve(records.size());
  std::vector<std::uint64_t> scratch;  // reused from record to record
  for (const FastaRecord& record : records) sketches.push_back(sketch_with(record.seq, scratch));
  return sketches;
}

void MinHashSketcher::select_pass(std::string_view seq, const HashKeys& keys, std::uint64_t ceiling,
                                  std::vector<std::uint64_t>& kept,
                                  std::vector<std::uint64_t>& scratch) const {
  BottomSelector selector(num_hashes_, seq.size(), ceiling, kept, scratch);
  HashFilter filter(selector, keys);
  // Two short loops instead of one long one: the rolling loop only collects canonical codes into
  // a block that stays in L1, and the filter hashes a whole block at a time. Each loop then keeps
  // its state in registers. The encoder is copied to a local so that the block stores cannot alias
  // its fields.
  const KmerEncoder encoder = encoder_;
  std::uint64_t block[kCodeBlock];
  std::size_t in_block = 0;
  encoder.for_each_canonical(seq, [&](std::uint64_t code) {
    block[in_block++] = code;
    if (in_block == kCodeBlock) {
      filter.feed(block, in_block);
      in_block = 0;
    }
  });
  filter.feed(block, in_block);
  filter.finish();
}

MinHashSketch MinHashSketcher::sketch_with(std::string_view seq,
                                           std::vector<std::uint64_t>& scratch) const {
  // Room for num_hashes + 1 values must fit the largest list; 2^64 - 1 (where num_hashes + 1
  // wraps to 0) keeps every distinct hash and reserves nothing in advance.
  if (num_hashes_ != kKeepAll) checked_bytes(num_hashes_ + 1, sizeof(std::uint64_t));
  const HashKeys keys = fixed_keys_ ? *fixed_keys_ : process_hash_keys();

  const std::uint64_t k = encoder_.k();
  const std::size_t windows = seq.size() >= k ? seq.size() - static_cast<std::size_t>(k) + 1 : 0;
  MinHashSketch result;
  if (windows == 0) return result;
  if (num_hashes_ != kKeepAll) {
    const std::uint64_t room = std::min<std::uint64_t>(num_hashes_, windows) + 1;
    result.hashes.reserve(static_cast<std::size_t>(room));
  }

  // A first pass takes only hashes below a ceiling that about 2 x num_hashes of the windows' values
  // fall under, which spares most of the sorting. If fewer than num_hashes distinct values were
  // under it (repeated k-mers, or windows broken by other bytes), the pass is repeated with a
  // higher ceiling; a full sketch is exact, because every value it lacks exceeds the ceiling.
  std::uint64_t ceiling = initial_ceiling(num_hashes_, windows);
  for (;;) {
    result.hashes.clear();
    select_pass(seq, keys, ceiling, result.hashes, scratch);
    if (ceiling == kKeepAll || result.hashes.size() == num_hashes_) break;
    ceiling = ceiling > kKeepAll / 16 ? kKeepAll : ceiling * 16;
  }
  result.distinct_kmers = result.hashes.size();
  return result;
}

}  // namespace kavrine
