// The collection file: XXH64 known answers, a round trip, and every way a file can be damaged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "collection_file.hpp"

namespace kavrine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The one-shot xxh64 and the streaming Xxh64 must both give the reference digest; the streaming
// one is fed in pieces of 1, 4, 7 and so on up to 40 bytes, so that piece edges fall at many
// offsets within its internal blocks.
TEST(Xxh64Test, KnownAnswers) {
  // Values of the reference implementation (the xxhash package's xxh64_intdigest).
  std::string hundred(100, '\0');
  // Bytes 0 to 99, long enough to need more than one internal block of the hash.
  for (int i = 0; i < 100; ++i) hundred[i] = static_cast<char>(i);
  struct Case {
    std::string text;
    std::uint64_t seed, digest;
  };
  const Case cases[] = {
      {"", 0, 17241709254077376921ULL},
      {"", 12345, 10761433736200290445ULL},
      {"abc", 0, 4952883123889572249ULL},
      {"Nobody inspects the spammish repetition", 0, 18144624926692707313ULL},
      {"Nobody inspects the spammish repetition", 12345, 583927965946556731ULL},
      {hundred, 0, 7692681977284421015ULL},
      {hundred, 12345, 183417979304992295ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xxh64(c.text.data(), c.text.size(), c.seed), c.digest) << c.text;
    // The same in pieces of every size.
    for (std::size_t piece = 1; piece <= 40; piece += 3) {
      // A fresh state for each piece size, started with the case's seed.
      Xxh64 state(c.seed);
      for (std::size_t at = 0; at < c.text.size(); at += piece) {
        // The min clips the last piece: 100 bytes in pieces of 7 are 14 pieces of 7 and one of 2.
        // An empty text makes no update call at all, so digest() must handle a state that was
        // never fed.
        state.update(c.text.data() + at, std::min(piece, c.text.size() - at));
      }
      EXPECT_EQ(state.digest(), c.digest) << c.text << " in pieces of " << piece;
    }
  }
}

// Three sketches: "a" with 3 hashes, "" with none, "βeta" with 2.
std::string sample() {
  CollectionParams params;
  params.k = 21;
  params.hash_kind = 1;
  params.seed = 42;
  params.num_hashes = 3;
  const std::uint64_t lengths[] = {100, 0, 50};
  // Sketch i holds hashes[hash_offsets[i] .. hash_offsets[i+1]): {1, 5, 9}, then none, then {2,
  // 3}.
  const std::uint64_t hash_offsets[] = {0, 3, 3, 5};
  const std::uint64_t hashes[] = {1, 5, 9, 2, 3};
  const std::string names =
      "a\xce\xb2"
      "eta";
  // The names are split the same way. β takes two bytes, so names.size() is 6 and the offsets {0,
  // 1, 1, 6} give "a", "" and "βeta".
  const std::uint64_t name_offsets[] = {0, 1, 1, names.size()};
  return encode_collection(
      {params, 3, lengths, hash_offsets, hashes, name_offsets, names, nullptr, {}, nullptr});
}

Result<CollectionLayout> check(const std::string& file) {
  return check_collection(reinterpret_cast<const unsigned char*>(file.data()), file.size());
}

// Folds both outcomes into one string so that tests can compare it directly. "accepted" stands for
// success.
std::string error_of(const std::string& file) {
  auto result = check(file);
  return result.ok() ? std::string("accepted") : result.error().message();
}

TEST(CollectionFileTest, RoundTrip) {
  const std::string file = sample();
  EXPECT_EQ(file.size() % 8, 0u);
  auto result = check(file);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const CollectionLayout& layout = result.value();
  EXPECT_EQ(layout.count, 3u);
  EXPECT_EQ(layout.total_hashes, 5u);
  EXPECT_EQ(layout.params.hash_kind, 1u);
  EXPECT_EQ(layout.params.num_hashes, 3u);
  EXPECT_EQ(layout.file_size, file.size());
  std::uint64_t third_hash;
  // Hashes are stored as 8-byte values, so the third is at hashes_at + 16. It is sketch 0's last
  // value, 9.
  std::memcpy(&third_hash, file.data() + layout.hashes_at + 16, 8);
  EXPECT_EQ(third_hash, 9u);
  EXPECT_EQ(file.substr(layout.names_at, 6),
            "a\xce\xb2"
            "eta");
}

TEST(CollectionFileTest, EveryTruncationIsRefused) {
  const std::string file = sample();
  for (std::size_t n = 0; n < file.size(); ++n) {
    const std::string error = error_of(file.substr(0, n));
    // rfind(prefix, 0) == 0 is a starts-with test. Prefixes too short to be recognised give the
    // foreign-file message, and every longer prefix must report truncation.
    EXPECT_TRUE(error.rfind("truncated", 0) == 0 || error == "not a kavrine sketch collection")
        << n << ": " << error;
  }
}

