// MinHash sketches under fixed keys, checked against a plain reference: the distinct canonical codes
// of kmer_reference.hpp, each hashed, sorted, the first num_hashes kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.hpp"
#include "instruction_sets.hpp"
#include "kmer_reference.hpp"
#include "sketch.hpp"

namespace kavrine {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The largest 64-bit value serves as num_hashes meaning no limit, as the widest cutoff or ceiling,
// and as an out-of-range k whose full decimal form the error message must print.
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------------------------
// Plain reference

using test::reference_distinct_codes;

// Builds the expected sketch the slow way: the distinct canonical codes come from the reference as
// a set, each is hashed with kmer_hash under `keys`, the hashes are sorted ascending and cut to
// num_hashes. The cast in the resize only runs when num_hashes is below the vector's size, so it
// fits in size_t; with num_hashes kAll nothing is cut.
std::vector<std::uint64_t> ref_sketch(std::string_view seq, std::size_t k, std::uint64_t num_hashes,
                                      const HashKeys& keys) {
  std::vector<std::uint64_t> hashes;
  for (const std::uint64_t code : reference_distinct_codes(seq, k))
    hashes.push_back(kmer_hash(code, keys));
  std::sort(hashes.begin(), hashes.end());
  if (hashes.size() > num_hashes) hashes.resize(static_cast<std::size_t>(num_hashes));
  return hashes;
}

// Each character is drawn by index modulo the alphabet size, so a character listed several times
// is drawn more often: "ACGTNNNNNN" gives N in six of ten draws on average.
std::string random_dna(std::mt19937_64& rng, std::size_t length, std::string_view alphabet = "ACGT") {
  std::string s(length, 'A');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

// Walks the input backwards and complements A, C, G and T in either case, keeping the case; any
// other byte is copied unchanged to its mirrored position, so breaks such as N stay between the
// same k-mers.
std::string reverse_complement(std::string_view s) {
  std::string out;
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    switch (*it) {
      case 'A': out += 'T'; break;
      case 'C': out += 'G'; break;
      case 'G': out += 'C'; break;
      case 'T': out += 'A'; break;
      case 'a': out += 't'; break;
      case 'c': out += 'g'; break;
      case 'g': out += 'c'; break;
      case 't': out += 'a'; break;
      default: out += *it;
    }
  }
  return out;
}

// Every reference and engine test below repeats under each of these three fixed key pairs.
const HashKeys kKeySets[] = {
    {0, 0},
    {0x0123456789abcdefULL, 0xfedcba9876543210ULL},
    {~0ULL, ~0ULL},
};

// ---------------------------------------------------------------------------------------------
// Construction checks

struct CheckCase {
  // Passed to the constructor unchecked, so the table can hold 0 and values above 32.
  std::uint64_t k;
  std::uint64_t num_hashes;
  const char* message;  // nullptr: accepted
};

class SketchCheckTest : public ::testing::TestWithParam<CheckCase> {};

// When both values are invalid, as in k 0 with num_hashes 0, only the k message is expected, which
// pins the order of the checks. Both constructor forms, with the process keys and with explicit
// keys, must throw the same exact text; accepted pairs are read back through encoder().k() and
// num_hashes().
TEST_P(SketchCheckTest, ChecksKThenNumHashes) {
  const CheckCase& c = GetParam();
  if (c.message == nullptr) {
    const MinHashSketcher sketcher(c.k, c.num_hashes);
    EXPECT_EQ(sketcher.encoder().k(), c.k);
    EXPECT_EQ(sketcher.num_hashes(), c.num_hashes);
  } else {
    EXPECT_THAT([&] { MinHashSketcher(c.k, c.num_hashes); },
                ThrowsMessage<InternalFailure>(StrEq(c.message)));
    EXPECT_THAT(
        [&] {
          MinHashSketcher(c.k, c.num_hashes, HashKeys{1, 2});
        },
        ThrowsMessage<InternalFailure>(StrEq(c.message)));
  }
}

// Case {40, 0} expects the k message although num_hashes is also invalid; case {21, 0} reaches the
// num_hashes check only because k is valid.
INSTANTIATE_TEST_SUITE_P(
    Table, SketchCheckTest,
    ::testing::Values(CheckCase{0, 1, "k must be in [1, 32], got 0"},
                      CheckCase{0, 0, "k must be in [1, 32], got 0"},
                      CheckCase{33, 1, "k must be in [1, 32], got 33"},
                      CheckCase{40, 0, "k must be in [1, 32], got 40"},
                      CheckCase{kAll, 0, "k must be in [1, 32], got 18446744073709551615"},
                      CheckCase{21, 0, "num_hashes must be > 0"},
                      CheckCase{1, 0, "num_hashes must be > 0"}, CheckCase{1, 1, nullptr},
                      CheckCase{32, 1, nullptr}, CheckCase{21, kAll, nullptr},
                      // Large sizes are refused only when a sequence is sketched.
                      CheckCase{21, (1ULL << 60) - 1, nullptr}));

// ---------------------------------------------------------------------------------------------
// Against the reference

struct SequenceCase {
  const char* name;
  std::string seq;
};

// Rebuilt on every call from the same seed, so each key set and table row sees identical
// sequences. The cases cover no windows at all, one k-mer repeated, periods of two and four bases,
// random text, mixed case with non-ACGT bytes, windows mostly broken, and a sequence whose every
// k-mer occurs twice.
std::vector<SequenceCase> sequence_cases() {
  std::mt19937_64 rng(20240601);
  std::vector<SequenceCase> cases = {
      {"empty", ""},
      {"one_base", "A"},
      {"no_bases", "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"},
      {"repeat_a", std::string(3000, 'A')},
      {"dinucleotide",
       [] {
         std::string s;
         for (int i = 0; i < 1500; ++i) s += "AC";
         return s;
       }()},
      {"palindromes",
       [] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "ACGT";
         return s;
       }()},
  };
  cases.push_back({"random_200", random_dna(rng, 200)});
  cases.push_back({"random_5000", random_dna(rng, 5000)});
  cases.push_back({"mixed_case_and_breaks", random_dna(rng, 4000, "ACGTacgtNRY-")});
  cases.push_back({"mostly_breaks", random_dna(rng, 3000, "ACGTNNNNNN")});
  std::string twice = random_dna(rng, 1500);
  // The N between the two copies breaks the window, so no k-mer spans the join and the distinct
  // k-mers are exactly those of one copy.
  cases.push_back({"same_kmers_twice", twice + "N" + twice});
  return cases;
}

