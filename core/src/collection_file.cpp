/*
 * Reads, checks and writes the binary layout of a sketch collection, with an XXH64 hash, one-shot
 * or streamed, guarding both the header and the body. check_collection works in a fixed order:
 * magic, version, header checksum, then section offsets derived from the header counts, an exact
 * file size, the body checksum, and last the content checks of check_collection_arrays and
 * check_texts. It returns a CollectionLayout of byte offsets, not pointers. collection_header
 * works the other way: it streams the body checksum over the sections in file order, fills the
 * header fields and computes the header checksum last, because that checksum covers the body one.
 * encode_collection gathers the pieces that write_collection emits into one string.
 */
#include "collection_file.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include "fastx_reader.hpp"

namespace kavrine {

namespace {

static_assert(std::endian::native == std::endian::little, "the file is little-endian and read in place");

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kP5 = 0x27D4EB2F165667C5ULL;

// Every call passes r between 1 and 63; r = 0 would shift by 64, which C++ leaves undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

std::uint64_t read64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint32_t read32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One lane step: mixes an 8-byte input word into an accumulator; it is also used with acc = 0 to
// premix a single word.
std::uint64_t round(std::uint64_t acc, std::uint64_t input) {
  acc += input * kP2;
  acc = rotl(acc, 31);
  return acc * kP1;
}

// Folds one of the four lane accumulators into the combined hash after the stripe loop.
std::uint64_t merge_round(std::uint64_t acc, std::uint64_t val) {
  acc ^= round(0, val);
  return acc * kP1 + kP4;
}

// Header fields, by byte offset.
constexpr std::size_t kVersionAt = 8, kHeaderSizeAt = 12, kKAt = 16, kHashKindAt = 20, kSeedAt = 24,
                      kNumHashesAt = 32, kMinCountAt = 40, kFlagsAt = 48, kCountAt = 56, kTotalAt = 64,
                      kNamesBytesAt = 72, kBodySumAt = 80, kHeaderSumAt = 88;
// Bit 0 of the flags word; any bit other than this one and kCommentsFlag makes check_collection
// reject the file.
constexpr std::uint64_t kCanonicalFlag = 1;
// The file ends with a comments section (comment offsets, then the comments, padded).
constexpr std::uint64_t kCommentsFlag = 2;

[[maybe_unused]] void put64(std::string& out, std::size_t at, std::uint64_t v) {
  std::memcpy(out.data() + at, &v, 8);
}
void put32(std::string& out, std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); }

// Rounds up to a multiple of 8, e.g. 13 becomes 16 and 16 stays 16; every text section is padded
// this way.
constexpr std::uint64_t pad8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

// The last step of XXH64: the remaining (< 32) bytes, then the avalanche.
std::uint64_t finish(std::uint64_t h, const unsigned char* p, std::size_t left) {
  const unsigned char* const end = p + left;
  // The tail is eaten in 8-byte, then at most one 4-byte, then single-byte steps: a 15-byte tail
  // takes one 8-byte step, no 4-byte step (7 bytes are left, so one fits) — correction: one 4-byte
  // step, then three single bytes.
  for (; p + 8 <= end; p += 8) h = rotl(h ^ round(0, read64(p)), 27) * kP1 + kP4;
  if (p + 4 <= end) {
    h = rotl(h ^ (std::uint64_t{read32(p)} * kP1), 23) * kP2 + kP3;
    p += 4;
  }
  for (; p < end; ++p) h = rotl(h ^ (std::uint64_t{*p} * kP5), 11) * kP1;
  // The avalanche: alternating xor-shifts and multiplies spread every input bit over the whole
  // result.
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

Error corrupt(const std::string& what) { return Error("corrupt: " + what); }

}  // namespace

std::uint64_t xxh64(const void* data, std::size_t size, std::uint64_t seed) {
  const auto* p = static_cast<const unsigned char*>(data);
  const unsigned char* const end = p + size;
  std::uint64_t h;
  // Inputs of 32 bytes or more go through four lanes of 8-byte words; shorter inputs start
  // straight from seed + kP5 and only take the tail steps.
  if (size >= 32) {
    std::uint64_t v1 = seed + kP1 + kP2, v2 = seed + kP2, v3 = seed, v4 = seed - kP1;
    const unsigned char* const limit = end - 32;
    do {
      v1 = round(v1, read64(p));
      v2 = round(v2, read64(p + 8));
      v3 = round(v3, read64(p + 16));
      v4 = round(v4, read64(p + 24));
      p += 32;
    } while (p <= limit);
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = merge_round(h, v1);
    h = merge_round(h, v2);
    h = merge_round(h, v3);
    h = merge_round(h, v4);
  } else {
    h = seed + kP5;
  }
  // The total length enters the hash before the tail, so inputs that differ only by trailing zeros
  // hash differently.
  return finish(h + static_cast<std::uint64_t>(size), p, static_cast<std::size_t>(end - p));
}

Xxh64::Xxh64(std::uint64_t seed) : seed_(seed) {
  v_[0] = seed + kP1 + kP2;
  v_[1] = seed + kP2;
  v_[2] = seed;
  v_[3] = seed - kP1;
}

void Xxh64::update(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  const unsigned char* const end = p + size;
  total_ += size;
  // Until 32 bytes are gathered nothing is mixed; the copy is skipped for size 0, so a null
  // pointer with size 0 is never passed to memcpy.
  if (buffered_ + size < 32) {
    if (size != 0) std::memcpy(buffer_ + buffered_, p, size);
    buffered_ += size;
    return;
  }
  // A partly filled stripe is completed from the new data first, so the lanes see the bytes in the
  // same 32-byte stripes as the one-shot xxh64 does.
  if (buffered_ != 0) {
    const std::size_t fill = 32 - buffered_;
    std::memcpy(buffer_ + buffered_, p, fill);
    p += fill;
    for (int i = 0; i < 4; ++i) v_[i] = round(v_[i], read64(buffer_ + 8 * i));
    buffered_ = 0;
  }
  for (; p + 32 <= end; p += 32) {
    for (int i = 0; i < 4; ++i) v_[i] = round(v_[i], read64(p + 8 * i));
  }
  // Whatever is left, always fewer than 32 bytes, waits in buffer_ for the next update or for
  // digest.
  buffered_ = static_cast<std::size_t>(end - p);
  if (buffered_ != 0) std::memcpy(buffer_, p, buffered_);
}

std::uint64_t Xxh64::digest() const {
  std::uint64_t h;
  // total_ >= 32 means at least one stripe went through the lanes, the same test xxh64 makes on
  // its size; so the digest equals xxh64 over all bytes passed so far with the same seed. digest
  // leaves the state unchanged, so updates may continue after it.
  if (total_ >= 32) {
    h = rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18);
    for (int i = 0; i < 4; ++i) h = merge_round(h, v_[i]);
  } else {
    h = seed_ + kP5;
  }
  return finish(h + total_, buffer_, buffered_);
}

