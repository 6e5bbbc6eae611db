// Mash sketch files: a round trip at both hash widths, far pointers, and every way a file can be
// damaged (each an error, never a read outside the buffer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "msh_file.hpp"

namespace kavrine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two sketches, "a" (3 hashes, comment "first") and "b\xce\xb2" (none), written for k and seed.
struct Sample {
  std::uint64_t lengths[2] = {100, 7};
  std::uint64_t hash_offsets[3] = {0, 3, 3};
  std::uint64_t hashes[3] = {5, 0x1234567, 0xfffffffe};
  std::uint64_t name_offsets[3] = {0, 1, 4};
  std::uint64_t comment_offsets[3] = {0, 5, 5};
  MshArrays arrays(std::uint32_t k, std::uint32_t seed) const {
    MshArrays a;
    a.params.k = k;
    a.params.seed = seed;
    a.params.sketch_size = 3;
    a.count = 2;
    a.lengths = lengths;
    a.hash_offsets = hash_offsets;
    a.hashes = hashes;
    a.name_offsets = name_offsets;
    a.names = "ab\xce\xb2";
    a.comment_offsets = comment_offsets;
    a.comments = "first";
    return a;
  }
};

// What read_msh finds in an exact copy of `bytes` (a read past the end is an ASan report under the
// sanitizer build), and the hashes it then copies out.
struct Read {
  Result<MshSketches> result;
  std::vector<std::uint64_t> hashes;
  bool ok() const { return result.ok(); }
  const Error& error() const { return result.error(); }
  const MshSketches& value() const { return result.value(); }
};

Read read(const std::string& bytes) {
  std::vector<unsigned char> copy(bytes.begin(), bytes.end());
  Read r{read_msh(copy.data(), copy.size()), {}};
  if (r.ok()) {
    r.hashes.resize(r.value().hash_offsets.back());
    copy_msh_hashes(r.value(), copy.data(), reinterpret_cast<unsigned char*>(r.hashes.data()));
  }
  return r;
}

std::uint64_t word_at(const std::string& bytes, std::size_t file_word) {
  std::uint64_t w;
  std::memcpy(&w, bytes.data() + 8 * file_word, 8);
  return w;
}

void set_word(std::string& bytes, std::size_t file_word, std::uint64_t w) {
  std::memcpy(bytes.data() + 8 * file_word, &w, 8);
}

void expect_sample(const Read& result, std::uint32_t k, std::uint32_t seed) {
  ASSERT_TRUE(result.ok()) << result.error().message();
  const MshSketches& m = result.value();
  EXPECT_EQ(m.params.k, k);
  EXPECT_EQ(m.params.seed, seed);
  EXPECT_EQ(m.params.sketch_size, 3u);
  EXPECT_TRUE(m.params.canonical);
  EXPECT_FALSE(m.params.preserve_case);
  EXPECT_EQ(m.params.alphabet, "ACGT");
  EXPECT_EQ(m.lengths, (std::vector<std::uint64_t>{100, 7}));
  EXPECT_EQ(m.hash_offsets, (std::vector<std::uint64_t>{0, 3, 3}));
  EXPECT_EQ(result.hashes, (std::vector<std::uint64_t>{5, 0x1234567, 0xfffffffe}));
  EXPECT_EQ(m.names, "ab\xce\xb2");
  EXPECT_EQ(m.name_offsets, (std::vector<std::uint64_t>{0, 1, 4}));
  EXPECT_EQ(m.comments, "first");
  EXPECT_EQ(m.comment_offsets, (std::vector<std::uint64_t>{0, 5, 5}));
}

TEST(MshFileTest, RoundTripAtBothWidthsAndBothSeedFields) {
  const Sample s;
  struct Case {
    std::uint32_t k, seed;
  };
  // k <= 16 keeps 32-bit hashes; seed 42 goes under Mash's older reference-list field.
  for (const Case c : {Case{21, 42}, Case{21, 7}, Case{16, 42}, Case{9, 12345}}) {
    const MshArrays a = s.arrays(c.k, c.seed);
    const std::string bytes = encode_msh(a);
    const auto size = msh_file_size(a);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size.value(), bytes.size()) << c.k;
    expect_sample(read(bytes), c.k, c.seed);
  }
}

TEST(MshFileTest, HashesBeyondTheSketchSizeAreCutAsMashCutsThem) {
  Sample s;
  MshArrays a = s.arrays(21, 42);
  std::string bytes = encode_msh(a);
  // The sketch size lies in the root's second data word (file word 3).
  set_word(bytes, 3, (word_at(bytes, 3) & ~0xffffffffULL) | 2);
  const auto r = read(bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.hashes, (std::vector<std::uint64_t>{5, 0x1234567}));
  EXPECT_EQ(r.value().hash_offsets, (std::vector<std::uint64_t>{0, 2, 2}));
}

