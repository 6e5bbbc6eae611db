// The collection loader on arbitrary bytes: it never reads outside the buffer (ASan watches), and
// whatever it accepts is internally consistent and encodes back to exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "collection_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A private copy of exactly `size` bytes, so that any read past the end is an ASan report.
  std::vector<unsigned char> copy(data, data + size);
  auto result = kavrine::check_collection(copy.data(), copy.size());
  if (!result.ok()) return 0;
  const kavrine::CollectionLayout& l = result.value();
  auto words = [&](std::uint64_t at, std::uint64_t n) {
    std::vector<std::uint64_t> out(n);
    if (n != 0) std::memcpy(out.data(), copy.data() + at, 8 * n);
    return out;
  };
  const auto lengths = words(l.lengths_at, l.count);
  const auto hash_offsets = words(l.hash_offsets_at, l.count + 1);
  const auto name_offsets = words(l.name_offsets_at, l.count + 1);
  const auto hashes = words(l.hashes_at, l.total_hashes);
  // Version 2 (min_counts_at != 0) holds one min_count per sketch; with no sketch, none.
  const auto min_counts = words(l.min_counts_at, l.min_counts_at != 0 ? l.count : 0);
  static const std::uint64_t kNoSketch = 1;
  const std::uint64_t* per_sketch = min_counts.empty() ? &kNoSketch : min_counts.data();
  const std::string names(reinterpret_cast<const char*>(copy.data() + l.names_at), l.names_bytes);
  const auto comment_offsets = l.has_comments ? words(l.comment_offsets_at, l.count + 1)
                                              : std::vector<std::uint64_t>();
  const std::string comments(reinterpret_cast<const char*>(copy.data() + l.comments_at),
                             l.comments_bytes);
  kavrine::CollectionArrays arrays{l.params,       l.count,
                                   lengths.data(), hash_offsets.data(),
                                   hashes.data(),  name_offsets.data(),
                                   names,          l.has_comments ? comment_offsets.data() : nullptr,
                                   comments,       l.min_counts_at != 0 ? per_sketch : nullptr};
  const std::string again = kavrine::encode_collection(arrays);
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
  return 0;
}