namespace {

// Checks `count` texts (names or comments) whose count + 1 offsets lie at `offsets_at` and bytes at
// `texts_at`: offsets from 0, never decreasing, ending at `bytes`; each text UTF-8; the padding
// after them zero.
std::optional<Error> check_texts(const unsigned char* data, std::uint64_t offsets_at,
                                 std::uint64_t texts_at, std::uint64_t bytes, std::uint64_t count,
                                 const std::string& what) {
  // Checking the first offset (0) and the last (bytes) before monotonicity means every offset ends
  // up within 0..bytes, so each text read below stays inside its section.
  if (read64(data + offsets_at) != 0 || read64(data + offsets_at + 8 * count) != bytes) {
    return corrupt(what + " offsets out of order");
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    if (read64(data + offsets_at + 8 * (i + 1)) < read64(data + offsets_at + 8 * i)) {
      return corrupt(what + " offsets out of order");
    }
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t a = read64(data + offsets_at + 8 * i);
    const std::uint64_t b = read64(data + offsets_at + 8 * (i + 1));
    const std::string_view text(reinterpret_cast<const char*>(data + texts_at + a), b - a);
    if (utf8_valid_prefix(text) != text.size()) {
      return corrupt("the " + what + " of sketch " + std::to_string(i) + " is not UTF-8");
    }
  }
  // The padding runs to the next multiple of 8 of the section's end; for 13 text bytes that is 3
  // zero bytes.
  for (std::uint64_t at = texts_at + bytes; at < pad8(texts_at + bytes); ++at) {
    if (data[at] != 0) return corrupt("padding after the " + what + "s is not zero");
  }
  return std::nullopt;
}

}  // namespace

