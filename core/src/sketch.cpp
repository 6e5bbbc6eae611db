#include "sketch.hpp"

#include <sys/random.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "error.hpp"

namespace kavrine {

// num_hashes = 2^64 - 1 keeps every distinct hash: num_hashes + 1 wraps to 0.
constexpr std::uint64_t kKeepAll = std::numeric_limits<std::uint64_t>::max();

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

  BottomSelector(std::uint64_t limit, std::size_t windows, std::vector<std::uint64_t>& kept,
                 std::vector<std::uint64_t>& scratch)
      : limit_(limit), kept_(kept), scratch_(scratch) {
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
    std::sort(buf, buf + count);
    const std::size_t unique = static_cast<std::size_t>(std::unique(buf, buf + count) - buf);
    merge(buf, unique);
  }

 private:
  Window window(std::size_t capacity) {
    const std::size_t merged_room = kept_.size() + capacity;
    if (scratch_.size() < capacity + merged_room) scratch_.resize(capacity + merged_room);
    std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max();
    if (kept_.size() == limit_) {
      // Full: only values strictly below the largest kept one can enter. A largest value of 0
      // lets 0 through, which the next flush drops as a repeat.
      cutoff = kept_.back() == 0 ? 0 : kept_.back() - 1;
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
  std::vector<std::uint64_t>& kept_;
  std::vector<std::uint64_t>& scratch_;
  std::size_t base_capacity_;
};

// Codes hashed per filter call: 16 KiB, small enough to stay in L1 between the two loops.
constexpr std::size_t kCodeBlock = 2048;

// The hash-and-filter loop: one keyed hash and one comparison per code; the rare survivors are
// buffered for the selector.
class HashFilter {
 public:
  HashFilter(BottomSelector& selector, const HashKeys& keys) : selector_(selector), keys_(keys) {
    take(selector.start());
  }

  __attribute__((noinline)) void feed(const std::uint64_t* codes, std::size_t count) {
    const HashKeys keys = keys_;
    std::uint64_t* buffer = buffer_;
    std::size_t capacity = capacity_, fill = fill_;
    std::uint64_t cutoff = cutoff_;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t h = kmer_hash(codes[i], keys);
      if (h <= cutoff) {
        buffer[fill++] = h;
        if (fill == capacity) {
          take(selector_.flush(fill));
          buffer = buffer_;
          capacity = capacity_;
          cutoff = cutoff_;
          fill = 0;
        }
      }
    }
    fill_ = fill;
  }

  void finish() {
    if (fill_ != 0) selector_.finish(fill_);
    fill_ = 0;
  }

 private:
  void take(const BottomSelector::Window& w) {
    buffer_ = w.buffer;
    capacity_ = w.capacity;
    cutoff_ = w.cutoff;
    fill_ = 0;
  }

  BottomSelector& selector_;
  const HashKeys keys_;
  std::uint64_t* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::uint64_t cutoff_ = 0;
  std::size_t fill_ = 0;
};

}  // namespace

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
    result.hashes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(num_hashes_, windows)) + 1);
  }

  BottomSelector selector(num_hashes_, windows, result.hashes, scratch);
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

  result.distinct_kmers = result.hashes.size();
  return result;
}

}  // namespace kavrine