struct ReferenceCase {
  std::uint64_t k;
  std::uint64_t num_hashes;
};

class SketchReferenceTest : public ::testing::TestWithParam<ReferenceCase> {};

// For every key set and sequence the sketch must equal the reference, hold min(distinct k-mers,
// num_hashes) hashes, and keep a capacity bounded by the window count: the 200-base sequence at k
// 21 has 180 windows, so capacity at most 181 even when num_hashes is 1024 or kAll.
TEST_P(SketchReferenceTest, EqualsBottomOfHashedDistinctCodes) {
  const ReferenceCase& c = GetParam();
  for (const HashKeys& keys : kKeySets) {
    const MinHashSketcher sketcher(c.k, c.num_hashes, keys);
    for (const SequenceCase& s : sequence_cases()) {
      SCOPED_TRACE(s.name);
      const MinHashSketch sketch = sketcher.sketch(s.seq);
      const std::size_t distinct = reference_distinct_codes(s.seq, c.k).size();
      EXPECT_EQ(sketch.hashes, ref_sketch(s.seq, c.k, c.num_hashes, keys));
      if (distinct < c.num_hashes) {
        EXPECT_EQ(sketch.hashes.size(), distinct);  // every k-mer is in the sketch
      } else {
        EXPECT_EQ(sketch.hashes.size(), c.num_hashes);  // a full sketch
      }
      // What the sketch keeps in memory is bounded by the windows, not by num_hashes.
      const std::size_t windows = s.seq.size() >= c.k ? s.seq.size() - c.k + 1 : 0;
      EXPECT_LE(sketch.hashes.capacity(), windows + 1);
    }
  }
}

// Rows put num_hashes both below and above the number of distinct k-mers; k 1 has at most four
// distinct codes, so num_hashes 5 always yields an under-full sketch, while kAll keeps everything
// for k 21 and 7.
INSTANTIATE_TEST_SUITE_P(Table, SketchReferenceTest,
                         ::testing::Values(ReferenceCase{1, 1}, ReferenceCase{1, 5}, ReferenceCase{2, 3},
                                           ReferenceCase{5, 1}, ReferenceCase{5, 100},
                                           ReferenceCase{11, 7}, ReferenceCase{11, 1024},
                                           ReferenceCase{16, 256}, ReferenceCase{21, 1},
                                           ReferenceCase{21, 2}, ReferenceCase{21, 1024},
                                           ReferenceCase{31, 300}, ReferenceCase{32, 1024},
                                           ReferenceCase{21, kAll}, ReferenceCase{7, kAll}));