TEST(MshFileTest, FarAndDoubleFarPointersAreFollowed) {
  const Sample s;
  const std::string single = encode_msh(s.arrays(21, 7));
  const std::string segment = single.substr(8);
  const std::uint64_t words = segment.size() / 8;
  auto u64 = [](std::uint64_t w) { return std::string(reinterpret_cast<const char*>(&w), 8); };
  // Segment 0 holds a far pointer to a landing pad at word 0 of segment 1: the original root
  // pointer, whose offset is relative to where it stands.
  std::string far =
      u64(1 | std::uint64_t{1} << 32) + u64(words) + u64(2 | std::uint64_t{1} << 32) + segment;
  expect_sample(read(far), 21, 7);
  // Double far: segment 0 points at a two-word pad in segment 2, a far pointer to the root
  // struct (word 1 of segment 1) and the struct's tag.
  const std::uint64_t tag = word_at(single, 1) & ~0xffffffffULL;
  const std::string table = u64(2 | std::uint64_t{1} << 32) + u64(words | std::uint64_t{2} << 32);
  const std::string doubled = table + u64(2 | 4 | std::uint64_t{2} << 32) + segment +
                              u64(2 | std::uint64_t{1} << 3 | std::uint64_t{1} << 32) + u64(tag);
  expect_sample(read(doubled), 21, 7);
}

TEST(MshFileTest, EveryTruncationIsAnError) {
  const Sample s;
  const std::string bytes = encode_msh(s.arrays(21, 42));
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const auto r = read(bytes.substr(0, n));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_THAT(r.error().message(),
                n < 8 ? StartsWith("not a Mash sketch file") : StartsWith("truncated: "))
        << n;
  }
}

// File words of the sample (seed 42, k 21): the segment starts at file word 1.
constexpr std::size_t kRoot = 1, kAlphabet = 2 + 3 + 2, kReferencesTag = 10;
constexpr std::size_t kFirstName = 11 + 2 + 2, kFirstHashes64 = 11 + 2 + 5;

TEST(MshFileTest, DamagedFilesAreRefusedWithTheirFault) {
  const Sample s;
  const std::string good = encode_msh(s.arrays(21, 42));
  struct Case {
    const char* name;
    std::size_t word;
    std::uint64_t value;  // the new word
    const char* message;
  };
  const std::uint64_t names_list = word_at(good, kFirstName);
  const std::uint64_t hashes_list = word_at(good, kFirstHashes64);
  const std::uint64_t tag = word_at(good, kReferencesTag);
  const Case cases[] = {
      {"too many segments", 0, 5000, "not a Mash sketch file (a Cap'n Proto message of 5001 segments"},
      {"empty message", 1, 0, "not a Mash sketch file (the message is empty)"},
      {"root of a list", kRoot, word_at(good, kRoot) | 1, "corrupt: the root is not a struct"},
      {"capability", kRoot, 3, "corrupt: the root is a capability pointer"},
      {"far to no segment", kRoot, 2 | std::uint64_t{9} << 32, "names segment 9 of 1"},
      {"pointer past the segment", kFirstName, (names_list & ~0xffffffffULL) | (1000u << 2 | 1),
       "corrupt: the name of sketch 0 points outside its segment"},
      {"negative pointer", kFirstName, (names_list & ~0xffffffffULL) | (0xfffff000u | 1),
       "corrupt: the name of sketch 0 points outside its segment"},
      {"huge hash list", kFirstHashes64,
       (hashes_list & 0xffffffffULL) | ((5 | ((std::uint64_t{1} << 29) - 1) << 3) << 32),
       "corrupt: the hashes of sketch 0 lies outside its segment"},
      {"hash list of 4-byte values", kFirstHashes64,
       (hashes_list & ~(std::uint64_t{7} << 32)) | std::uint64_t{4} << 32,
       "corrupt: the hashes of sketch 0 is a list of element size 4, not 5"},
      {"more references than words", kReferencesTag, (tag & ~0xffffffffULL) | 1000 << 2,
       "corrupt: the references holds more elements than its words"},
      {"zero-sized references claimed by the million", kReferencesTag, (std::uint64_t{1} << 28) << 2,
       "corrupt: the message reads more than its own size"},
      {"alphabet not a text", kAlphabet,
       (word_at(good, kAlphabet) & ~(std::uint64_t{7} << 32)) | std::uint64_t{3} << 32,
       "corrupt: the alphabet is a list of element size 3, not 2"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    set_word(bytes, c.word, c.value);
    const auto r = read(bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.message)) << c.name;
  }
  // A name without its NUL terminator.
  std::string bytes = good;
  const std::size_t name_byte = 8 * (kFirstName + 1 + (names_list >> 2 & 0x3fffffff));
  ASSERT_EQ(bytes[name_byte], 'a');
  bytes[name_byte + 1] = 'x';
  const auto r = read(bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "corrupt: the name of sketch 0 is not NUL-terminated");
}

TEST(MshFileTest, WhatCannotBeWrittenIsSaid) {
  const Sample s;
  MshArrays a = s.arrays(16, 42);
  std::uint64_t wide[3] = {5, 6, std::uint64_t{1} << 32};
  a.hashes = wide;
  const auto r = msh_file_size(a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "hash value 4294967296 does not fit the 32 bits Mash keeps for k = 16");
}

}  // namespace
}  // namespace kavrine
