// The one bottom-k selector of the core: the smallest distinct values of a stream of hash values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kavrine {

// The bottom-`limit` selection of a stream of values. Values are buffered; each merge sorts the
// buffer (sort_u64), drops repeats and merges it into `kept`, the ascending distinct smallest
// values so far, truncated to `limit` values. Under a hash that is injective for fixed keys,
// equal values come from the same k-mer: dropping repeated values is exactly dropping repeated
// k-mers, and `kept` ends as the bottom `limit` values over the distinct k-mers.
//
// `kept` and `scratch` belong to the caller (so that a result keeps the room reserved for it and
// working memory is reused from one sequence to the next) and must outlive the selector; `kept`
// is only appended to by merges. One selector belongs to one thread.
class BottomK {
 public:
  static constexpr std::uint64_t kNoCeiling = std::numeric_limits<std::uint64_t>::max();

  // limit >= 1 (2^64 - 1 keeps every distinct value); values above `ceiling` are never kept;
  // `expected` bounds the number of values to come from above when known (it sizes the first
  // buffer, so short sequences merge once).
  BottomK(std::uint64_t limit, std::vector<std::uint64_t>& kept, std::vector<std::uint64_t>& scratch,
          std::uint64_t ceiling = kNoCeiling,
          std::size_t expected = std::numeric_limits<std::size_t>::max());

  // Values above this cannot enter `kept` any more: the ceiling, and once `kept` is full, below
  // its largest value. Callers filter on it before adding; it only falls, at merges.
  std::uint64_t cutoff() const { return cutoff_; }

  // Buffers `value` (a value above cutoff() is dropped by the next merge: callers filter first
  // only to spare the buffer). Returns true when the buffer filled and was merged: kept() and
  // cutoff() may have changed.
  bool add(std::uint64_t value) {
    buffer_[fill_++] = value;
    if (fill_ != capacity_) return false;
    merge_buffer();
    return true;
  }

  // Merges what is buffered; kept() is then the selection of every value added.
  void finish() {
    if (fill_ != 0) merge_buffer();
  }

  const std::vector<std::uint64_t>& kept() const { return kept_; }
  // Values kept and buffered: an upper bound of the distinct values added so far.
  std::size_t held() const { return kept_.size() + fill_; }

  // Starts a new selection after the caller emptied `kept` (taken it or cleared it), with values
  // above `ceiling` never kept.
  void restart(std::uint64_t ceiling = kNoCeiling);

 private:
  void merge_buffer();
  // Sizes the buffer for `capacity` values and the room of the next merge; sets the cutoff.
  void open_buffer(std::size_t capacity);

  std::uint64_t limit_;
  std::uint64_t ceiling_;
  std::vector<std::uint64_t>& kept_;
  std::vector<std::uint64_t>& scratch_;  // the buffer, the sort's scratch, then the merge's output
  std::vector<std::uint32_t> counts_;    // the sort's counters
  std::size_t base_capacity_;
  std::uint64_t* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t fill_ = 0;
  std::uint64_t cutoff_ = kNoCeiling;
};

}  // namespace kavrine