// The expected value is the minimum hash over all distinct codes, found by a linear scan rather
// than a sort, and must be the sketch's only element.
TEST(SketchTest, NumHashesOneHoldsTheSingleSmallestHash) {
  std::mt19937_64 rng(7);
  const std::string seq = random_dna(rng, 10000);
  const HashKeys keys{0x9e3779b97f4a7c15ULL, 0x632be59bd9b4e019ULL};
  std::uint64_t smallest = kAll;
  for (const std::uint64_t code : reference_distinct_codes(seq, 21)) {
    smallest = std::min(smallest, kmer_hash(code, keys));
  }
  const MinHashSketch sketch = MinHashSketcher(21, 1, keys).sketch(seq);
  EXPECT_THAT(sketch.hashes, ::testing::ElementsAre(smallest));
}

// Canonical codes make the sketch independent of strand, and the sketch keeps distinct k-mers
// only, so three copies joined by N, one reverse complemented, give the same set of k-mers in
// another order and with other counts.
TEST(SketchTest, ReverseComplementAndReorderingGiveTheSameSketch) {
  std::mt19937_64 rng(11);
  const MinHashSketcher sketcher(21, 64, HashKeys{3, 5});
  for (int trial = 0; trial < 20; ++trial) {
    const std::string seq = random_dna(rng, 100 + rng() % 3000, "ACGTacgtN");
    const MinHashSketch forward = sketcher.sketch(seq);
    EXPECT_EQ(sketcher.sketch(reverse_complement(seq)).hashes, forward.hashes);
    // The same k-mers with other multiplicities and in another order.
    EXPECT_EQ(sketcher.sketch(reverse_complement(seq) + "N" + seq + "N" + seq).hashes, forward.hashes);
  }
}

// At k 21: the empty string has no window, 20 bases are one short, the 25-byte string has its N
// after 10 bases so neither side (10 and 14 bases) holds a window, and the all-N string has no
// bases.
TEST(SketchTest, ShortAndBaseFreeSequencesGiveEmptySketches) {
  const MinHashSketcher sketcher(21, 1024, HashKeys{1, 2});
  for (const std::string seq :
       {"", "ACGTACGTACGTACGTACGT", "ACGTACGTACNGTACGTACGTACGT", "NNNNNNNNNNNNNNNNNNNNNNNNNN"}) {
    const MinHashSketch sketch = sketcher.sketch(seq);
    EXPECT_TRUE(sketch.hashes.empty()) << seq;
  }
}

// One sketch per record, in input order; lengths from rng() % 2000 can be 0 or below k 15, and an
// empty list gives an empty result.
TEST(SketchTest, SketchRecordsKeepsInputOrder) {
  std::mt19937_64 rng(13);
  std::vector<FastaRecord> records;
  for (int i = 0; i < 12; ++i) {
    records.push_back({"r" + std::to_string(i), random_dna(rng, rng() % 2000)});
  }
  // A duplicate sequence must give the same hashes again rather than being merged with record 3.
  records.push_back({"dup", records[3].seq});
  // A record with an empty id and an empty sequence still yields its own, empty, sketch.
  records.push_back({"", ""});
  const MinHashSketcher sketcher(15, 50, HashKeys{17, 19});
  const std::vector<MinHashSketch> sketches = sketcher.sketch_records(records);
  ASSERT_EQ(sketches.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(sketches[i].hashes, ref_sketch(records[i].seq, 15, 50, HashKeys{17, 19})) << i;
  }
  EXPECT_TRUE(sketcher.sketch_records({}).empty());
}

// The bottom `num_hashes` of the hashes of `codes`, ascending.
std::vector<std::uint64_t> ref_bottom(const std::set<std::uint64_t>& codes, std::uint64_t num_hashes,
                                      const HashKeys& keys) {
  // The caller passes codes computed once, so the long test reuses one set of codes across five
  // values of num_hashes.
  std::vector<std::uint64_t> hashes;
  for (const std::uint64_t code : codes) hashes.push_back(kmer_hash(code, keys));
  std::sort(hashes.begin(), hashes.end());
  if (hashes.size() > num_hashes) hashes.resize(static_cast<std::size_t>(num_hashes));
  return hashes;
}

