#include "bottom_k.hpp"

#include <algorithm>

#include "sort.hpp"

namespace kavrine {

BottomK::BottomK(std::uint64_t limit, std::vector<std::uint64_t>& kept,
                 std::vector<std::uint64_t>& scratch, std::uint64_t ceiling, std::size_t expected)
    : limit_(limit), ceiling_(ceiling), kept_(kept), scratch_(scratch) {
  // A first batch big enough that short sequences merge once, small enough to stay in cache.
  base_capacity_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 256, 1 << 16));
  base_capacity_ = std::max<std::size_t>(1, std::min(base_capacity_, expected));
  open_buffer(base_capacity_);
}

void BottomK::restart(std::uint64_t ceiling) {
  ceiling_ = ceiling;
  fill_ = 0;
  open_buffer(base_capacity_);
}

void BottomK::open_buffer(std::size_t capacity) {
  // The buffer, then room for the sort's scratch and the merged output (kept + buffer).
  const std::size_t room = capacity + std::max(capacity, kept_.size() + capacity);
  if (scratch_.size() < room) scratch_.resize(room);
  buffer_ = scratch_.data();
  capacity_ = capacity;
  cutoff_ = ceiling_;
  if (kept_.size() == limit_) {
    // Full: only values strictly below the largest kept one can enter. A largest value of 0
    // lets 0 through, which the next merge drops as a repeat.
    cutoff_ = std::min(cutoff_, kept_.back() == 0 ? 0 : kept_.back() - 1);
  }
}

void BottomK::merge_buffer() {
  std::uint64_t* const sorted = buffer_;
  const std::size_t count = fill_;
  fill_ = 0;
  sort_u64(sorted, count, sorted + count, counts_);
  std::uint64_t* const unique_end = std::unique(sorted, sorted + count);
  // Values above the ceiling are not taken, even while the selection is not full.
  const auto unique = static_cast<std::size_t>(std::upper_bound(sorted, unique_end, ceiling_) - sorted);
  // kept := the smallest `limit_` values of kept ∪ sorted[0..unique), without repeats, built
  // behind the batch (room reserved by open_buffer).
  std::uint64_t* const out = sorted + count;
  const std::uint64_t* a = kept_.data();
  const std::uint64_t* const a_end = a + kept_.size();
  const std::uint64_t* b = sorted;
  const std::uint64_t* const b_end = b + unique;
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
  // Grow the batch with the kept set when it is unbounded, so that sorting stays n log n.
  open_buffer(std::max(base_capacity_, kept_.size()));
}

}  // namespace kavrine