TEST(CollectionFileTest, EveryFlippedByteIsRefused) {
  const std::string file = sample();
  for (std::size_t i = 0; i < file.size(); ++i) {
    std::string bad = file;
    // XOR with 0x40 changes one bit. Every position must be caught, including the stored checksums
    // themselves.
    bad[i] = static_cast<char>(bad[i] ^ 0x40);
    EXPECT_NE(error_of(bad), "accepted") << "byte " << i;
  }
}

// Rewrites the header checksum so that a deliberately changed header field is what gets judged.
std::string with_field(std::string file, std::size_t at, std::uint64_t value, std::size_t width) {
  // Copies the low `width` bytes of value in host byte order, so a 4-byte field takes a 32-bit
  // value.
  std::memcpy(file.data() + at, &value, width);
  // The body checksum covers everything after the 96-byte header and is stored at byte 80. It must
  // be written before the header checksum, because byte 80 lies inside the 88 bytes that the
  // header checksum covers.
  const std::uint64_t body = xxh64(file.data() + 96, file.size() - 96, 0);
  std::memcpy(file.data() + 80, &body, 8);
  const std::uint64_t sum = xxh64(file.data(), 88, 0);
  std::memcpy(file.data() + 88, &sum, 8);
  return file;
}

TEST(CollectionFileTest, RefusalsSayWhatIsWrong) {
  const std::string file = sample();
  struct Case {
    std::string name;
    std::string file;
    std::string message;
  };
  // The edited offsets are: 8 version (4 bytes), 16 k, 20 hash kind, 24 seed, 32 num_hashes, 40
  // min_count, 48 flags and 56 count. Each edit keeps the checksums valid, so only the field check
  // can reject it.
  const Case cases[] = {
      {"foreign", "\x1f\x8b\x08\x00 gzip data, not ours", "not a kavrine sketch collection"},
      {"empty", "", "not a kavrine sketch collection"},
      {"newer", with_field(file, 8, 3, 4), "written by a newer kavrine (format version 3"},
      {"version 2 without min_counts", with_field(file, 8, 2, 4),
       "corrupt: version 2 with one min_count in the header"},
      {"min_count 0", with_field(file, 40, 0, 8), "corrupt: min_count = 0"},
      {"k", with_field(file, 16, 33, 4), "corrupt: k = 33"},
      {"hash kind", with_field(file, 20, 7, 4), "corrupt: unknown hash kind 7"},
      {"murmur3 seed", with_field(with_field(file, 20, 1, 4), 24, std::uint64_t{1} << 32, 8),
       "corrupt: murmur3 seed 4294967296 is not below 2^32"},
      {"sketch size 0", with_field(file, 32, 0, 8), "corrupt: num_hashes = 0"},
      {"count", with_field(file, 56, 4, 8), "truncated"},
      {"huge count", with_field(file, 56, ~std::uint64_t{0}, 8), "truncated"},
      {"sketch size", with_field(file, 32, 2, 8), "corrupt: sketch offsets"},
      {"extra bytes", file + std::string(8, '\0'), "corrupt: 8 unexpected bytes after the end"},
  };
  // StartsWith is used because messages may carry more detail after the stated prefix.
  for (const Case& c : cases) EXPECT_THAT(error_of(c.file), StartsWith(c.message)) << c.name;
}

// The sample's sketches with comments "", "first" and "δ" (a comments section after the names).
std::string with_comments(std::string_view comments = "first\xce\xb4") {
  CollectionParams params;
  const std::uint64_t lengths[] = {100, 0, 50};
  const std::uint64_t hash_offsets[] = {0, 3, 3, 5};
  const std::uint64_t hashes[] = {1, 5, 9, 2, 3};
  const std::uint64_t name_offsets[] = {0, 1, 2, 3};
  // The comments split as "" for sketch 0, "first" (bytes 0 to 4) and "δ" (bytes 5 and 6), 7 bytes
  // in all.
  const std::uint64_t comment_offsets[] = {0, 0, 5, comments.size()};
  return encode_collection({params, 3, lengths, hash_offsets, hashes, name_offsets, "abc",
                            comment_offsets, comments, nullptr});
}