// Reserves the final size up front; times 0 returns an empty string.
std::string repeated(std::string_view unit, std::size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// Long sequences on every path of the selection: few distinct k-mers repeated all along (the pass
// under a ceiling gives up, repeats are dropped before buffering), low complexity after a diverse
// start and before a diverse end, windows broken by other bytes, and diverse sequences (one pass).
TEST(SketchTest, LongLowComplexityAndDiverseSequencesEqualTheReference) {
  std::mt19937_64 rng(41);
  const std::string unit997 = random_dna(rng, 997);
  const std::string unit5000 = random_dna(rng, 5000);
  std::string copies;
  // Each of the 40 copies of the 5000-base unit has one position overwritten by a random base,
  // possibly the same one, so most k-mers repeat across copies and a few new ones appear near each
  // change.
  for (int i = 0; i < 40; ++i) {
    std::string copy = unit5000;
    copy[rng() % copy.size()] = "ACGT"[rng() % 4];
    copies += copy;
  }
  // A period-2 sequence has windows of only two forms, so "dinucleotide" holds at most two
  // distinct k-mers across 200000 bases at any k.
  const std::vector<SequenceCase> cases = {
      {"dinucleotide", repeated("AC", 100000)},
      {"period_997", repeated(unit997, 200)},
      {"period_5000", repeated(unit5000, 40)},
      {"mutated_copies", copies},
      {"diverse_then_repeat", random_dna(rng, 30000) + repeated("AC", 90000)},
      {"repeat_then_diverse", repeated("acgTT", 40000) + random_dna(rng, 30000)},
      {"sparse_bases", random_dna(rng, 200000, "ACGTACGTACGTACGTN")},
      {"diverse", random_dna(rng, 200000, "ACGTacgt")},
  };
  const HashKeys keys{0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};
  // Codes are computed once per k and case, then five values of num_hashes from 1 to kAll are
  // checked against them.
  for (const std::uint64_t k : {5u, 11u, 21u, 31u}) {
    for (const SequenceCase& c : cases) {
      const std::set<std::uint64_t> codes = reference_distinct_codes(c.seq, k);
      for (const std::uint64_t num_hashes :
           {std::uint64_t{1}, std::uint64_t{16}, std::uint64_t{1024}, std::uint64_t{4096}, kAll}) {
        SCOPED_TRACE(std::string(c.name) + " k " + std::to_string(k) + " num_hashes " +
                     std::to_string(num_hashes));
        const MinHashSketch sketch = MinHashSketcher(k, num_hashes, keys).sketch(c.seq);
        // ASSERT stops the test at the first mismatch, before the other num_hashes values of that
        // case add more failures.
        ASSERT_EQ(sketch.hashes, ref_bottom(codes, num_hashes, keys));
        EXPECT_EQ(sketch.hashes.size(), std::min<std::uint64_t>(codes.size(), num_hashes));
      }
    }
  }
}

// FASTA text of random records that touch every layout rule on the way to the sketch: headers in
// and out of place, lines wrapped at any width (a k-mer spans line breaks), CR LF, blank and
// whitespace-only lines, inner and Unicode whitespace, lower case, non-ACGT and non-ASCII bytes,
// empty records, records shorter than k, and records longer than a piece, some low-complexity.
std::string random_fasta_text(std::mt19937_64& rng) {
  // Header lines in several layouts, including leading whitespace, a description, an empty name
  // and surrounding tabs; the record index is appended to each.
  static const char* const kHeaders[] = {">r", " >r", ">r desc", ">\xC2\xA0r", ">", "> x y", "\t>r\t"};
  static const char* const kNoise[] = {" ", "\t", "\x0B",         "\xC2\xA0", "\xC3\xA9",
                                       "N", "-",  "\xE3\x80\x80", "\f"};
  std::string out;
  // About one input in three has text before the first header.
  if (rng() % 3 == 0) out += "text before\n; the first header\n\n";
  // Zero to five records, so some inputs hold no record at all.
  const int records = static_cast<int>(rng() % 6);
  for (int r = 0; r < records; ++r) {
    // The line ending is chosen per record, so one text can mix LF and CR LF.
    const std::string eol = rng() % 4 == 0 ? "\r\n" : "\n";
    out += std::string(kHeaders[rng() % std::size(kHeaders)]) + std::to_string(r) + eol;
    std::string seq;
    // Case 1 gives 0 to 39 bases, around every k used; case 3 gives 70000 to 199999 bases, and the
    // count of records longer than StrictSequence::kPiece checks that such lengths occur.
    switch (rng() % 6) {
      case 0: break;                                                 // empty
      case 1: seq = random_dna(rng, rng() % 40, "ACGTacgt"); break;  // around k
      case 2: seq = random_dna(rng, 100 + rng() % 3000, "ACGTacgtNn"); break;
      case 3: seq = random_dna(rng, 70000 + rng() % 130000, "ACGTACGTACGTacgtN"); break;
      case 4: seq = repeated("ACGGT", 14000 + rng() % 30000); break;
      default: seq = repeated(random_dna(rng, 1 + rng() % 300), 1 + rng() % 500); break;
    }
    // Cuts and insertions stay off continuation bytes, so every line is UTF-8.
    const auto char_start = [&seq](std::size_t at) {
      while (at < seq.size() && (static_cast<unsigned char>(seq[at]) & 0xC0) == 0x80) ++at;
      return at;
    };
    // Up to five noise strings are inserted; an empty sequence is skipped, which also keeps rng()
    // % seq.size() from dividing by zero.
    for (int i = static_cast<int>(rng() % 6); i > 0 && !seq.empty(); --i) {
      seq.insert(char_start(rng() % seq.size()), kNoise[rng() % std::size(kNoise)]);
    }
    // Widths 1 to 3 put line breaks inside almost every k-mer; seq.size() + 1 keeps the whole
    // sequence on one line.
    const std::size_t widths[] = {1, 2, 3, 60, 80, 1000, seq.size() + 1};
    const std::size_t width = widths[rng() % std::size(widths)];
    // end is moved forward to the next character start, so a multi-byte character is never split:
    // with width 1 a two-byte character becomes a two-byte line.
    for (std::size_t at = 0, end; at < seq.size(); at = end) {
      end = char_start(std::min(seq.size(), at + width));
      const std::string_view line = std::string_view(seq).substr(at, end - at);
      // Only pad values 0 to 3 add whitespace before or after the line; the other twelve of
      // sixteen add none.
      const int pad = static_cast<int>(rng() % 16);
      if (pad == 0) out += " ";
      if (pad == 1) out += "\xC2\xA0";
      out += line;
      if (pad == 2) out += "\x0B";
      if (pad == 3) out += "\xE2\x80\xA8";
      out += eol;
      // About one line in 50 is followed by an empty line or a whitespace-only line.
      if (rng() % 50 == 0) out += rng() % 2 ? eol : "  \xE3\x80\x80" + eol;
    }
  }
  // With no line end after it, the text ends in the middle of a line.
  if (rng() % 4 == 0) out += "TAIL";  // no line feed after the last line
  return out;
}

// Each random text is read two ways, parsed into records and indexed into record texts; both must
// succeed with the same record count, the ids must match, and sketching the texts must give the
// same hashes as sketching the parsed records. The parameters cycle with iter % 6 and the keys are
// drawn afresh for each input.
TEST(SketchTest, RecordsReadAsTextEqualParsedRecords) {
  std::mt19937_64 rng(43);
  struct Params {
    std::uint64_t k, num_hashes;
  };
  const Params params[] = {{21, 1024}, {21, 1}, {5, 16}, {11, 64}, {31, kAll}, {1, 3}};
  std::size_t long_records = 0;
  for (int iter = 0; iter < 150; ++iter) {
    const std::string text = random_fasta_text(rng);
    auto parsed = read_strict_fasta(text);
    auto indexed = index_strict_fasta(text);
    ASSERT_TRUE(parsed.ok());
    ASSERT_TRUE(indexed.ok());
    ASSERT_EQ(parsed.value().size(), indexed.value().size());
    for (const FastaRecord& record : parsed.value())
      long_records += record.seq.size() > StrictSequence::kPiece;
    const Params& p = params[iter % std::size(params)];
    const MinHashSketcher sketcher(p.k, p.num_hashes, HashKeys{rng(), rng()});
    const std::vector<MinHashSketch> want = sketcher.sketch_records(parsed.value());
    const std::vector<MinHashSketch> got = sketcher.sketch_record_texts(indexed.value());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(indexed.value()[i].id, parsed.value()[i].id) << "input #" << iter;
      ASSERT_EQ(got[i].hashes, want[i].hashes) << "input #" << iter << " record " << i;
    }
  }
  // Over 150 inputs, more than 50 records must exceed one piece.
  EXPECT_GT(long_records, 50u);  // pieces were carried over
}

