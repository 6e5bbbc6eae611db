// Streamed sketches against plain references: the in-memory sketcher over parsed records, and a
// std::map of canonical k-mer texts for MurmurHash3 and the multiplicity filter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fastx_reader.hpp"
#include "murmur3.hpp"
#include "sketch.hpp"
#include "fasta_parts.hpp"
#include "stream_sketch.hpp"

namespace kavrine {
namespace {

using ::testing::HasSubstr;

// Feeds `text` in pieces of the given sizes (cycled), then finishes.
std::vector<StreamedSketch> stream(const StreamOptions& options, std::string_view text,
                                   const std::vector<std::size_t>& pieces = {1 << 20}) {
  // One sketcher takes the whole text in pieces whose sizes cycle through `pieces`, the last piece
  // clipped to the bytes left. For example, a 10-byte text with pieces {3, 4} is fed as 3, 4 and 3
  // bytes. A feed error is recorded and feeding goes on. finish runs once after all bytes, and
  // take hands back the sketches. The message after << is built only when the expectation fails,
  // so error-> is reached only when an error is present.
  StreamSketcher sketcher(options);
  std::size_t at = 0, i = 0;
  // An empty text feeds nothing and goes straight to finish.
  while (at < text.size()) {
    const std::size_t n = std::min(pieces[i++ % pieces.size()], text.size() - at);
    const auto error = sketcher.feed(text.substr(at, n));
    EXPECT_FALSE(error.has_value()) << error->message();
    at += n;
  }
  const auto error = sketcher.finish();
  EXPECT_FALSE(error.has_value()) << error->message();
  return sketcher.take();
}

// Feeds the text as one piece and returns the message of the first error, from feed or else from
// finish, or an empty string when both succeed.
std::string first_error(const StreamOptions& options, std::string_view text) {
  StreamSketcher sketcher(options);
  if (auto error = sketcher.feed(text)) return error->message();
  if (auto error = sketcher.finish()) return error->message();
  return "";
}

// Both the key seed and the MurmurHash3 seed are 42, the same values the references below use. So
// a streamed sketch and its reference hash k-mers alike, and only the sketching itself is
// compared.
StreamOptions options(std::uint64_t k, std::uint64_t num_hashes, HashKind kind = HashKind::kKavrine,
                      bool per_record = true, std::uint64_t min_count = 1) {
  StreamOptions o;
  o.k = k;
  o.num_hashes = num_hashes;
  o.hashing.kind = kind;
  o.hashing.keys = seeded_keys(42);
  o.hashing.murmur_seed = 42;
  o.per_record = per_record;
  o.min_count = min_count;
  return o;
}

// Reverse complement of an ACGT string: the order is reversed, then each letter is swapped (A↔T,
// C↔G). Any byte that is not A, C or G becomes 'A', so callers pass only ACGT windows.
std::string rc(std::string s) {
  std::reverse(s.begin(), s.end());
  for (char& c : s) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
  return s;
}

// Canonical k-mer texts of the ACGT windows of an upper-cased sequence, with their counts.
std::map<std::string, std::uint64_t> ref_kmers(std::string_view seq, std::size_t k) {
  std::map<std::string, std::uint64_t> out;
  // The test i + k <= size yields no window when seq is shorter than k, with no unsigned
  // underflow. For example, "ACGTA" with k = 3 gives ACG, CGT and GTA.
  for (std::size_t i = 0; i + k <= seq.size(); ++i) {
    std::string w(seq.substr(i, k));
    // A window holding any byte outside upper-case ACGT is skipped: N, ambiguity codes, gaps and
    // lower case alike. Callers must upper-case the sequence first if lower case is to count.
    if (w.find_first_not_of("ACGT") != std::string::npos) continue;
    // The canonical text is the lexicographically smaller of the window and its reverse
    // complement, e.g. "TTA" and "TAA" both count as "TAA".
    ++out[std::min(w, rc(w))];
  }
  return out;
}

std::vector<std::uint64_t> ref_murmur_sketch(const std::vector<std::string>& seqs, std::size_t k,
                                             std::uint64_t num_hashes, std::uint64_t min_count = 1) {
  // Counts are summed across all sequences, so min_count applies to total occurrences in the file,
  // not per record.
  std::map<std::string, std::uint64_t> all;
  for (const std::string& s : seqs) {
    for (const auto& [text, count] : ref_kmers(s, k)) all[text] += count;
  }
  std::set<std::uint64_t> hashes;
  for (const auto& [text, count] : all) {
    // K-mers seen fewer than min_count times are dropped before hashing, so they never displace a
    // smaller hash.
    if (count < min_count) continue;
    const std::uint64_t h = murmur3_x64_128_low(text.data(), text.size(), 42);
    // For k ≤ 16 only the low 32 bits are kept. The std::set sorts the values ascending and merges
    // equal ones, so the result is the distinct hashes in order.
    hashes.insert(k <= 16 ? h & 0xffffffffULL : h);
  }
  std::vector<std::uint64_t> out(hashes.begin(), hashes.end());
  // Bottom-k: the num_hashes smallest distinct hashes, or all of them when there are fewer.
  if (out.size() > num_hashes) out.resize(num_hashes);
  return out;
}

// A parse failure is recorded as a test failure and yields no records, so later size checks fail
// instead of reading a bad value.
std::vector<FastaRecord> records_of(std::string_view text) {
  Result<std::vector<FastaRecord>> parsed = read_strict_fasta(text);
  EXPECT_TRUE(parsed.ok());
  if (!parsed.ok()) return {};
  return std::move(parsed).value();
}

// A FASTA text of random records with the layouts readers stumble on.
std::string random_fasta(std::mt19937_64& rng, int records) {
  // "ACGT" is listed twice to make plain bases twice as likely. The other alphabets bring lower
  // case with N, and ambiguity codes with gaps.
  const char* const alphabet[] = {"ACGT", "ACGT", "acgtN", "ACGTRY-"};
  std::string text;
  for (int r = 0; r < records; ++r) {
    // Half the headers carry a description. The id before it is what the streamed sketch name is
    // checked against.
    text += ">rec" + std::to_string(r) + (rng() % 2 ? " some description\n" : "\n");
    // Lengths run from 0 to 399, so empty records and records shorter than k occur.
    const std::size_t len = rng() % 400;
    const char* letters = alphabet[rng() % 4];
    // Line widths run from 1 to 80 bytes, and one line break in five is CRLF.
    const std::size_t width = 1 + rng() % 80;
    for (std::size_t i = 0; i < len; ++i) {
      text += letters[rng() % std::strlen(letters)];
      if ((i + 1) % width == 0) text += rng() % 5 == 0 ? "\r\n" : "\n";
      // A stray space appears inside a sequence line about once in 97 bytes.
      if (rng() % 97 == 0) text += ' ';
    }
    text += "\n";
    // About one record in seven is followed by a blank line.
    if (rng() % 7 == 0) text += "\n";
  }
  return text;
}

TEST(Murmur3Test, KnownAnswers) {
  // Values of the reference implementation (as computed by the mmh3 package's hash64).
  struct Case {
    std::string_view text;
    std::uint32_t seed;
    std::uint64_t low;
  };
  // The lengths cover the empty text, a one-byte tail, and texts past one and two 16-byte blocks
  // (21 and 33 bytes), so both the block loop and the tail path are checked.
  const Case cases[] = {
      {"", 42, 17305828677633410339ULL},
      {"A", 42, 16750156190880784680ULL},
      {"ACGTACGTACGTACGTACGTA", 42, 13036166743686632327ULL},
      {"ACGTACGTACGTACGTACGTACGTACGTACGTA", 0, 6843530415148384188ULL},
      {"hello world", 1234567, 1878618409172201889ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(murmur3_x64_128_low(c.text.data(), c.text.size(), c.seed), c.low) << c.text;
  }
}

TEST(Murmur3Test, FixedLengthEqualsTheGeneralFunction) {
  std::mt19937_64 rng(12);
  for (std::size_t len = 0; len <= 32; ++len) {
    for (const std::uint32_t seed : {0u, 42u, 0xffffffffu}) {
      // One fixed-length hasher per length from 0 to 32 and per seed, including 0 and the largest
      // 32-bit seed, must agree with the general function.
      const Murmur3FixedLength fixed(len, seed);
      // Many texts at once: every value with no cutoff, then through the filter the values at
      // most the median, in order.
      unsigned char texts[20][32];
      const unsigned char* starts[20];
      std::vector<std::uint64_t> expected;
      for (int trial = 0; trial < 20; ++trial) {
        unsigned char* text = texts[trial];
        // Each buffer holds 32 random bytes but only the first len are hashed, so bytes past the
        // length must not change the value.
        for (int b = 0; b < 32; ++b) text[b] = static_cast<unsigned char>(rng());
        starts[trial] = text;
        expected.push_back(murmur3_x64_128_low(text, len, seed));
      }
      std::uint64_t every[20];
      // With an all-ones cutoff and no masking, every value passes. hash_below must then return 20
      // and write the hashes in input order.
      ASSERT_EQ(fixed.hash_below(starts, 20, ~std::uint64_t{0}, false, every), 20u);
      EXPECT_EQ(std::vector<std::uint64_t>(every, every + 20), expected) << "length " << len;
      for (const bool low32 : {false, true}) {
        std::vector<std::uint64_t> values = expected;
        // Masking to the low 32 bits before the cutoff comparison mirrors what ref_murmur_sketch
        // does for k ≤ 16.
        if (low32)
          for (std::uint64_t& v : values) v &= 0xffffffffULL;
        std::vector<std::uint64_t> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        // sorted[10] is the 11th smallest value, so at least 11 of the 20 pass, more with ties.
        // kept keeps input order, which hash_below must keep too.
        const std::uint64_t cutoff = sorted[10];
        std::vector<std::uint64_t> kept;
        for (const std::uint64_t v : values)
          if (v <= cutoff) kept.push_back(v);
        std::uint64_t out[20];
        const std::size_t n = fixed.hash_below(starts, 20, cutoff, low32, out);
        EXPECT_EQ(std::vector<std::uint64_t>(out, out + n), kept) << "length " << len;
      }
    }
  }
}

TEST(SeededKeysTest, SplitMix64ReferenceOutputs) {
  // The first outputs of Vigna's splitmix64.c started at 1234567.
  const HashKeys keys = seeded_keys(1234567);
  EXPECT_EQ(keys.k0, 6457827717110365317ULL);
  EXPECT_EQ(keys.k1, 3203168211198807973ULL);
}

TEST(StreamSketchTest, PerRecordEqualsInMemorySketcherForEveryPieceSize) {
  std::mt19937_64 rng(7);
  // Forty random texts, each with k from 1 to 32 and num_hashes from 1 to 300. Every per-record
  // sketch must equal MinHashSketcher over the parsed record.
  for (int trial = 0; trial < 40; ++trial) {
    const std::string text = random_fasta(rng, 1 + static_cast<int>(rng() % 12));
    const std::uint64_t k = 1 + rng() % 32;
    const std::uint64_t num_hashes = 1 + rng() % 300;
    const auto records = records_of(text);
    const MinHashSketcher reference(k, num_hashes, seeded_keys(42));
    // Piece sizes cycle through a tiny one (1–7 bytes), a medium one and 4096. This splits
    // headers, line breaks and k-mers at many offsets.
    const std::vector<std::size_t> pieces = {1 + rng() % 7, 1 + rng() % 300, 4096};
    const auto streamed = stream(options(k, num_hashes), text, pieces);
    ASSERT_EQ(streamed.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(streamed[i].name, records[i].id);
      // A record shorter than k has no k-mer and no length (as Mash counts).
      EXPECT_EQ(streamed[i].length, records[i].seq.size() >= k ? records[i].seq.size() : 0);
      EXPECT_EQ(streamed[i].hashes, reference.sketch(records[i].seq).hashes) << "record " << i;
    }
  }
}

TEST(StreamSketchTest, JoinedRecordsShareNoKmer) {
  // Records joined with an 'N' between them have exactly the k-mers of the records.
  std::mt19937_64 rng(8);
  for (int trial = 0; trial < 20; ++trial) {
    const std::string text = random_fasta(rng, 1 + static_cast<int>(rng() % 6));
    const auto records = records_of(text);
    // Appending 'N' after each record means no window of the joined string spans two records. Only
    // records of 11 bases or more add to the length, since k is 11.
    std::string joined;
    std::uint64_t length = 0;
    for (const auto& r : records) {
      joined += r.seq + "N";
      if (r.seq.size() >= 11) length += r.seq.size();
    }
    // With per_record false there is one sketch for the whole file, fed in 13-byte pieces.
    const auto streamed = stream(options(11, 200, HashKind::kKavrine, false), text, {13});
    ASSERT_EQ(streamed.size(), 1u);
    EXPECT_EQ(streamed[0].records, records.size());
    EXPECT_EQ(streamed[0].length, length);
    EXPECT_EQ(streamed[0].hashes, MinHashSketcher(11, 200, seeded_keys(42)).sketch(joined).hashes);
  }
}

TEST(StreamSketchTest, Murmur3MatchesCanonicalTextHashes) {
  std::mt19937_64 rng(9);
  // 16 and 17 straddle the switch in ref_murmur_sketch from 32-bit to 64-bit hashes, and 32 is the
  // largest k used here.
  for (const std::uint64_t k : {5u, 12u, 16u, 17u, 21u, 31u, 32u}) {
    const std::string text = random_fasta(rng, 4);
    std::vector<std::string> seqs;
    for (const auto& r : records_of(text)) seqs.push_back(r.seq);
    const auto streamed = stream(options(k, 150, HashKind::kMurmur3, false), text, {64});
    EXPECT_EQ(streamed.at(0).hashes, ref_murmur_sketch(seqs, k, 150)) << "k=" << k;
  }
}

TEST(StreamSketchTest, LongRunsAcrossBuffersEqualTheReference) {
  // Runs of tens of kilobases cross the sketcher's run buffer and its slices, and take the
  // engines' lane paths; lower case, line breaks and an occasional N break them as in genomes.
  std::mt19937_64 rng(13);
  std::string seq;
  // Sixty thousand bases, about one in 9000 an N, with upper and lower case mixed.
  for (int i = 0; i < 60000; ++i) {
    seq += rng() % 9000 == 0 ? 'N' : "ACGTACGTacgt"[rng() % 12];
  }
  std::string text = ">long\n";
  // Wrapped at 70 bases per line.
  for (std::size_t i = 0; i < seq.size(); i += 70) text += seq.substr(i, 70) + "\n";
  for (const std::uint64_t k : {15u, 21u, 32u}) {
    // 60000 bases give at most 60000 distinct k-mers, so num_hashes 100000 keeps every k-mer,
    // while 300 exercises the cutoff.
    for (const std::uint64_t num_hashes : {300u, 100000u}) {
      const auto kavrine = stream(options(k, num_hashes), text, {1000, 77});
      EXPECT_EQ(kavrine.at(0).hashes, MinHashSketcher(k, num_hashes, seeded_keys(42)).sketch(seq).hashes)
          << "k=" << k << ", num_hashes=" << num_hashes;
      // The MurmurHash3 reference sees upper-cased text, because ref_kmers skips lower-case
      // windows. The streamer fed the mixed-case text must hash lower case as upper case.
      std::string upper = seq;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const auto murmur = stream(options(k, num_hashes, HashKind::kMurmur3), text, {4096});
      EXPECT_EQ(murmur.at(0).hashes, ref_murmur_sketch({upper}, k, num_hashes))
          << "k=" << k << ", num_hashes=" << num_hashes;
    }
  }
}

TEST(StreamSketchTest, MinCountKeepsKmersSeenOftenEnough) {
  std::mt19937_64 rng(10);
  // Reads drawn from a short genome (repeated k-mers) plus random errors (seen once).
  std::string genome;
  // A 3000-base genome. Four hundred reads of 100 bases cover it about thirteen times over, so
  // true k-mers repeat. Half the reads get one random substitution, which may leave the base
  // unchanged.
  for (int i = 0; i < 3000; ++i) genome += "ACGT"[rng() % 4];
  std::string text;
  std::vector<std::string> reads;
  for (int r = 0; r < 400; ++r) {
    const std::size_t at = rng() % (genome.size() - 100);
    std::string read = genome.substr(at, 100);
    if (rng() % 2) read[rng() % 100] = "ACGT"[rng() % 4];
    reads.push_back(read);
    // Each read becomes a four-line FASTQ record with an all-'I' quality.
    text += "@r" + std::to_string(r) + "\n" + read + "\n+\n" + std::string(100, 'I') + "\n";
  }
  // min_count 1 keeps everything, while 10 keeps only k-mers covered often. Each is checked
  // against the same counted reference, with and without the num_hashes cutoff binding.
  for (const std::uint64_t min_count : {1u, 2u, 3u, 10u}) {
    for (const std::uint64_t num_hashes : {50u, 1000u, 100000u}) {
      const auto streamed =
          stream(options(21, num_hashes, HashKind::kMurmur3, false, min_count), text, {977});
      EXPECT_EQ(streamed.at(0).hashes, ref_murmur_sketch(reads, 21, num_hashes, min_count))
          << "min_count=" << min_count << " num_hashes=" << num_hashes;
    }
  }
}

TEST(StreamSketchTest, FastqLayouts) {
  // Each text holds the records "a" = ACGTACGTAC and "b" = GGGTTTAAAC in some FASTQ layout.
  const std::string expected_a = "ACGTACGTAC", expected_b = "GGGTTTAAAC";
  const std::string_view texts[] = {
      "@a\nACGTACGTAC\n+\nIIIIIIIIII\n@b\nGGGTTTAAAC\n+\nIIIIIIIIII\n",
      "@a desc\r\nACGTACGTAC\r\n+a desc\r\nIIIIIIIIII\r\n@b\r\nGGGTTTAAAC\r\n+\r\nIIIIIIIIII",
      "@a\nACGTA\nCGTAC\n+\n@IIII\nIIIII\n\n@b\nGGGTT\nTAAAC\n+\nIIIIIIIIII\n",  // '@' starts a quality line
      "\n\n@a\nacgtacgtac\n+\n++++++++++\n@b\nGGGTTTAAAC\n+\nIIIIIIIIII\n",
  };
  const MinHashSketcher reference(5, 100, seeded_keys(42));
  for (const std::string_view text : texts) {
    // Three-byte pieces split every record marker, CRLF pair and line.
    const auto streamed = stream(options(5, 100), text, {3});
    ASSERT_EQ(streamed.size(), 2u) << text;
    EXPECT_EQ(streamed[0].name, "a");
    EXPECT_EQ(streamed[1].name, "b");
    EXPECT_EQ(streamed[0].hashes, reference.sketch(expected_a).hashes) << text;
    EXPECT_EQ(streamed[1].hashes, reference.sketch(expected_b).hashes) << text;
    // Only the first record's length is checked: 10 bases, which is at least k = 5.
    EXPECT_EQ(streamed[0].length, 10u);
  }
}

TEST(StreamSketchTest, RefusedTexts) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "no FASTA or FASTQ record"},
      {"  \n\n", "no FASTA or FASTQ record"},
      {"ACGT\n>a\nACGT\n", "not FASTA or FASTQ: the text starts with 'A' at line 1"},
      {"\n\n{\"json\": 1}", "not FASTA or FASTQ: the text starts with '{' at line 3"},
      {"\x1f\x8b\x08", "not FASTA or FASTQ: the text starts with byte 0x1f at line 1"},
      {"@a\nACGT\n+\nIIII\nACGT\n",
       "malformed FASTQ: expected '@' to start a record, found 'A' at line 5"},
      {"@a\nACGT\n+\nII", "malformed FASTQ: the last record ends before its quality is complete"},
      {"@a\nACGT\n", "malformed FASTQ: the last record ends before its quality is complete"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(first_error(options(5, 10), c.text), HasSubstr(c.message)) << c.text;
  }
}

TEST(StreamSketchTest, RecordsShorterThanKHaveNoLength) {
  // Mash's count: records of 6, 20 and 400 bases with k = 21 make a file of length 400. Bytes
  // that break k-mers (N) count; white space does not.
  std::string long_record(400, 'A');
  // A 400-letter ACGT record from a fixed formula, free of N.
  for (std::size_t i = 0; i < long_record.size(); ++i) long_record[i] = "ACGT"[(i * 7 + i / 5) % 4];
  // Record b is 10 letters plus "NNNNNACGTA", 20 counted bytes. Record d is 19 Cs, then a space
  // and CRLF, then "CC": 21 bases, because the space and CR are not counted.
  const std::string text = ">a\nACGTAC\n>b\nACGTACGTAC\nNNNNNACGTA\n>c\n" + long_record + "\n>d\n" +
                           std::string(19, 'C') + " \r\nCC\n";
  const auto joined = stream(options(21, 100, HashKind::kKavrine, false), text, {5});
  ASSERT_EQ(joined.size(), 1u);
  // k = 21 drops a (6) and b (20) as shorter than k. The joined length is 400 from c plus 21 from
  // d, and all four records still count in `records`.
  EXPECT_EQ(joined[0].length, 400u + 21u);
  EXPECT_EQ(joined[0].records, 4u);
  const auto per_record = stream(options(21, 100), text, {7});
  ASSERT_EQ(per_record.size(), 4u);
  const std::uint64_t expected[] = {0, 0, 400, 21};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(per_record[i].length, expected[i]) << i;
  // With k = 5 both short records reach k, so a counts 6 bases and b counts 20, its Ns included.
  const auto k5 = stream(options(5, 100), text, {7});
  EXPECT_EQ(k5[0].length, 6u);
  // In the byte test that follows, ACG, TA and CC make 7 counted bytes. \x01, \v, \xce and \x7f
  // break k-mers without counting. The string is split after \xce so the hex escape cannot take
  // the following Cs as hex digits.
  EXPECT_EQ(k5[1].length, 20u);
  // Control bytes and bytes above 0x7e break k-mers but are not counted (Mash keeps printable
  // bytes only).
  EXPECT_EQ(stream(options(5, 100),
                   ">a\nACG\x01\vTA\xce"
                   "CC\x7f\n")
                .at(0)
                .length,
            7u);
}

TEST(StreamSketchTest, MinCountLeavesFastaAloneWhenAskedTo) {
  // min_count_in_fasta false: FASTQ text (reads) is filtered, FASTA text (genomes) keeps every
  // k-mer, and each sketch says which filter made it.
  const std::string seq = "ACGTTGCAAGGCTTACCGATCGGATCCAGTAGGCATTACAG";
  const std::string fasta = ">g\n" + seq + "\n";
  const std::string fastq = "@r\n" + seq + "\n+\n" + std::string(seq.size(), 'I') + "\n";
  // min_count 2 with min_count_in_fasta false: the filter is chosen by the detected format of the
  // text.
  StreamOptions o = options(11, 1000, HashKind::kMurmur3, false, 2);
  o.min_count_in_fasta = false;
  const auto genome = stream(o, fasta, {3});
  const auto reads = stream(o, fastq, {3});
  // The reference is the same FASTA sketched with min_count 1, which the unfiltered genome sketch
  // must equal.
  const auto unfiltered = stream(options(11, 1000, HashKind::kMurmur3, false), fasta);
  EXPECT_EQ(genome.at(0).hashes, unfiltered.at(0).hashes);
  EXPECT_EQ(genome[0].min_count, 1u);
  EXPECT_EQ(genome[0].format, TextFormat::kFasta);
  EXPECT_TRUE(reads.at(0).hashes.empty());  // every k-mer of the one read is seen once
  EXPECT_EQ(reads[0].min_count, 2u);
  EXPECT_EQ(reads[0].format, TextFormat::kFastq);
  // With min_count_in_fasta true, the genome's single-copy k-mers are filtered too, and the sketch
  // reports min_count 2.
  o.min_count_in_fasta = true;
  EXPECT_TRUE(stream(o, fasta).at(0).hashes.empty());
  EXPECT_EQ(stream(o, fasta).at(0).min_count, 2u);
}

TEST(StreamSketchTest, ProteinLettersAreCounted) {
  // The protein record has no run of five ACGT letters, so it gives no hashes. The DNA record's N,
  // R and Y must not count as protein letters.
  const auto streamed = stream(options(5, 10), ">p\nMEEPQSDPSVEPPLSQETFSDLWKLL\n>d\nACGTNNRYACGT\n");
  ASSERT_EQ(streamed.size(), 2u);
  EXPECT_GT(streamed[0].protein_letters, streamed[0].length / 3);
  EXPECT_TRUE(streamed[0].hashes.empty());
  EXPECT_EQ(streamed[1].protein_letters, 0u);
}

}  // namespace
}  // namespace kavrine