TEST(CollectionFileTest, CommentsRoundTripAndEveryDamageIsRefused) {
  const std::string file = with_comments();
  auto result = check(file);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const CollectionLayout& layout = result.value();
  EXPECT_TRUE(layout.has_comments);
  EXPECT_EQ(layout.comments_bytes, 7u);
  EXPECT_EQ(file.substr(layout.comments_at, 7), "first\xce\xb4");
  EXPECT_EQ(layout.file_size, file.size());
  // Every prefix from 8 bytes on must report truncation, including cuts that fall inside the
  // comments section.
  for (std::size_t n = 8; n < file.size(); ++n) {
    EXPECT_THAT(error_of(file.substr(0, n)), StartsWith("truncated")) << n;
  }
  // Only bytes past the 96-byte header are flipped here. These cover the body, the comments and
  // their offsets.
  for (std::size_t i = 96; i < file.size(); ++i) {
    std::string bad = file;
    bad[i] = static_cast<char>(bad[i] ^ 0x40);
    EXPECT_NE(error_of(bad), "accepted") << "byte " << i;
  }
  // 0xff can never start a UTF-8 sequence, so sketch 2's comment is invalid. The message counts
  // sketches from 0.
  EXPECT_EQ(error_of(with_comments("first\xff\xb4")), "corrupt: the comment of sketch 2 is not UTF-8");
  // Without comments the file is the one a collection without them gives: no empty section.
  const std::uint64_t no_flags = 1;  // canonical only
  // Clearing the comments flag while the section stays in the file must be refused as corruption.
  // with_field re-signs the file, so the checksums do not reveal the change.
  EXPECT_EQ(error_of(with_field(with_comments(), 48, no_flags, 8)).rfind("corrupt: ", 0), 0u);
}

TEST(CollectionFileTest, MinCountsPerSketchMakeVersionTwo) {
  // Sketches made with different min_counts (a read set beside genomes): version 2 with one per
  // sketch; the same sketches with one min_count stay version 1, readable by older readers.
  CollectionParams params;
  // The hash offsets {0, 1, 1, 3} give sketch 0 {7}, sketch 1 nothing and sketch 2 {1, 2}.
  const std::uint64_t lengths[] = {10, 20, 30};
  const std::uint64_t offsets[] = {0, 1, 1, 3};
  const std::uint64_t hashes[] = {7, 1, 2};
  const std::uint64_t name_offsets[] = {0, 1, 2, 3};
  const std::uint64_t min_counts[] = {2, 1, 1};
  const std::string one = encode_collection(
      {params, 3, lengths, offsets, hashes, name_offsets, "abc", nullptr, {}, nullptr});
  const std::string per_sketch = encode_collection(
      {params, 3, lengths, offsets, hashes, name_offsets, "abc", nullptr, {}, min_counts});
  // Byte 8 is the low byte of the version field.
  EXPECT_EQ(one[8], 1);
  EXPECT_EQ(per_sketch[8], 2);
  // The per-sketch section adds one 8-byte value for each of the three sketches.
  EXPECT_EQ(per_sketch.size(), one.size() + 24);
  auto result = check(per_sketch);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const CollectionLayout& layout = result.value();
  // In version 2 the single header min_count is 0, and the values live in the per-sketch section
  // instead.
  EXPECT_EQ(layout.params.min_count, 0u);
  // The section starts 24 bytes after the header, and the hash offsets follow 24 bytes later.
  ASSERT_EQ(layout.min_counts_at, 96u + 24u);
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint64_t value;
    std::memcpy(&value, per_sketch.data() + layout.min_counts_at + 8 * i, 8);
    EXPECT_EQ(value, min_counts[i]);
  }
  EXPECT_EQ(layout.hash_offsets_at, 96u + 48u);
  // A version 1 file reports no per-sketch section, as offset 0.
  EXPECT_EQ(check(one).value().min_counts_at, 0u);
  for (std::size_t i = 0; i < per_sketch.size(); ++i) {
    std::string bad = per_sketch;
    bad[i] = static_cast<char>(bad[i] ^ 0x40);
    EXPECT_NE(error_of(bad), "accepted") << "byte " << i;
  }
  const std::uint64_t zero[] = {2, 0, 1};
  // The encoder writes a zero min count without complaint. The checker must refuse it and name
  // sketch 1.
  EXPECT_EQ(error_of(encode_collection(
                {params, 3, lengths, offsets, hashes, name_offsets, "abc", nullptr, {}, zero})),
            "corrupt: min_count = 0 for sketch 1");
}

TEST(CollectionFileTest, UnsortedHashesAndBadNamesAreRefused) {
  CollectionParams params;
  const std::uint64_t lengths[] = {1};
  const std::uint64_t offsets[] = {0, 2};
  // Equal neighbours break the strictly ascending rule just as a descending pair would.
  const std::uint64_t unsorted[] = {5, 5};
  const std::uint64_t sorted[] = {4, 5};
  const std::uint64_t name_offsets[] = {0, 1};
  EXPECT_THAT(error_of(encode_collection(
                  {params, 1, lengths, offsets, unsorted, name_offsets, "x", nullptr, {}, nullptr})),
              HasSubstr("not strictly ascending"));
  EXPECT_THAT(error_of(encode_collection(
                  {params, 1, lengths, offsets, sorted, name_offsets, "\xff", nullptr, {}, nullptr})),
              HasSubstr("is not UTF-8"));
  // The control case differs from the two above by one field each, so each refusal can only come
  // from that change.
  EXPECT_EQ(error_of(encode_collection(
                {params, 1, lengths, offsets, sorted, name_offsets, "x", nullptr, {}, nullptr})),
            "accepted");
}

}  // namespace
}  // namespace kavrine