// ---------------------------------------------------------------------------------------------
// Sizes

class SketchCapacityTest : public ::testing::TestWithParam<std::uint64_t> {};

// Construction accepts these sizes, but the first sketch is refused, even of an empty sequence or
// a one-record list; empty lists sketch nothing and so are not refused. kAll itself is sketched
// without error in the reference tests, so only these finite sizes are refused.
TEST_P(SketchCapacityTest, RefusedWhenTheFirstRecordIsSketched) {
  const MinHashSketcher sketcher(21, GetParam(), HashKeys{1, 1});  // construction accepts it
  EXPECT_THAT([&] { sketcher.sketch("ACGTTGCAACGTTGCAACGTTGCAACGT"); },
              ThrowsMessage<InternalFailure>(StrEq("capacity overflow")));
  EXPECT_THAT([&] { sketcher.sketch(""); }, ThrowsMessage<InternalFailure>(StrEq("capacity overflow")));
  EXPECT_THAT(
      [&] {
        sketcher.sketch_records({{"a", "ACGT"}});
      },
      ThrowsMessage<InternalFailure>(StrEq("capacity overflow")));
  EXPECT_THAT(
      [&] {
        sketcher.sketch_record_texts({{"a", ""}});
      },
      ThrowsMessage<InternalFailure>(StrEq("capacity overflow")));
  EXPECT_TRUE(sketcher.sketch_records({}).empty());  // no record, no refusal
  EXPECT_TRUE(sketcher.sketch_record_texts({}).empty());
}

