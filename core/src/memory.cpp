/*
 * Allocates the core's large working memory, advising every whole 2 MiB page inside a large block
 * for transparent huge pages. allocate_raw takes 2 MiB-aligned memory from aligned_alloc for
 * requests of 4 MiB or more and plain malloc below that; release_raw frees either kind. A
 * GrowableBlock grows with realloc while under kMapBytes; its first larger request moves the
 * contents into an aligned anonymous mapping, and later growth moves those pages with mremap. The
 * mapped_ flag records which kind of memory the block holds, so release() knows whether to munmap
 * or free it.
 */
#include "memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace kavrine {

void advise_huge_pages(void* begin, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  // Only whole huge pages are advised: the start rounds up and the end rounds down. For a start at
  // 1 MiB and 5 MiB of bytes, [2 MiB, 6 MiB) is advised.
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (start + bytes) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

namespace detail {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeThreshold = 2 * kHugePage;
}  // namespace

void* allocate_raw(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* block = nullptr;
  if (bytes >= kHugeThreshold) {
    // Rounding up cannot overflow: bytes is at most 2^63 - 8 (checked_bytes).
    const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    // aligned_alloc needs a size that is a multiple of the alignment, hence the rounding.
    block = std::aligned_alloc(kHugePage, rounded);
    if (block != nullptr) advise_huge_pages(block, rounded);
  } else {
    block = std::malloc(bytes);
  }
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release_raw(void* block) noexcept { std::free(block); }

GrowableBlock& GrowableBlock::operator=(GrowableBlock&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void GrowableBlock::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  if (bytes < kMapBytes) {
    void* grown = std::realloc(data_, bytes);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    capacity_ = bytes;
    return;
  }
  // This bound keeps the rounding here, and the extra huge page map_aligned adds, from
  // overflowing.
  if (bytes > (std::numeric_limits<std::size_t>::max() >> 2)) throw std::bad_alloc();
  const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  // A new range aligned to huge pages, so that whole huge pages back it and move with it.
  void* const grown = map_aligned(rounded);
  if (mapped_) {
    // The pages move to the new range (replacing its empty mapping); nothing is copied.
    if (mremap(data_, capacity_, rounded, MREMAP_MAYMOVE | MREMAP_FIXED, grown) == MAP_FAILED) {
      // mremap leaves the old mapping in place when it fails, so dropping the fresh range keeps
      // the block unchanged.
      munmap(grown, rounded);
      throw std::bad_alloc();
    }
  } else {
    if (capacity_ != 0) std::memcpy(grown, data_, capacity_);
    std::free(data_);
    mapped_ = true;
  }
  data_ = grown;
  capacity_ = rounded;
}

void* GrowableBlock::map_aligned(std::size_t bytes) {
  // One huge page of slack guarantees a 2 MiB-aligned start inside the mapping; the unused head
  // and tail are then unmapped.
  void* raw =
      mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + bytes;
  if (start + bytes + kHugePage > tail)
    munmap(reinterpret_cast<void*>(tail), start + bytes + kHugePage - tail);
  void* const block = reinterpret_cast<void*>(aligned);
  advise_huge_pages(block, bytes);
  return block;
}

void GrowableBlock::release() noexcept {
  if (mapped_) {
    munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

}  // namespace detail

}  // namespace kavrine