Result<CollectionLayout> check_collection(const unsigned char* data, std::size_t size) {
  if (size < 8 || std::memcmp(data, kCollectionMagic, 8) != 0) {
    return Error("not a kavrine sketch collection");
  }
  // The version field ends at byte 12, so a file of 8 to 11 bytes is reported as truncated before
  // it is read.
  if (size < kVersionAt + 4) return Error("truncated: the header is cut short");
  const std::uint32_t version = read32(data + kVersionAt);
  // The version is tested before the header checksum, so a file from a newer format whose header
  // differs gets the version message instead of a checksum error.
  if (version > kCollectionVersion) {
    return Error("written by a newer kavrine (format version " + std::to_string(version) +
                 "; this one reads version " + std::to_string(kCollectionVersion) + ")");
  }
  if (version == 0) return corrupt("format version 0");
  // Only version 2 stores one min_count per sketch; version 1 carries a single min_count in the
  // header.
  const bool per_sketch = version == 2;
  if (size < kCollectionHeaderSize) return Error("truncated: the header is cut short");
  // The header checksum covers bytes 0 to 87, including the stored body checksum.
  if (xxh64(data, kHeaderSumAt, 0) != read64(data + kHeaderSumAt)) {
    return corrupt("the header checksum does not match");
  }
  if (read32(data + kHeaderSizeAt) != kCollectionHeaderSize) return corrupt("unknown header size");

  CollectionLayout layout;
  CollectionParams& params = layout.params;
  params.k = read32(data + kKAt);
  params.hash_kind = read32(data + kHashKindAt);
  params.seed = read64(data + kSeedAt);
  params.num_hashes = read64(data + kNumHashesAt);
  params.min_count = read64(data + kMinCountAt);
  const std::uint64_t flags = read64(data + kFlagsAt);
  params.canonical = (flags & kCanonicalFlag) != 0;
  layout.has_comments = (flags & kCommentsFlag) != 0;
  layout.count = read64(data + kCountAt);
  layout.total_hashes = read64(data + kTotalAt);
  layout.names_bytes = read64(data + kNamesBytesAt);
  if ((flags & ~(kCanonicalFlag | kCommentsFlag)) != 0) return corrupt("unknown flags");

  // Every count is bounded by the file size before any product is formed, so nothing overflows.
  const std::uint64_t words = size / 8;
  if (layout.count > words || layout.total_hashes > words || layout.names_bytes > size) {
    return Error("truncated: the header promises more data than the file holds");
  }
  // The header min_count is 0 exactly when the per-sketch array is present; any other pairing is
  // corrupt.
  if (per_sketch != (params.min_count == 0)) {
    return corrupt(per_sketch ? "version 2 with one min_count in the header" : "min_count = 0");
  }
  layout.lengths_at = kCollectionHeaderSize;
  // 0 marks the per-sketch min_count array as absent; the sections are laid out as lengths, the
  // min_counts only for version 2, then count words each.
  layout.min_counts_at = per_sketch ? layout.lengths_at + 8 * layout.count : 0;
  layout.hash_offsets_at = layout.lengths_at + 8 * layout.count * (per_sketch ? 2 : 1);
  // The hash and name offset arrays hold count + 1 entries each, the last one being the section's
  // end.
  layout.name_offsets_at = layout.hash_offsets_at + 8 * (layout.count + 1);
  layout.hashes_at = layout.name_offsets_at + 8 * (layout.count + 1);
  layout.names_at = layout.hashes_at + 8 * layout.total_hashes;
  layout.file_size = layout.names_at + pad8(layout.names_bytes);
  if (layout.has_comments) {
    // The comments' size is the last comment offset, read once the offsets are known to be there.
    layout.comment_offsets_at = layout.file_size;
    layout.comments_at = layout.comment_offsets_at + 8 * (layout.count + 1);
    if (size < layout.comments_at) {
      return Error("truncated: " + std::to_string(layout.comments_at) + " bytes expected, " +
                   std::to_string(size) + " found");
    }
    // The last comment offset, entry count of the array, sits just before the comments and gives
    // their byte count.
    layout.comments_bytes = read64(data + layout.comments_at - 8);
    if (layout.comments_bytes > size) {
      return Error("truncated: the comment offsets promise more data than the file holds");
    }
    if (layout.comments_bytes == 0) return corrupt("a comments section without comments");
    layout.file_size = layout.comments_at + pad8(layout.comments_bytes);
  }
  if (size < layout.file_size) {
    return Error("truncated: " + std::to_string(layout.file_size) + " bytes expected, " +
                 std::to_string(size) + " found");
  }
  // The file must end exactly at the computed size: trailing bytes are reported as corrupt, not
  // ignored.
  if (size > layout.file_size) {
    return corrupt(std::to_string(size - layout.file_size) + " unexpected bytes after the end");
  }
  // The body checksum covers everything after the header, padding included.
  if (xxh64(data + kCollectionHeaderSize, size - kCollectionHeaderSize, 0) !=
      read64(data + kBodySumAt)) {
    return corrupt("the checksum does not match (the file was changed or damaged)");
  }

  // The arrays are read in place as u64 words: the file is little-endian and its sections start
  // at multiples of 8. A buffer that is not itself 8-byte aligned is checked through an aligned
  // copy.
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(std::uint64_t) != 0) {
    // The copy is 8-byte aligned, so the recursive call takes the in-place path below; the layout
    // it returns holds only offsets, so it stays valid for the caller's buffer once the copy is
    // freed.
    std::vector<std::uint64_t> aligned(size / 8);
    std::memcpy(aligned.data(), data, 8 * aligned.size());
    return check_collection(reinterpret_cast<const unsigned char*>(aligned.data()), size);
  }
  CollectionArrays arrays;
  arrays.params = params;
  arrays.count = layout.count;
  arrays.lengths = reinterpret_cast<const std::uint64_t*>(data + layout.lengths_at);
  if (per_sketch)
    arrays.min_counts = reinterpret_cast<const std::uint64_t*>(data + layout.min_counts_at);
  arrays.hash_offsets = reinterpret_cast<const std::uint64_t*>(data + layout.hash_offsets_at);
  arrays.hashes = reinterpret_cast<const std::uint64_t*>(data + layout.hashes_at);
  // Errors from the array checks are prefixed with "corrupt: " here, since inside a file they mean
  // damage.
  if (auto error = check_collection_arrays(arrays, layout.total_hashes)) {
    return corrupt(error->message());
  }

  if (auto error = check_texts(data, layout.name_offsets_at, layout.names_at, layout.names_bytes,
                               layout.count, "name")) {
    return *error;
  }
  if (layout.has_comments) {
    if (auto error = check_texts(data, layout.comment_offsets_at, layout.comments_at,
                                 layout.comments_bytes, layout.count, "comment")) {
      return *error;
    }
  }
  return layout;
}

