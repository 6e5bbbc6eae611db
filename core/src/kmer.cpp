#include "kmer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "interrupt.hpp"
#include "sort.hpp"

namespace kavrine {

KmerEncoder::KmerEncoder(std::uint64_t k) : k_(k), mask_(0) {
  if (k < 1 || k > 32) internal_failure("k must be in [1, 32], got " + std::to_string(k));
  mask_ = k == 32 ? ~std::uint64_t{0} : (std::uint64_t{1} << (2 * k)) - 1;
}

namespace {

using detail::RawArray;

// Every window of `seq`, in pieces, with an interruption point per piece.
template <class F>
void roll_in_pieces(const KmerEncoder& encoder, std::string_view seq, F&& f) {
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  KmerEncoder::Rolling rolling;
  for (std::size_t at = 0; at < seq.size(); at += kPiece) {
    const std::string_view piece = seq.substr(at, kPiece);
    encoder.roll(rolling, piece, f);
    interruption_point(static_cast<std::int64_t>(piece.size()));
  }
}

// Entries on their way to the sink, handed over a batch at a time.
class EntryBatch {
 public:
  explicit EntryBatch(KmerCountSink& sink) : sink_(sink) {}
  void add(std::uint64_t code, std::uint64_t count) {
    entries_[fill_++] = {code, count};
    if (fill_ == kSize) flush();
  }
  // add(codes[i], counts[i]) for i < n.
  void add(const std::uint64_t* codes, const std::uint64_t* counts, std::size_t n) {
    while (n != 0) {
      const std::size_t take = std::min(n, kSize - fill_);
      KmerEntry* const out = entries_.data() + fill_;
      for (std::size_t i = 0; i < take; ++i) out[i] = {codes[i], counts[i]};
      fill_ += take;
      codes += take;
      counts += take;
      n -= take;
      if (fill_ == kSize) flush();
    }
  }
  void add(const KmerEntry* entries, std::size_t n) {
    while (n != 0) {
      const std::size_t take = std::min(n, kSize - fill_);
      std::copy_n(entries, take, entries_.data() + fill_);
      fill_ += take;
      entries += take;
      n -= take;
      if (fill_ == kSize) flush();
    }
  }
  void flush() {
    if (fill_ == 0) return;
    sink_.take({entries_.data(), fill_});
    interruption_point(static_cast<std::int64_t>(fill_) * 16);
    fill_ = 0;
  }

 private:
  static constexpr std::size_t kSize = 1024;
  KmerCountSink& sink_;
  std::array<KmerEntry, kSize> entries_;
  std::size_t fill_ = 0;
};

// Small k against a long sequence: one counter per possible code, no sorting. The table is at
// most 4^kDirectMaxK cells (8 MiB) and never larger than the sequence.
constexpr std::uint64_t kDirectMaxK = 10;

void count_direct(const KmerEncoder& encoder, std::string_view seq, KmerCountSink& sink) {
  const std::size_t cells = std::size_t{1} << (2 * encoder.k());
  RawArray<std::uint64_t> table(cells);
  std::fill_n(table.data(), cells, std::uint64_t{0});
  roll_in_pieces(encoder, seq, [&](std::uint64_t code) { ++table[code]; });
  EntryBatch batch(sink);
  for (std::size_t code = 0; code < cells; ++code) {
    if (table[code] != 0) batch.add(code, table[code]);
  }
  batch.flush();
}

// Sorting the canonical codes, then counting runs of equal codes (count_kmers_into).
//
// Pass 1 over the sequence counts the windows per bucket (the top `bucket_bits` bits of the
// 2k-bit code); each later pass computes the codes again and scatters those of one group of
// buckets into their regions, the only passes that write main memory (computing the codes again
// is cheaper than storing them). Each bucket, about kBucketTarget codes, is then sorted in cache
// (sort_u64). The sizes were chosen by measurement: about 2^10 buckets per scatter.
constexpr std::size_t kBucketTarget = 8192;

// The number of top bits that split `n` windows of `bits`-bit codes into buckets of about
// `target`, at most `most`.
unsigned bucket_bits_for(std::size_t n, unsigned bits, unsigned most,
                         std::size_t target = kBucketTarget) {
  unsigned b = 0;
  while (b < most && b < bits && (n >> b) > target) ++b;
  return b;
}

// A rough count of the distinct codes of one bucket: a HyperLogLog of 16 four-bit registers in one
// word (standard error about a quarter). It only sizes regions, so errors cost time, never results.
class DistinctEstimate {
 public:
  // Only codes whose hash has kSampleBits low zero bits are looked at (the estimate is scaled up):
  // it matters only for buckets with thousands of distinct codes, where the sample is large.
  static constexpr unsigned kSampleBits = 3;