namespace kavrine {
namespace {

// Sketches every part on its own, as the parallel path does, and merges the results.
std::vector<StreamedSketch> sketch_in_parts(const StreamOptions& o, std::string_view text,
                                            std::uint64_t part_size) {
  // Parts must tile the text: each starts where the previous one stopped, and the last ends at
  // text.size().
  const auto parts = plan_fasta_parts(text, o.k, o.per_record, part_size);
  std::vector<StreamedSketch> merged;
  std::uint64_t expected_start = 0;
  std::uint64_t cut = 0;  // bytes so far of a record continued in the next part
  for (const FastaPart& part : parts) {
    EXPECT_EQ(part.start, expected_start);
    expected_start = part.stop;
    StreamSketcher sketcher(o);
    // A part beginning inside a record gets that record's context and line-start flag, so it
    // continues the record instead of expecting a header.
    if (part.inside_record) sketcher.resume_fasta_record(part.context, part.at_line_start);
    EXPECT_FALSE(sketcher.feed(text.substr(part.start, part.stop - part.start)).has_value());
    // The next part continues this record when its inside_record is set. The address comparison
    // works because parts is a contiguous vector.
    const bool open_end = &part != &parts.back() && (&part + 1)->inside_record;
    if (open_end) sketcher.open_end();
    EXPECT_FALSE(sketcher.finish().has_value());
    for (StreamedSketch& s : sketcher.take()) {
      // A record cut between parts: its pieces are added up, then counted when k or longer.
      cut += s.head_length;
      if (s.head_ended) {
        s.length += cut >= o.k ? cut : 0;
        cut = 0;
      }
      cut += s.tail_length;
      // Per record, the sketches are appended in order. For the whole file, the first sketch
      // becomes the merged one and later ones fold into it.
      if (o.per_record || merged.empty()) {
        merged.push_back(std::move(s));
        continue;
      }
      StreamedSketch& m = merged.front();
      m.length += s.length;
      m.records += s.records;
      std::vector<std::uint64_t> all;
      // The inputs are sorted with no repeats, so the union has each hash once. Each part keeps
      // its own smallest values, so truncating the union to num_hashes gives the bottom-k of the
      // whole text.
      std::set_union(m.hashes.begin(), m.hashes.end(), s.hashes.begin(), s.hashes.end(),
                     std::back_inserter(all));
      if (all.size() > o.num_hashes) all.resize(o.num_hashes);
      m.hashes = std::move(all);
    }
  }
  EXPECT_EQ(expected_start, text.size());
  return merged;
}

TEST(FastaPartsTest, PartsSketchedApartEqualTheWhole) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 60; ++trial) {
    std::string text = random_fasta(rng, 1 + static_cast<int>(rng() % 8));
    // Every third text opens with a 2000–4999 base single-line record, so parts cut inside one
    // long line.
    if (trial % 3 == 0) text = ">one line\n" + std::string(2000 + rng() % 3000, 'A') + "\n" + text;
    // About a third of the upper-case 'A's become C, G or T, breaking long runs of one letter. The
    // generated headers contain no upper-case 'A'.
    for (char& c : text) {
      if (c == 'A' && rng() % 3 == 0) c = "CGT"[rng() % 3];
    }
    const bool per_record = trial % 2 == 0;
    const StreamOptions o = options(1 + rng() % 32, 1 + rng() % 500, HashKind::kKavrine, per_record);
    const auto whole = stream(o, text);
    // Part sizes from 1 to 700 bytes cut records, lines and headers at random places.
    const auto parted = sketch_in_parts(o, text, 1 + rng() % 700);
    ASSERT_EQ(parted.size(), whole.size()) << trial;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(parted[i].hashes, whole[i].hashes) << "trial " << trial << " sketch " << i;
      EXPECT_EQ(parted[i].length, whole[i].length) << trial;
      EXPECT_EQ(parted[i].records, whole[i].records) << trial;
      EXPECT_EQ(parted[i].name, whole[i].name) << trial;
    }
  }
}