std::optional<Error> check_collection_arrays(const CollectionArrays& arrays,
                                             std::uint64_t total_hashes) {
  const CollectionParams& params = arrays.params;
  // k must lie in 1..32.
  if (params.k < 1 || params.k > 32) return Error("k = " + std::to_string(params.k));
  if (params.hash_kind > 1) return Error("unknown hash kind " + std::to_string(params.hash_kind));
  // Mash's and sourmash's MurmurHash3 takes a 32-bit seed: a larger one names no sketch of theirs.
  if (params.hash_kind == 1 && params.seed >= (std::uint64_t{1} << 32)) {
    return Error("murmur3 seed " + std::to_string(params.seed) + " is not below 2^32");
  }
  if (params.num_hashes < 1 || params.num_hashes > kMaxSketchSize) {
    return Error("num_hashes = " + std::to_string(params.num_hashes) + " (must be 1 to 2^32)");
  }
  if (arrays.min_counts == nullptr && params.min_count < 1) return Error("min_count = 0");
  if (arrays.min_counts != nullptr) {
    if (params.min_count != 0) return Error("min_count given both for all sketches and for each");
    for (std::uint64_t i = 0; i < arrays.count; ++i) {
      if (arrays.min_counts[i] < 1) return Error("min_count = 0 for sketch " + std::to_string(i));
    }
  }

  // hash_offsets holds count + 1 entries; the loop checks each step against the sketch size, then
  // the last entry against the total.
  const std::uint64_t* offsets = arrays.hash_offsets;
  if (offsets[0] != 0) return Error("sketch offsets do not start at 0");
  for (std::uint64_t i = 0; i < arrays.count; ++i) {
    if (offsets[i + 1] < offsets[i]) {
      return Error("sketch offsets out of order at sketch " + std::to_string(i));
    }
    if (offsets[i + 1] - offsets[i] > params.num_hashes) {
      return Error("sketch offsets give sketch " + std::to_string(i) + " " +
                   std::to_string(offsets[i + 1] - offsets[i]) + " hashes, beyond the sketch size " +
                   std::to_string(params.num_hashes));
    }
  }
  if (offsets[arrays.count] != total_hashes) {
    return Error("sketch offsets end at " + std::to_string(offsets[arrays.count]) + ", not at the " +
                 std::to_string(total_hashes) + " hashes held");
  }
  // Non-decreasing offsets that end at the total keep every sketch inside the hash array.
  for (std::uint64_t i = 0; i < arrays.count; ++i) {
    const std::uint64_t* h = arrays.hashes;
    // Starting at offsets[i] + 1 compares each hash with its predecessor in the same sketch only:
    // sketches of 0 or 1 hashes pass, and hashes of different sketches are never compared.
    for (std::uint64_t j = offsets[i] + 1; j < offsets[i + 1]; ++j) {
      if (h[j - 1] >= h[j]) {
        return Error("the hashes of sketch " + std::to_string(i) + " are not strictly ascending");
      }
    }
  }
  return std::nullopt;
}