  static void add(std::uint64_t& word, std::uint64_t code) {
    std::uint64_t h = code * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    if ((h & ((1u << kSampleBits) - 1)) != 0) return;
    const unsigned shift = static_cast<unsigned>(h >> 60) * 4;  // the register
    const auto rank = static_cast<std::uint64_t>(std::min(15, std::countl_zero((h << 4) | 8) + 1));
    const std::uint64_t current = (word >> shift) & 15;
    word += (rank > current ? rank - current : 0) << shift;
  }

  static double value(std::uint64_t word) { return std::ldexp(sample_value(word), kSampleBits); }

 private:
  static double sample_value(std::uint64_t word) {
    double sum = 0;
    int zeros = 0;
    for (int r = 0; r < 16; ++r) {
      const auto m = static_cast<int>((word >> (4 * r)) & 15);
      sum += std::ldexp(1.0, -m);
      zeros += m == 0;
    }
    const double raw = 0.673 * 256.0 / sum;
    if (raw <= 40 && zeros > 0) return 16.0 * std::log(16.0 / zeros);
    return raw;
  }
};

// A bucket's running (code, count) table, ascending by code: where a region that filled up is
// folded. It grows to exactly the union on each fold, and merges from the back, in place.
class FoldTable {
 public:
  std::size_t size() const { return size_; }
  const KmerEntry* entries() const { return static_cast<const KmerEntry*>(block_.data()); }

  // table := table + the runs (codes[i], counts[i]) for i < n, ascending distinct codes.
  void merge(const std::uint64_t* codes, const std::uint64_t* counts, std::size_t n) {
    std::size_t union_size = size_ + n;
    {
      const KmerEntry* t = entries();
      std::size_t i = 0, j = 0;
      while (i < size_ && j < n) {
        if (t[i].code < codes[j]) {
          ++i;
        } else if (t[i].code > codes[j]) {
          ++j;
        } else {
          --union_size;
          ++i;
          ++j;
        }
      }
    }
    block_.reserve(union_size * sizeof(KmerEntry));
    KmerEntry* t = static_cast<KmerEntry*>(block_.data());
    // From the back: the write position never falls below the table's read position.
    std::size_t w = union_size, i = size_, j = n;
    while (j > 0) {
      if (i > 0 && t[i - 1].code > codes[j - 1]) {
        t[--w] = t[--i];
      } else if (i > 0 && t[i - 1].code == codes[j - 1]) {
        --i;
        --j;
        t[--w] = {codes[j], t[i].count + counts[j]};
      } else {
        --j;
        t[--w] = {codes[j], counts[j]};
      }
    }
    size_ = union_size;
  }

 private:
  detail::GrowableBlock block_;
  std::size_t size_ = 0;
};

// One call of count_kmers_into on the sorted path.
class SortedCount {
 public:
  SortedCount(const KmerEncoder& encoder, std::string_view seq, KmerCountSink& sink,
              const CountBudget& budget)
      : encoder_(encoder), seq_(seq), budget_(budget), batch_(sink) {
    bits_ = static_cast<unsigned>(2 * encoder.k());
    // At least one low bit stays (bucket_of); on this path the sequence is shorter than 4^k, so
    // the target never asks for all of them anyway.
    bucket_bits_ = bucket_bits_for(seq.size(), bits_ - 1, std::min(budget.max_bucket_bits, 30u),
                                   std::max<std::size_t>(budget.bucket_target, 1));
    low_bits_ = bits_ - bucket_bits_;
    buckets_ = std::size_t{1} << bucket_bits_;
  }

  void run() {
    plan();
    std::size_t distinct = 0;  // counted so far, in the buckets before `first`
    for (std::size_t first = 0; first < buckets_;) {
      // Each distinct k-mer counted earns room for three more codes.
      const std::size_t room = budget_.buffer_codes + 3 * distinct;
      std::size_t last = first, held = 0;
      while (last < buckets_ && (last == first || held + cap_[last] <= room)) held += cap_[last++];
      distinct += count_group(first, last, held);
      first = last;
    }
    batch_.flush();
  }

