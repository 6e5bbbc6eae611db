// The Mash file reader on arbitrary bytes: it never reads outside the buffer (ASan watches), reads
// at most a few times the input, and whatever it accepts is consistent and, written again and read
// back, gives the same sketches.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "msh_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A private copy of exactly `size` bytes, so that any read past the end is an ASan report.
  std::vector<unsigned char> copy(data, data + size);
  const auto result = kavrine::read_msh(copy.data(), copy.size());
  if (!result.ok()) return 0;
  const kavrine::MshSketches& m = result.value();
  std::vector<std::uint64_t> hashes(m.hash_offsets.back());
  kavrine::copy_msh_hashes(m, copy.data(), reinterpret_cast<unsigned char*>(hashes.data()));
  const std::uint64_t n = m.lengths.size();
  FUZZ_CHECK(m.hash_offsets.size() == n + 1 && m.name_offsets.size() == n + 1 &&
             m.comment_offsets.size() == n + 1);
  FUZZ_CHECK(m.hashes_at.size() == n && m.name_offsets.back() == m.names.size() &&
             m.comment_offsets.back() == m.comments.size());
  // Every hash came from at most half a word of the input, every name byte from one byte.
  FUZZ_CHECK(hashes.size() <= 2 * (size / 8) && m.names.size() + m.comments.size() <= size);
  const bool wide = m.params.k > 16 && m.params.alphabet == "ACGT";
  for (std::uint64_t i = 0; i < n; ++i) {
    FUZZ_CHECK(m.hash_offsets[i + 1] - m.hash_offsets[i] <= m.params.sketch_size);
  }
  if (m.params.alphabet != "ACGT" || m.params.k == 0) return 0;
  for (std::uint64_t h : hashes) FUZZ_CHECK(wide || h >> 32 == 0);
  kavrine::MshArrays a;
  a.params = m.params;
  a.count = n;
  a.lengths = m.lengths.data();
  a.hash_offsets = m.hash_offsets.data();
  a.hashes = hashes.data();
  a.name_offsets = m.name_offsets.data();
  a.names = m.names;
  a.comment_offsets = m.comment_offsets.data();
  a.comments = m.comments;
  if (!kavrine::msh_file_size(a).ok()) return 0;
  const std::string again = kavrine::encode_msh(a);
  std::vector<unsigned char> again_copy(again.begin(), again.end());
  const auto back = kavrine::read_msh(again_copy.data(), again_copy.size());
  FUZZ_CHECK(back.ok());
  const kavrine::MshSketches& b = back.value();
  std::vector<std::uint64_t> hashes_back(b.hash_offsets.back());
  kavrine::copy_msh_hashes(b, again_copy.data(), reinterpret_cast<unsigned char*>(hashes_back.data()));
  FUZZ_CHECK(b.lengths == m.lengths && hashes_back == hashes && b.hash_offsets == m.hash_offsets &&
             b.names == m.names && b.name_offsets == m.name_offsets && b.comments == m.comments &&
             b.params.k == m.params.k && b.params.seed == m.params.seed &&
             b.params.sketch_size == m.params.sketch_size && b.params.canonical == m.params.canonical &&
             b.params.preserve_case == m.params.preserve_case);
  return 0;
}
