// The saved sketch collection: a versioned, little-endian, checksummed file whose arrays can be
// mapped into memory as they are. docs/collection-format.md gives the byte-level layout.
//
//   header (96 bytes), then five sections (six in version 2), each starting at a multiple of 8:
//   lengths[n] u64 | (version 2: min_counts[n] u64) | hash_offsets[n + 1] u64 |
//   name_offsets[n + 1] u64 | hashes[total] u64 | names (UTF-8, name_offsets[n] bytes,
//   zero-padded to a multiple of 8)
//   [comment_offsets[n + 1] u64 | comments (UTF-8, zero-padded)]  when the comments flag is set
//
// Version 1 holds one min_count for every sketch (in the header); version 2, written only for a
// collection whose sketches were made with different ones (reads beside genomes), one per sketch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace kavrine {

inline constexpr char kCollectionMagic[8] = {'K', 'A', 'V', 'R', 'S', 'K', 'C', 'H'};
inline constexpr std::uint32_t kCollectionVersion = 2;
inline constexpr std::size_t kCollectionHeaderSize = 96;

// What the header says about every sketch of the collection.
struct CollectionParams {
  std::uint32_t k = 21;
  std::uint32_t hash_kind = 0;  // HashKind: 0 kavrine (seeded), 1 murmur3
  std::uint64_t seed = 42;
  std::uint64_t num_hashes = 1024;
  std::uint64_t min_count = 1;  // 0: one per sketch (CollectionArrays::min_counts)
  bool canonical = true;        // k-mers and their reverse complements are one k-mer
  friend bool operator==(const CollectionParams&, const CollectionParams&) = default;
};

// Where each section of a checked collection lies in its buffer (byte offsets), and the counts.
struct CollectionLayout {
  CollectionParams params;
  std::uint64_t count = 0;         // sketches
  std::uint64_t total_hashes = 0;  // over all sketches
  std::uint64_t names_bytes = 0;
  std::uint64_t lengths_at = 0, hash_offsets_at = 0, name_offsets_at = 0, hashes_at = 0, names_at = 0;
  bool has_comments = false;  // then at least one comment is not empty
  std::uint64_t comment_offsets_at = 0, comments_at = 0, comments_bytes = 0;
  std::uint64_t min_counts_at = 0;  // version 2 only (0: none, params.min_count holds for all)
  std::uint64_t file_size = 0;
};

// XXH64 (Yann Collet's xxHash, 64-bit) of `size` bytes under `seed`. Pure; thread-safe.
std::uint64_t xxh64(const void* data, std::size_t size, std::uint64_t seed);

// XXH64 of a text given in pieces: equal to xxh64 of their concatenation.
class Xxh64 {
 public:
  explicit Xxh64(std::uint64_t seed);
  void update(const void* data, std::size_t size);
  std::uint64_t digest() const;

 private:
  std::uint64_t v_[4];
  std::uint64_t seed_;
  std::uint64_t total_ = 0;
  unsigned char buffer_[32];
  std::size_t buffered_ = 0;
};

struct CollectionArrays;

// Checks a whole collection held in `data` and returns where its sections are. Errors, each one
// message: "not a kavrine sketch collection", "written by a newer kavrine (format version N)",
// "truncated: ...", "corrupt: ..." (checksums, sizes, offsets, unsorted hashes, names or comments
// that are not UTF-8, a comments section of empty comments, and every rule of
// `check_collection_arrays`). Never reads outside [data, data + size).
// Thread-safe.
Result<CollectionLayout> check_collection(const unsigned char* data, std::size_t size);

// The largest sketch size a collection may declare.
inline constexpr std::uint64_t kMaxSketchSize = std::uint64_t{1} << 32;

// Checks the parameters (1 <= k <= 32, a known hash kind, a murmur3 seed below 2^32, 1 <=
// num_hashes <= 2^32, min_count >= 1, or 0 with min_counts each >= 1) and the sketches of a collection however it was made: the
// hash offsets start at 0, never decrease and end at `total_hashes`; each sketch holds at most
// num_hashes strictly ascending values. Returns the first rule broken, as one message without
// context ("k = 33", "the hashes of sketch 4 are not strictly ascending", ...); the comparisons rely
// on these rules to stay inside the arrays. Reads count + 1 offsets and total_hashes hashes only.
// Thread-safe.
std::optional<Error> check_collection_arrays(const CollectionArrays& arrays, std::uint64_t total_hashes);

// The arrays of a collection in memory. `hash_offsets` has count + 1 entries from 0 to the total
// number of hashes; `name_offsets` likewise over `names`, `comment_offsets` over `comments` (null
// when every comment is empty: the file then has no comments section; otherwise `comments` is not
// empty). Borrowed: they must outlive the call.
struct CollectionArrays {
  CollectionParams params;
  std::uint64_t count = 0;
  const std::uint64_t* lengths = nullptr;
  const std::uint64_t* hash_offsets = nullptr;
  const std::uint64_t* hashes = nullptr;
  const std::uint64_t* name_offsets = nullptr;
  std::string_view names;
  const std::uint64_t* comment_offsets = nullptr;
  std::string_view comments;
  // One min_count per sketch, with params.min_count 0 (version 2); nullptr: params.min_count for
  // every sketch (version 1).
  const std::uint64_t* min_counts = nullptr;
};

// Writes the collection's file bytes to `sink` in order (header first: the checksums are computed
// in a first pass over the arrays), in pieces of any size. The caller guarantees the arrays are
// consistent (check_collection accepts the result). Thread-safe; the sink may throw.
template <class Sink>
void write_collection(const CollectionArrays& arrays, Sink&& sink);

// The whole file in one string (small collections, pickling).
std::string encode_collection(const CollectionArrays& arrays);

// The 96 header bytes of `arrays` with both checksums.
std::string collection_header(const CollectionArrays& arrays);

template <class Sink>
void write_collection(const CollectionArrays& arrays, Sink&& sink) {
  const std::string header = collection_header(arrays);
  sink(header.data(), header.size());
  const std::uint64_t n = arrays.count;
  if (n != 0) sink(arrays.lengths, 8 * n);
  if (n != 0 && arrays.min_counts != nullptr) sink(arrays.min_counts, 8 * n);
  sink(arrays.hash_offsets, 8 * (n + 1));
  sink(arrays.name_offsets, 8 * (n + 1));
  const std::uint64_t total = arrays.hash_offsets[n];
  if (total != 0) sink(arrays.hashes, 8 * total);
  if (!arrays.names.empty()) sink(arrays.names.data(), arrays.names.size());
  static constexpr char kZeros[8] = {};
  if (arrays.names.size() % 8 != 0) sink(kZeros, 8 - arrays.names.size() % 8);
  if (arrays.comment_offsets != nullptr) {
    sink(arrays.comment_offsets, 8 * (n + 1));
    sink(arrays.comments.data(), arrays.comments.size());
    if (arrays.comments.size() % 8 != 0) sink(kZeros, 8 - arrays.comments.size() % 8);
  }
}

}  // namespace kavrine