std::string collection_header(const CollectionArrays& arrays) {
  const std::uint64_t n = arrays.count;
  const std::uint64_t total = arrays.hash_offsets[n];
  // The body checksum, over the sections in file order.
  Xxh64 body(0);
  // Sections that are empty add no bytes, so their pointers are not handed to update.
  if (n != 0) body.update(arrays.lengths, 8 * n);
  if (n != 0 && arrays.min_counts != nullptr) body.update(arrays.min_counts, 8 * n);
  body.update(arrays.hash_offsets, 8 * (n + 1));
  body.update(arrays.name_offsets, 8 * (n + 1));
  if (total != 0) body.update(arrays.hashes, 8 * total);
  if (!arrays.names.empty()) body.update(arrays.names.data(), arrays.names.size());
  static constexpr char kZeros[8] = {};
  // Zero bytes are hashed for the padding the file carries after the names, the same padding
  // check_texts requires to be zero.
  if (arrays.names.size() % 8 != 0) body.update(kZeros, 8 - arrays.names.size() % 8);
  if (arrays.comment_offsets != nullptr) {
    body.update(arrays.comment_offsets, 8 * (n + 1));
    body.update(arrays.comments.data(), arrays.comments.size());
    if (arrays.comments.size() % 8 != 0) body.update(kZeros, 8 - arrays.comments.size() % 8);
  }

  const CollectionParams& params = arrays.params;
  std::string out(kCollectionHeaderSize, '\0');
  std::memcpy(out.data(), kCollectionMagic, 8);
  // The oldest version that holds the collection: readers of version 1 read every collection
  // whose sketches share one min_count.
  put32(out, kVersionAt, arrays.min_counts != nullptr ? 2 : 1);
  put32(out, kHeaderSizeAt, kCollectionHeaderSize);
  put32(out, kKAt, params.k);
  put32(out, kHashKindAt, params.hash_kind);
  put64(out, kSeedAt, params.seed);
  put64(out, kNumHashesAt, params.num_hashes);
  // A header min_count of 0 stands for per-sketch min_counts, the pairing check_collection
  // enforces.
  put64(out, kMinCountAt, arrays.min_counts != nullptr ? 0 : params.min_count);
  put64(out, kFlagsAt,
        (params.canonical ? kCanonicalFlag : 0) |
            (arrays.comment_offsets != nullptr ? kCommentsFlag : 0));
  put64(out, kCountAt, n);
  put64(out, kTotalAt, total);
  put64(out, kNamesBytesAt, arrays.names.size());
  put64(out, kBodySumAt, body.digest());
  // Written last: the header checksum covers the body checksum stored just before it.
  put64(out, kHeaderSumAt, xxh64(out.data(), kHeaderSumAt, 0));
  return out;
}

std::string encode_collection(const CollectionArrays& arrays) {
  std::string out;
  // write_collection emits the file piece by piece; this sink appends each piece, building the
  // whole file in memory.
  write_collection(arrays, [&](const void* data, std::size_t size) {
    out.append(static_cast<const char*>(data), size);
  });
  return out;
}

}  // namespace kavrine