// Blank lines and lines of spaces between sequence lines, and one long line: the context of a cut
// may lie several lines or several cuts back.
std::string spaced_fasta(std::mt19937_64& rng) {
  // Record one is a run of 1 to 900 Cs, then 40 short lines of 0 to 5 bases, about a third of them
  // preceded by blank and whitespace-only lines. Record two is 0 to 2999 Gs, so it may be empty.
  std::string text = ">one\n" + std::string(1 + rng() % 900, 'C');
  for (int line = 0; line < 40; ++line) {
    text += rng() % 3 == 0 ? "\n\n  \t\n" : "\n";
    for (std::size_t i = rng() % 6; i > 0; --i) text += "ACGT"[rng() % 4];
  }
  return text + "\n>two\n" + std::string(rng() % 3000, 'G') + "\n";
}

TEST(FastaPartsTest, SpacedAndLongLinesSketchedApartEqualTheWhole) {
  std::mt19937_64 rng(12);
  for (int trial = 0; trial < 60; ++trial) {
    const std::string text = spaced_fasta(rng);
    const StreamOptions o = options(1 + rng() % 32, 1 + rng() % 500, HashKind::kKavrine, trial % 2 == 0);
    const auto whole = stream(o, text);
    // Parts of at most 50 bytes often fall inside the blank stretches, where the needed context
    // lies several lines or parts back.
    const auto parted = sketch_in_parts(o, text, 1 + rng() % 50);
    ASSERT_EQ(parted.size(), whole.size()) << trial;
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(parted[i].hashes, whole[i].hashes) << trial;
  }
}