 private:
  // The bucket of a code is code >> low_bits_ (0 for all when there are no bucket bits), taken
  // as (code >> 1) >> (low_bits_ - 1) so that a 64-bit shift never occurs: low_bits_ >= 1 here.
  struct BucketOf {
    unsigned shift;
    std::size_t operator()(std::uint64_t code) const {
      return static_cast<std::size_t>((code >> 1) >> shift);
    }
  };
  BucketOf bucket_of() const { return {low_bits_ - 1}; }

  // Pass 1: windows and estimated distinct codes per bucket; then each bucket's region.
  void plan() {
    struct Tally {
      std::uint64_t windows = 0;
      std::uint64_t estimate = 0;
    };
    std::vector<Tally> tally(buckets_);
    Tally* const t = tally.data();
    const BucketOf bucket_of = this->bucket_of();
    // When every window fits the first pass's budget, regions need no estimate: each bucket's
    // region holds all its windows.
    const bool estimate = seq_.size() > budget_.buffer_codes;
    if (estimate) {
      roll_in_pieces(encoder_, seq_, [t, bucket_of](std::uint64_t code) {
        Tally& b = t[bucket_of(code)];
        ++b.windows;
        DistinctEstimate::add(b.estimate, code);
      });
    } else {
      roll_in_pieces(encoder_, seq_,
                     [t, bucket_of](std::uint64_t code) { ++t[bucket_of(code)].windows; });
    }
    cap_.assign(buckets_, 0);
    std::size_t largest = 0;
    for (std::size_t b = 0; b < buckets_; ++b) {
      if (tally[b].windows == 0) continue;
      // Room for three times the estimate: one fold then costs about what sorting the region
      // does, since the table it merges into is smaller than the region.
      std::uint64_t cap = std::min<std::uint64_t>(tally[b].windows, budget_.region_ceiling);
      if (estimate) {
        const double wanted = std::max<double>(static_cast<double>(budget_.region_floor),
                                               3.0 * DistinctEstimate::value(tally[b].estimate));
        if (wanted < static_cast<double>(cap)) cap = static_cast<std::uint64_t>(wanted);
      }
      cap_[b] = static_cast<std::size_t>(std::max<std::uint64_t>(cap, 1));
      largest = std::max(largest, cap_[b]);
    }
    scratch_ = RawArray<std::uint64_t>(largest);
  }

  // One pass for the buckets [first, last), whose regions hold `held` codes; returns the number
  // of distinct codes they hold.
  std::size_t count_group(std::size_t first, std::size_t last, std::size_t held) {
    const std::size_t width = last - first;
    if (buffer_.size() < held) {
      buffer_ = RawArray<std::uint64_t>();  // released before the larger one is taken
      buffer_ = RawArray<std::uint64_t>(held);
    }
    regions_.assign(width, Region{});
    std::uint64_t* at = buffer_.data();
    for (std::size_t i = 0; i < width; ++i) {
      regions_[i] = {at, at, at + cap_[first + i]};
      at += cap_[first + i];
    }
    tables_.clear();
    table_of_.assign(width, kNoTable);

    Region* const regions = regions_.data();
    const BucketOf bucket_of = this->bucket_of();
    roll_in_pieces(encoder_, seq_, [&](std::uint64_t code) {
      const std::size_t i = bucket_of(code) - first;  // wraps for buckets before the group
      if (i >= width) return;
      Region& r = regions[i];
      // Folded only when a code finds it full: a region sized to all its windows never is.
      if (r.next == r.end) fold(i);
      *r.next++ = code;
    });

    std::size_t distinct = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (table_of_[i] == kNoTable) {
        distinct += emit_runs(i);
      } else {
        if (regions_[i].next != regions_[i].begin) fold(i);
        const FoldTable& table = tables_[table_of_[i]];
        batch_.add(table.entries(), table.size());
        distinct += table.size();
        tables_[table_of_[i]] = FoldTable();
      }
    }
    return distinct;
  }

