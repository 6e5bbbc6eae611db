#include "compare_index.hpp"

#include "compare_ranges.hpp"
#include "interrupt.hpp"
#include "pool.hpp"

namespace kavrine {

// Two passes of a radix sort: the entries scattered by their top bits into at most 256
// partitions (few enough output streams to stay in cache), then each partition counted and
// scattered into its buckets through a copy of it, the counts and the copy now in the
// second-level cache. The partitions are independent and share the pool. Entries within a
// bucket keep reference order.
void BlockIndex::build(const SketchSet& set, std::uint64_t begin, std::uint64_t end, WorkerPool& pool,
                       std::uint64_t max_workers) {
  first = begin;
  const std::uint64_t values = set.offsets[end] - set.offsets[begin];
  unsigned bits = 1;
  while (bits < 30 && (std::uint64_t{1} << bits) < values / 2) ++bits;
  shift = 32 - bits;
  const unsigned top_bits = std::min(bits, 8u);
  const unsigned top_shift = 32 - top_bits;
  const std::size_t parts = std::size_t{1} << top_bits;
  std::vector<std::uint64_t> part_start(parts + 1, 0);
  // Runs on the calling thread: an interruption point after each sketch.
  for (std::uint64_t j = begin; j < end; ++j) {
    for (std::uint64_t v = set.offsets[j]; v < set.offsets[j + 1]; ++v)
      ++part_start[(fingerprint(set.hashes[v]) >> top_shift) + 1];
    interruption_point(static_cast<std::int64_t>(4 * (set.offsets[j + 1] - set.offsets[j]) + 16));
  }
  for (std::size_t p = 1; p <= parts; ++p) part_start[p] += part_start[p - 1];
  entries.resize(static_cast<std::size_t>(values));
  std::vector<std::uint64_t> at(part_start.begin(), part_start.end() - 1);
  for (std::uint64_t j = begin; j < end; ++j) {
    for (std::uint64_t v = set.offsets[j]; v < set.offsets[j + 1]; ++v) {
      const std::uint32_t f = fingerprint(set.hashes[v]);
      entries[at[f >> top_shift]++] = {f, static_cast<std::uint32_t>(j - begin)};
    }
    interruption_point(static_cast<std::int64_t>(8 * (set.offsets[j + 1] - set.offsets[j]) + 16));
  }
  // Partition p holds the buckets [p << sub_bits, (p + 1) << sub_bits) and writes only their
  // starts; the end of the last bucket is the number of values.
  const unsigned sub_bits = bits - top_bits;
  const std::size_t sub_buckets = std::size_t{1} << sub_bits;
  dir.assign((std::size_t{1} << bits) + 1, 0);
  dir.back() = static_cast<std::uint32_t>(values);
  run_rows(pool, parts, (values >> top_bits) + 1, max_workers, [&](std::uint64_t p0, std::uint64_t p1) {
    InterruptionBatch batch;
    std::vector<std::uint32_t> next(sub_buckets);
    std::vector<Entry> part;
    for (std::uint64_t p = p0; p < p1; ++p) {
      const std::uint64_t s0 = part_start[p], s1 = part_start[p + 1];
      const std::uint64_t base = p << sub_bits;
      part.assign(entries.begin() + static_cast<std::ptrdiff_t>(s0),
                  entries.begin() + static_cast<std::ptrdiff_t>(s1));
      std::fill(next.begin(), next.end(), 0);
      for (const Entry& entry : part) ++next[(entry.key >> shift) - base];
      std::uint32_t start = static_cast<std::uint32_t>(s0);
      for (std::size_t x = 0; x < sub_buckets; ++x) {
        dir[base + x] = start;
        start += next[x];
        next[x] = dir[base + x];
      }
      for (const Entry& entry : part) entries[next[(entry.key >> shift) - base]++] = entry;
      batch.add(static_cast<std::int64_t>(8 * (s1 - s0) + sub_buckets));
    }
  });
}

std::vector<std::uint32_t>& BlockProbe::thread_counts() {
  thread_local std::vector<std::uint32_t> counts;
  return counts;
}

}  // namespace kavrine
