// Memory of the core's large working arrays: one place that knows about transparent huge pages.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "error.hpp"

namespace kavrine {

// Advises the whole 2 MiB pages inside [begin, begin + bytes) for transparent huge pages: the first
// writes to fresh small pages are slow on our machines. Only advice: without transparent huge pages
// (or for a range holding no whole huge page) nothing changes and the memory works with small pages.
// Thread-safe.
void advise_huge_pages(void* begin, std::size_t bytes) noexcept;

namespace detail {

// Memory for `bytes` bytes, not initialised. Large blocks are 2 MiB aligned and advised for
// transparent huge pages: first writes to fresh small pages are slow on our machines. Throws
// std::bad_alloc when the memory cannot be obtained. `release_raw` accepts what this returned
// (or nullptr).
void* allocate_raw(std::size_t bytes);
void release_raw(void* block) noexcept;

// An owned array of `size` trivially copyable values, left uninitialised on creation.
template <class T>
class RawArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  RawArray() = default;
  // Fails with "capacity overflow" when size * sizeof(T) exceeds the largest list.
  explicit RawArray(std::size_t size);
  RawArray(RawArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  RawArray& operator=(RawArray&& other) noexcept {
    if (this != &other) {
      release_raw(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  RawArray(const RawArray&) = delete;
  RawArray& operator=(const RawArray&) = delete;
  ~RawArray() { release_raw(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

template <class T>
RawArray<T>::RawArray(std::size_t size)
    : data_(static_cast<T*>(allocate_raw(checked_bytes(size, sizeof(T))))), size_(size) {}

// A block of raw memory that grows in place of being copied. Small blocks come from malloc; from
// kMapBytes on, the block is its own mapping, advised for transparent huge pages and grown with
// mremap, which moves pages instead of copying them: growing never holds two copies, and pages
// never written take no memory. Movable, not copyable; one owner.
class GrowableBlock {
 public:
  static constexpr std::size_t kMapBytes = std::size_t{1} << 20;

  GrowableBlock() = default;
  GrowableBlock(GrowableBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        mapped_(std::exchange(other.mapped_, false)) {}
  GrowableBlock& operator=(GrowableBlock&& other) noexcept;
  GrowableBlock(const GrowableBlock&) = delete;
  GrowableBlock& operator=(const GrowableBlock&) = delete;
  ~GrowableBlock() { release(); }

  void* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  // Room for at least `bytes` bytes, the first capacity() bytes kept. Throws std::bad_alloc when
  // the memory cannot be obtained (the block is then unchanged).
  void reserve(std::size_t bytes);
  void release() noexcept;

 private:
  // A fresh mapping of `bytes` (a multiple of 2 MiB) aligned to 2 MiB; std::bad_alloc on failure.
  static void* map_aligned(std::size_t bytes);

  void* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace detail

}  // namespace kavrine