  // Sorts bucket `first + i`'s region in place and compacts its runs: the distinct codes to the
  // region's front, their counts to scratch_. Returns how many.
  std::size_t sort_and_count(std::size_t i) {
    std::uint64_t* const codes = regions_[i].begin;
    const auto n = static_cast<std::size_t>(regions_[i].next - codes);
    interruption_point(static_cast<std::int64_t>(n));
    // One code all over the region (a repeat that fills a bucket alone): nothing to sort.
    if (n != 0 && codes[n - 1] == codes[0] &&
        std::all_of(codes, codes + n, [c = codes[0]](std::uint64_t x) { return x == c; })) {
      scratch_[0] = n;
      return 1;
    }
    sort_u64(codes, n, scratch_.data(), counts_);
    std::size_t w = 0;
    for (std::size_t r = 0; r < n;) {
      const std::uint64_t code = codes[r];
      std::size_t e = r + 1;
      while (e < n && codes[e] == code) ++e;
      codes[w] = code;
      scratch_[w] = e - r;
      ++w;
      r = e;
    }
    return w;
  }

  std::size_t emit_runs(std::size_t i) {
    const std::size_t distinct = sort_and_count(i);
    const std::uint64_t* const codes = regions_[i].begin;
    batch_.add(codes, scratch_.data(), distinct);
    return distinct;
  }

  // The region of bucket `first + i` is full (or the pass is over): into the bucket's table.
  void fold(std::size_t i) {
    const std::size_t distinct = sort_and_count(i);
    if (table_of_[i] == kNoTable) {
      table_of_[i] = tables_.size();
      tables_.emplace_back();
    }
    tables_[table_of_[i]].merge(regions_[i].begin, scratch_.data(), distinct);
    regions_[i].next = regions_[i].begin;
  }

  // Where one bucket's codes go in the group's buffer: [begin, end), filled up to next.
  struct Region {
    std::uint64_t* begin;
    std::uint64_t* next;
    std::uint64_t* end;
  };

  static constexpr std::size_t kNoTable = ~std::size_t{0};

  const KmerEncoder& encoder_;
  std::string_view seq_;
  const CountBudget& budget_;
  EntryBatch batch_;
  unsigned bits_, bucket_bits_, low_bits_;
  std::size_t buckets_;
  std::vector<std::size_t> cap_;       // region size per bucket
  RawArray<std::uint64_t> scratch_;    // sort scratch, then run counts; the largest region
  std::vector<std::uint32_t> counts_;  // sort counters
  RawArray<std::uint64_t> buffer_;     // the group's regions
  std::vector<Region> regions_;        // per bucket of the group
  std::vector<std::size_t> table_of_;  // per bucket of the group: its fold table, or kNoTable
  std::vector<FoldTable> tables_;
};

// Collects the entries into the arrays of a KmerCounts.
class CountsCollector final : public KmerCountSink {
 public:
  void take(std::span<const KmerEntry> entries) override {
    if (parts_.size + entries.size() > parts_.codes.size()) grow(parts_.size + entries.size());
    for (const KmerEntry& e : entries) {
      parts_.codes[parts_.size] = e.code;
      parts_.counts[parts_.size] = e.count;
      ++parts_.size;
    }
  }
  KmerCounts::Parts done() { return std::move(parts_); }

 private:
  void grow(std::size_t needed) {
    const std::size_t size = std::max(needed, 2 * parts_.codes.size());
    RawArray<std::uint64_t> codes(size), counts(size);
    std::copy_n(parts_.codes.data(), parts_.size, codes.data());
    std::copy_n(parts_.counts.data(), parts_.size, counts.data());
    parts_.codes = std::move(codes);
    parts_.counts = std::move(counts);
  }

  KmerCounts::Parts parts_;
};

}  // namespace

void count_kmers_into(const KmerEncoder& encoder, std::string_view seq, KmerCountSink& sink,
                      const CountBudget& budget) {
  if (seq.size() < encoder.k()) return;
  if (encoder.k() <= kDirectMaxK && (std::uint64_t{1} << (2 * encoder.k())) <= seq.size()) {
    count_direct(encoder, seq, sink);
    return;
  }
  SortedCount(encoder, seq, sink, budget).run();
}

KmerCounts count_kmers(const KmerEncoder& encoder, std::string_view seq) {
  CountsCollector collector;
  count_kmers_into(encoder, seq, collector);
  return KmerCounts(collector.done());
}

}  // namespace kavrine