INSTANTIATE_TEST_SUITE_P(Bounds, SketchCapacityTest,
                         ::testing::Values((1ULL << 60) - 1, 1ULL << 60, 1ULL << 63, kAll - 1));

// With num_hashes kAll the sketch holds one hash per distinct code of a 20000-base sequence broken
// by N.
TEST(SketchTest, LargestNumHashesKeepsEveryDistinctHash) {
  std::mt19937_64 rng(23);
  const std::string seq = random_dna(rng, 20000, "ACGTN");
  const MinHashSketch sketch = MinHashSketcher(21, kAll, HashKeys{5, 6}).sketch(seq);
  const std::set<std::uint64_t> codes = reference_distinct_codes(seq, 21);
  EXPECT_EQ(sketch.hashes.size(), codes.size());
  EXPECT_EQ(sketch.hashes, ref_sketch(seq, 21, kAll, HashKeys{5, 6}));
}

// ---------------------------------------------------------------------------------------------
// The hash and the process keys

TEST(SketchHashTest, EveryOutputBitDependsOnEveryInputAndKeyBit) {
  // Flipping one bit of the code or of a key must flip each output bit about half the time.
  std::mt19937_64 rng(29);
  // 1500 samples per input bit: each output bit must flip in more than 600 and fewer than 900 of
  // them, that is between two and three fifths, over 3 inputs times 64 bits.
  constexpr int kSamples = 1500;
  // Each sample draws a fresh code and key pair and flips one bit in the code, in k0 or in k1,
  // according to `which`.
  for (int which = 0; which < 3; ++which) {  // 0: code, 1: k0, 2: k1
    for (int bit = 0; bit < 64; ++bit) {
      int flips[64] = {};
      for (int s = 0; s < kSamples; ++s) {
        const std::uint64_t code = rng();
        const HashKeys keys{rng(), rng()};
        HashKeys other = keys;
        std::uint64_t other_code = code;
        const std::uint64_t mask = 1ULL << bit;
        if (which == 0) other_code ^= mask;
        if (which == 1) other.k0 ^= mask;
        if (which == 2) other.k1 ^= mask;
        const std::uint64_t diff = kmer_hash(code, keys) ^ kmer_hash(other_code, other);
        for (int out = 0; out < 64; ++out) flips[out] += static_cast<int>((diff >> out) & 1);
      }
      for (int out = 0; out < 64; ++out) {
        ASSERT_GT(flips[out], kSamples * 2 / 5) << "input " << which << " bit " << bit << " out " << out;
        ASSERT_LT(flips[out], kSamples * 3 / 5) << "input " << which << " bit " << bit << " out " << out;
      }
    }
  }
}

