// Ranges of rows on the worker pool for the comparison's drivers and the block index's build:
// small ranges (a range that has started is what Ctrl-C waits for), on at most a given number of
// workers.
#pragma once

#include <algorithm>
#include <cstdint>

#include "pool.hpp"

namespace kavrine {

// Pairs per range of rows at most: a range that has started is what Ctrl-C waits for. Pairs of
// related full sketches cost up to about 3 us each with their p-values (every pair of a collection
// of near-identical genomes), so a range lasts at most about 50 ms.
constexpr std::uint64_t kPairsPerRange = std::uint64_t{1} << 14;

// Runs body(row_begin, row_end) over [0, rows) on the pool in small ranges (at most about
// kPairsPerRange pairs of `columns` each), on at most `max_workers` of its workers.
template <class Body>
void run_rows(WorkerPool& pool, std::uint64_t rows, std::uint64_t columns, std::uint64_t max_workers,
              Body&& body) {
  const std::uint64_t workers =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(max_workers, pool.size()));
  const std::uint64_t cap =
      std::max<std::uint64_t>(1, kPairsPerRange / std::max<std::uint64_t>(1, columns));
  const std::uint64_t grain =
      std::clamp<std::uint64_t>(rows / (32 * workers), 1, std::min<std::uint64_t>(256, cap));
  pool.run(rows, grain, body, workers);
}

}  // namespace kavrine