// The plan read from a file through pread equals the plan of the same text in memory.
TEST(FastaPartsTest, FilePlanEqualsMemoryPlan) {
  std::mt19937_64 rng(13);
  char path[] = "/tmp/kavrine_parts_XXXXXX";
  // The file is unlinked right after creation. The descriptor stays usable, and the file goes away
  // when it is closed.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  for (int trial = 0; trial < 40; ++trial) {
    std::string text = trial % 2 ? spaced_fasta(rng)
                                 : random_fasta(rng, 1 + static_cast<int>(rng() % 8));
    // Texts beyond one read block, with lines longer than a block.
    if (trial % 5 == 0) text += ">long\n" + std::string(200000 + rng() % 100000, 'T') + "\n";
    // Truncating and then writing at offset 0 leaves exactly this trial's text in the file.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    // Part sizes run from 1 to a third of the text plus one, so every text is cut into several
    // parts.
    const std::uint64_t k = 1 + rng() % 32, part = 1 + rng() % (text.size() / 3 + 1);
    for (const bool at_records : {false, true}) {
      const auto memory = plan_fasta_parts(text, k, at_records, part);
      auto file = plan_fasta_file_parts(fd, text.size(), k, at_records, part);
      ASSERT_TRUE(file.ok()) << trial;
      ASSERT_EQ(file.value().size(), memory.size()) << trial;
      for (std::size_t i = 0; i < memory.size(); ++i) {
        EXPECT_EQ(file.value()[i].start, memory[i].start) << trial;
        EXPECT_EQ(file.value()[i].stop, memory[i].stop) << trial;
        EXPECT_EQ(file.value()[i].inside_record, memory[i].inside_record) << trial;
        EXPECT_EQ(file.value()[i].at_line_start, memory[i].at_line_start) << trial;
        EXPECT_EQ(file.value()[i].context, memory[i].context) << trial;
      }
    }
  }
  // A file shorter than the size it is planned for is an error, not a signal or a wrong plan.
  const std::string text = ">a\n" + std::string(300000, 'A') + "\n";
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  // Only the first 1000 bytes are written while the plan asks for the full size, so reading runs
  // past the end of the file.
  ASSERT_EQ(::pwrite(fd, text.data(), 1000, 0), 1000);
  auto shrunk = plan_fasta_file_parts(fd, text.size(), 21, false, 10000);
  ASSERT_FALSE(shrunk.ok());
  EXPECT_EQ(shrunk.error().message(), "the file became shorter while it was read");
  ::close(fd);
}

TEST(FastaPartsTest, NonFastaAndSmallTextsAreOnePart) {
  // FASTQ text stays one part even with a part size of 2 bytes.
  EXPECT_EQ(plan_fasta_parts("@r\nACGT\n+\nIIII\n", 5, false, 2).size(), 1u);
  EXPECT_EQ(plan_fasta_parts(">a\nACGT\n", 5, false, 100).size(), 1u);
  // A 1004-byte FASTA record with 100-byte parts must be cut into more than five parts.
  EXPECT_GT(plan_fasta_parts(">a\n" + std::string(1000, 'A') + "\n", 5, false, 100).size(), 5u);
}

}  // namespace
}  // namespace kavrine
