// Mash's sketch files (.msh): a Cap'n Proto message of Mash's MinHash struct (Mash's
// src/mash/capnp/MinHash.capnp), in the plain stream framing Mash writes (writeMessageToFd) and
// reads (FlatArrayMessageReader): a segment table, then the segments, no packing.
//
// The reader is a small Cap'n Proto reader for exactly the fields Mash reads: the parameters of the
// root struct and, per reference, its name, comment, length (length64, else length) and hashes
// (hashes64 for k > 16, hashes32 for k <= 16, as Mash chooses by k). It follows far pointers
// between segments and checks every pointer, list and text against the bounds of its segment; a
// traversal budget of the message's own size refuses pointers that share data to inflate what is
// read, so the result is never larger than a few times the file. The schema has a fixed depth, so
// nothing recurses.
//
// The writer writes one segment, objects in the order Mash's builder puts them (root, reference
// list, references, then each reference's name, comment and hashes, the empty locus list, the
// alphabet): a small collection's file is byte for byte the one `mash sketch` writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.hpp"

namespace kavrine {

// Whether Mash keeps 64-bit hashes for nucleotide k-mers of size k (4^k > 2^32), 32-bit otherwise.
constexpr bool msh_hashes_are_64bit(std::uint32_t k) { return k > 16; }

// The parameters of a Mash sketch file, as its root struct holds them.
struct MshParams {
  std::uint32_t k = 21;
  std::uint32_t sketch_size = 1000;  // minHashesPerWindow: the target sketch size
  std::uint32_t seed = 42;
  bool canonical = true;  // not `noncanonical`
  bool preserve_case = false;
  std::string alphabet = "ACGT";  // "ACGT" when the file has none (Mash's default)
};

// Every sketch of a Mash file, in file order, but the hashes, which stay where they are until
// copy_msh_hashes copies them into the caller's array (read once, into memory allocated once).
// Each sketch's hashes are as stored (ascending when Mash wrote them), cut to the first
// sketch_size values as Mash cuts them when it loads a file.
struct MshSketches {
  MshParams params;
  std::vector<std::uint64_t> lengths;       // length64, else the 32-bit length
  std::vector<std::uint64_t> hash_offsets;  // count + 1, from 0
  std::vector<std::uint64_t> name_offsets;  // count + 1, into names
  std::string names;                        // the names' bytes, one after another
  std::vector<std::uint64_t> comment_offsets;
  std::string comments;
  bool wide_hashes = true;               // 64-bit hashes (32-bit ones for DNA k <= 16)
  std::vector<std::uint64_t> hashes_at;  // per sketch: the byte offset of its first hash
};

// Reads the Mash sketch file held in [data, data + size). Errors, one message each: "not a Mash
// sketch file (...)" for bytes that do not start a Cap'n Proto message, "truncated: ..." for a
// message cut short, "corrupt: ..." for a pointer, list or text that breaks the encoding or leaves
// its segment, a message that reads more than its own size (pointers that share data), and a
// text that is not NUL-terminated. The parameters are returned as stored; the caller decides
// which it supports. Never reads outside the buffer (any alignment); allocates at most a few times
// `size`. Thread-safe.
Result<MshSketches> read_msh(const unsigned char* data, std::size_t size);

// Copies the hashes of every sketch `read_msh` found in `data` (the same buffer) into `out` as
// little-endian u64 values (any alignment), which has room for sketches.hash_offsets.back() of
// them; 32-bit hashes are widened. Thread-safe.
void copy_msh_hashes(const MshSketches& sketches, const unsigned char* data, unsigned char* out);

// The arrays of a collection to write as a Mash file. Borrowed: they must outlive the call.
// `comment_offsets` may be null: every comment is then empty.
struct MshArrays {
  MshParams params;
  std::uint64_t count = 0;
  const std::uint64_t* lengths = nullptr;
  const std::uint64_t* hash_offsets = nullptr;  // count + 1, ascending values per sketch
  const std::uint64_t* hashes = nullptr;
  const std::uint64_t* name_offsets = nullptr;  // count + 1, into names
  std::string_view names;
  const std::uint64_t* comment_offsets = nullptr;
  std::string_view comments;
};

// The size in bytes of the file `write_msh` writes for `arrays`, or the reason it cannot be
// written: a message of one segment addresses 2^29 words (4 GiB), a list holds under 2^29
// values, and 32-bit hashes (k <= 16) must be below 2^32. Thread-safe.
Result<std::uint64_t> msh_file_size(const MshArrays& arrays);

// Writes the file to `sink(const void*, std::size_t)` in order, in pieces of any size. The caller
// has checked `arrays` with msh_file_size. Thread-safe; the sink may throw.
template <class Sink>
void write_msh(const MshArrays& arrays, Sink&& sink);

// The whole file in one string (small collections, tests).
std::string encode_msh(const MshArrays& arrays);

// -- the writer's pieces, used by write_msh ----------------------------------------------------

namespace msh_detail {

// Words of a text of `bytes` bytes with its NUL terminator.
constexpr std::uint64_t text_words(std::uint64_t bytes) { return (bytes + 1 + 7) / 8; }
// Words of a hash list of `count` values for k.
constexpr std::uint64_t hash_words(std::uint64_t count, std::uint32_t k) {
  return msh_hashes_are_64bit(k) ? count : (count + 1) / 2;
}

// Emits words and byte runs to a sink through a small buffer.
class WordWriter {
 public:
  using SinkFn = void (*)(void*, const void*, std::size_t);
  WordWriter(SinkFn fn, void* sink) : fn_(fn), sink_(sink) {}
  ~WordWriter() = default;
  void word(std::uint64_t w);
  // `bytes` followed by zeros up to `words` whole words.
  void bytes(std::string_view bytes, std::uint64_t words);
  void flush();

 private:
  SinkFn fn_;
  void* sink_;
  unsigned char buffer_[1 << 14];
  std::size_t used_ = 0;
};

// Writes the whole message through `out` (msh_file.cpp).
void write_message(const MshArrays& arrays, WordWriter& out);

}  // namespace msh_detail

template <class Sink>
void write_msh(const MshArrays& arrays, Sink&& sink) {
  using S = std::remove_reference_t<Sink>;
  msh_detail::WordWriter out([](void* s, const void* p, std::size_t n) { (*static_cast<S*>(s))(p, n); },
                             const_cast<void*>(static_cast<const void*>(std::addressof(sink))));
  msh_detail::write_message(arrays, out);
  out.flush();
}

}  // namespace kavrine