TEST(SketchHashTest, SequentialCodesGiveDistinctEvenlySpreadHashes) {
  // 2^20 consecutive codes (the most structured input there is): no two share a hash, and the top
  // ten bits, the bottom ten bits and the codes picked by the 1024 smallest hashes all spread
  // evenly (each of 1024 bins expects 1024 values, standard deviation 32; the bound is 6 of them).
  constexpr std::uint64_t kCodes = 1u << 20;
  for (const HashKeys& keys : kKeySets) {
    std::vector<std::uint64_t> hashes;
    std::vector<int> top(1024), bottom(1024);
    for (std::uint64_t code = 0; code < kCodes; ++code) {
      const std::uint64_t h = kmer_hash(code, keys);
      hashes.push_back(h);
      // h >> 54 keeps the top ten bits of the hash and h & 1023 the bottom ten.
      ++top[h >> 54];
      ++bottom[h & 1023];
    }
    for (int bin = 0; bin < 1024; ++bin) {
      EXPECT_NEAR(top[bin], 1024, 192) << "top bin " << bin;
      EXPECT_NEAR(bottom[bin], 1024, 192) << "bottom bin " << bin;
    }
    std::vector<std::uint64_t> sorted = hashes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    // The 1024 smallest hashes come from codes all over the range: 16 bins of 64 expected each.
    std::vector<int> picked(16);
    for (std::uint64_t code = 0; code < kCodes; ++code) {
      // When no two hashes are equal, exactly 1024 codes have a hash at or below sorted[1023];
      // code * 16 / kCodes puts 65536 consecutive codes in each of the 16 bins.
      if (hashes[code] <= sorted[1023]) ++picked[code * 16 / kCodes];
    }
    for (int bin = 0; bin < 16; ++bin) EXPECT_NEAR(picked[bin], 64, 48) << "code bin " << bin;
  }
}

class SketchHashEngineTest : public ::testing::TestWithParam<InstructionSet> {};

// hash_and_filter must return, in input order, exactly the hashes at or below the cutoff; counts
// around multiples of four and eight and up to 2047 reach full blocks and short tails. Codes
// shifted right by a random amount spread their size from 64 bits down to 0, and cutoffs sit at 0,
// both sides of the top bit, kAll - 1, kAll and a random value.
TEST_P(SketchHashEngineTest, FiltersExactlyTheHashesAtOrBelowTheCutoff) {
  SKIP_UNLESS_AVAILABLE(GetParam());
  std::mt19937_64 rng(37);
  for (const HashKeys& keys : kKeySets) {
    for (const std::size_t count : {0u, 1u, 3u, 4u, 5u, 8u, 1000u, 2047u}) {
      std::vector<std::uint64_t> codes(count);
      for (std::uint64_t& c : codes) c = rng() >> (rng() % 64);
      const std::uint64_t cutoffs[] = {0, 1ULL << 62, 1ULL << 63, kAll - 1, kAll, rng()};
      for (const std::uint64_t cutoff : cutoffs) {
        std::vector<std::uint64_t> expected;
        for (const std::uint64_t c : codes) {
          if (kmer_hash(c, keys) <= cutoff) expected.push_back(kmer_hash(c, keys));
        }
        // A cutoff equal to one of the hashes must keep that hash.
        std::vector<std::uint64_t> out(count + 1);
        const std::size_t n = hash_and_filter(GetParam(), codes.data(), count, keys, cutoff, out.data());
        out.resize(n);
        EXPECT_EQ(out, expected) << count << " codes, cutoff " << cutoff;
        if (count > 0) {
          // The hash of the middle code as cutoff: every returned hash must be at or below it, and
          // that hash itself must be returned.
          const std::uint64_t exact = kmer_hash(codes[count / 2], keys);
          out.assign(count + 1, 0);
          out.resize(hash_and_filter(GetParam(), codes.data(), count, keys, exact, out.data()));
          EXPECT_NE(std::find(out.begin(), out.end(), exact), out.end());
          for (const std::uint64_t h : out) EXPECT_LE(h, exact);
        }
      }
    }
  }
}

