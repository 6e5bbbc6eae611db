// The block index of the comparison's drivers: the 32-bit fingerprints of a block of reference
// sketches bucketed by their top bits, and a query's probe of it that counts, per reference, the
// fingerprints it shares with the query. A pair that shares a value shares its fingerprint, so the
// references a query shares nothing with are never touched.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "compare_estimator.hpp"

namespace kavrine {

class WorkerPool;

// 32 bits of a value: equal values give equal fingerprints (different ones rarely do).
inline std::uint32_t fingerprint(std::uint64_t v) { return static_cast<std::uint32_t>(v ^ (v >> 32)); }

// The fingerprints of a block of reference sketches grouped by their top bits: one probe reads
// the directory entry and a bucket of about two entries.
struct BlockIndex {
  std::uint64_t first = 0;  // the block's first reference
  struct Entry {
    std::uint32_t key;  // the fingerprint
    std::uint32_t ref;  // the reference holding it, relative to `first`
  };
  std::vector<std::uint32_t> dir;  // bucket b is entries [dir[b], dir[b + 1])
  std::vector<Entry> entries;
  unsigned shift = 32;

  // Indexes the references [begin, end) of `set` (end - begin <= kBlockSketches), replacing what
  // the index held. The partitions of the second pass run on `pool` (at most `max_workers` at
  // once); the calling thread is an interruption point after each sketch of the first.
  void build(const SketchSet& set, std::uint64_t begin, std::uint64_t end, WorkerPool& pool,
             std::uint64_t max_workers);
};

// References per block of the index at most (each query range keeps a 4-byte count per reference
// of the block).
constexpr std::uint64_t kBlockSketches = std::uint64_t{1} << 16;

// One query's lookups in a block index, with its scratch (one per worker range). Two passes, so
// that many lookups are in flight at once: the buckets' bounds of every value first (independent
// loads), then the buckets' entries.
struct BlockProbe {
  // The counts live in a buffer of the thread's, all zero between ranges: a range of a few rows
  // costs no allocation and no clearing of a count per reference of the block.
  explicit BlockProbe(std::uint64_t width) {
    std::vector<std::uint32_t>& counts = thread_counts();
    if (counts.size() < width) counts.resize(static_cast<std::size_t>(width), 0);
    count = counts.data();  // the thread's buffer is found once, not at every count
  }
  // Whatever ended the range, the counts it raised (all listed in `touched`) go back to zero.
  ~BlockProbe() {
    for (const std::uint32_t ref : touched) count[ref] = 0;
  }
  BlockProbe(const BlockProbe&) = delete;
  BlockProbe& operator=(const BlockProbe&) = delete;

  // The buckets of q's values; returns how many entries they hold (what counting will read).
  std::uint64_t locate(const BlockIndex& index, std::span<const std::uint64_t> q) {
    fps.resize(q.size());
    spans.resize(2 * q.size());
    std::uint64_t entries = 0;
    for (std::size_t x = 0; x < q.size(); ++x) {
      const std::uint32_t f = fingerprint(q[x]);
      const std::uint32_t bucket = f >> index.shift;
      fps[x] = f;
      spans[2 * x] = index.dir[bucket];
      spans[2 * x + 1] = index.dir[bucket + 1];
      entries += spans[2 * x + 1] - spans[2 * x];
    }
    return entries;
  }

  // Counts the located fingerprints per reference; `touched` lists the references counted.
  void count_matches(const BlockIndex& index) {
    for (std::size_t x = 0; x < fps.size(); ++x) {
      const std::uint32_t f = fps[x];
      for (std::uint32_t e = spans[2 * x], e1 = spans[2 * x + 1]; e < e1; ++e) {
        const BlockIndex::Entry entry = index.entries[e];
        if (entry.key != f) continue;
        if (count[entry.ref]++ == 0) touched.push_back(entry.ref);
      }
    }
  }

  // A touched reference's count, reset for the next query (the caller clears `touched`).
  std::uint32_t take(std::uint32_t ref) {
    const std::uint32_t c = count[ref];
    count[ref] = 0;
    return c;
  }

  std::vector<std::uint32_t> touched;

 private:
  // The calling thread's counts (a thread-local buffer of the core library).
  static std::vector<std::uint32_t>& thread_counts();
  std::uint32_t* count = nullptr;
  std::vector<std::uint32_t> fps, spans;
};

// The end of the block of references from `begin`: at most kBlockSketches sketches and
// `block_values` values (at least one sketch).
inline std::uint64_t block_end(const SketchSet& refs, std::uint64_t begin, std::uint64_t block_values) {
  std::uint64_t end = begin + 1;
  while (end < refs.count && end - begin < kBlockSketches &&
         refs.offsets[end + 1] - refs.offsets[begin] <= block_values) {
    ++end;
  }
  return end;
}

// Entries of the index a query may read per reference before comparing it with every reference of
// the block is cheaper than the lookups (a merge of full sketches costs about as much as reading
// a quarter of a sketch's values in index entries).
inline std::uint64_t lookup_budget(const CompareParams& params) {
  return std::max<std::uint64_t>(16, params.sketch_size / 4);
}

}  // namespace kavrine
