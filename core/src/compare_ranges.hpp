// Ranges of rows on the worker pool for the comparison's drivers and the block index's build:
// small ranges (a range that has started is what Ctrl-C waits for), at most a given number
// running at once.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pool.hpp"

namespace kavrine {

// Pairs per range of rows at most: a range that has started is what Ctrl-C waits for. Pairs of
// related full sketches cost up to about 3 us each with their p-values (every pair of a collection
// of near-identical genomes), so a range lasts at most about 50 ms.
constexpr std::uint64_t kPairsPerRange = std::uint64_t{1} << 14;

// At most `count` holders at once: a counter under a mutex, with a condition variable. (The
// standard library's std::counting_semaphore of g++ 12 can miss a wake-up and leave a waiting
// worker asleep for ever, and the call with it; the comparison fuzzer hit it within minutes.)
class RangeSlots {
 public:
  explicit RangeSlots(std::uint64_t count) : free_(count) {}
  void acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t free_;
};

// Runs body(row_begin, row_end) over [0, rows) on the pool in small ranges (at most about
// kPairsPerRange pairs of `columns` each), with at most `max_workers` ranges running at once (a
// RangeSlots in front of each range).
template <class Body>
void run_rows(WorkerPool& pool, std::uint64_t rows, std::uint64_t columns, std::uint64_t max_workers,
              Body&& body) {
  const std::uint64_t workers = std::max<std::uint64_t>(1, std::min<std::uint64_t>(max_workers, pool.size()));
  const std::uint64_t cap = std::max<std::uint64_t>(1, kPairsPerRange / std::max<std::uint64_t>(1, columns));
  const std::uint64_t grain = std::clamp<std::uint64_t>(rows / (32 * workers), 1, std::min<std::uint64_t>(256, cap));
  if (workers >= pool.size()) {
    pool.run(rows, grain, body);
    return;
  }
  RangeSlots slots(workers);
  pool.run(rows, grain, [&](std::uint64_t begin, std::uint64_t end) {
    slots.acquire();
    struct Release {
      RangeSlots& s;
      ~Release() { s.release(); }
    } release{slots};
    body(begin, end);
  });
}

}  // namespace kavrine