// The roll-hash-filter engines against the plain reference: canonical codes of every window
// encoded from scratch, hashed one by one, filtered. The values come in each engine's own order,
// so they are compared sorted. Lengths cross the AVX2 engine's thresholds (four lanes of at least
// 64 windows, words of eight bases, a tail of fewer than four windows) for every k class.
TEST_P(SketchHashEngineTest, RollHashFilterEqualsTheReferenceWindows) {
  // The text has windows + k - 1 bases without breaks, so it holds exactly `windows` windows; the
  // reference hashes every window's code, repeats included, and a random key set is chosen per k
  // and length.
  SKIP_UNLESS_AVAILABLE(GetParam());
  std::mt19937_64 rng(41);
  for (const unsigned k : {1u, 2u, 7u, 16u, 21u, 31u, 32u}) {
    for (const std::size_t windows : {0u, 1u, 255u, 256u, 257u, 259u, 260u, 263u, 1000u, 4099u}) {
      std::string text(windows + k - 1, 'A');
      for (char& c : text) c = "ACGTacgt"[rng() % 8];
      const auto* bases = reinterpret_cast<const unsigned char*>(text.data());
      const HashKeys& keys = kKeySets[rng() % std::size(kKeySets)];
      std::vector<std::uint64_t> all;
      for (const std::uint64_t code : test::reference_canonical_codes(text, k)) {
        all.push_back(kmer_hash(code, keys));
      }
      std::vector<std::uint64_t> sorted_all = all;
      std::sort(sorted_all.begin(), sorted_all.end());
      // No cutoff, one that keeps about a quarter, one equal to a value (kept) and one just below
      // it (the value is not kept; the top bits agree, so only an exact comparison tells), and 0.
      const std::uint64_t quarter = kAll / 4;
      // The middle element of the values in window order, not the median.
      const std::uint64_t equal = all.empty() ? 0 : all[all.size() / 2];
      // With no windows `all` is empty, equal is 0 and equal - 1 wraps to kAll, so that length
      // repeats the no-cutoff case.
      for (const std::uint64_t cutoff : {kAll, quarter, equal, equal - 1, std::uint64_t{0}}) {
        std::vector<std::uint64_t> expected;
        for (const std::uint64_t h : sorted_all) {
          if (h <= cutoff) expected.push_back(h);
        }
        std::vector<std::uint64_t> out(windows + 1);
        out.resize(roll_hash_filter(GetParam(), bases, text.size(), k, keys, cutoff, out.data()));
        std::sort(out.begin(), out.end());
        EXPECT_EQ(out, expected) << "k " << k << ", " << windows << " windows, cutoff " << cutoff;
      }
    }
  }
}

// Runs both engine tests once per instruction set; sets the machine lacks are skipped inside each
// test.
INSTANTIATE_TEST_SUITE_P(Engines, SketchHashEngineTest, test::every_instruction_set(),
                         test::instruction_set_test_name);

// Eight threads asking for the process keys at once must all get the same object, and kmer_hash
// with no keys must equal kmer_hash under those keys for codes including 0 and kAll.
TEST(SketchHashTest, ProcessKeysAreDrawnOnceAndSharedByAllThreads) {
  std::vector<const HashKeys*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&seen, t] { seen[t] = &process_hash_keys(); });
  }
  for (std::thread& t : threads) t.join();
  for (const HashKeys* keys : seen) EXPECT_EQ(keys, &process_hash_keys());
  const HashKeys keys = process_hash_keys();
  EXPECT_FALSE(keys.k0 == 0 && keys.k1 == 0);
  for (const std::uint64_t code : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{12345}, kAll}) {
    EXPECT_EQ(kmer_hash(code), kmer_hash(code, keys));
  }

  // The default sketcher hashes under the process keys.
  std::mt19937_64 rng(31);
  const std::string seq = random_dna(rng, 3000);
  // A sketcher built without keys must match one given the process keys explicitly, and the
  // reference under them.
  EXPECT_EQ(MinHashSketcher(21, 100).sketch(seq).hashes,
            MinHashSketcher(21, 100, keys).sketch(seq).hashes);
  EXPECT_EQ(MinHashSketcher(21, 100).sketch(seq).hashes, ref_sketch(seq, 21, 100, keys));
}

}  // namespace
}  // namespace kavrine
