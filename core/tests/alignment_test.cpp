/*
 * Checks every alignment engine this CPU can run, under the library's default configuration and
 * under each forced one, against the cell-by-cell reference. The checks come in four kinds: worked
 * examples with known results, random and long mutated pairs compared with the reference,
 * invariants that rebuild the inputs and the score from the returned sides, and inputs whose exact
 * score leaves 32 bits or whose matrices cannot be allocated. The worked examples check the
 * reference too, which the differential tests rely on. A seeded Generator makes every random case
 * repeatable.
 */
#include "alignment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "alignment_configs.hpp"
#include "alignment_reference.hpp"
#include "error.hpp"

namespace kavrine {

// Readable failure output: the sides as escaped text.
void PrintTo(const AlignmentResult& r, std::ostream* os) {
  // Printable ASCII passes through and any other byte becomes a two-digit hex escape. Byte 0xff
  // prints as \xff and the zero byte as \x00, so sides holding such bytes stay legible.
  const auto text = [](const std::string& s) {
    std::string out;
    for (const char c : s) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x20 && b < 0x7F) {
        out += c;
      } else {
        static const char* hex = "0123456789abcdef";
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
      }
    }
    return out;
  };
  *os << "{score " << r.score << ", '" << text(r.query_aligned) << "' / '" << text(r.target_aligned)
      << "', starts " << r.query_start << "/" << r.target_start << ", identity " << r.identity << "}";
}

namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// The 32-bit score bounds. Parameters set at them make sums of two or more terms leave the range.
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();

// Every configuration this CPU can run: the library's default, then each fill forced.
std::vector<test::NamedAlignmentConfig> engines() {
  std::vector<test::NamedAlignmentConfig> all = {{"auto", AlignmentConfig{}}};
  for (test::NamedAlignmentConfig& c : test::forced_alignment_configs()) all.push_back(std::move(c));
  return all;
}

AlignmentResult run(bool local, std::string_view q, std::string_view t, const AlignmentParams& p,
                    const AlignmentConfig& e) {
  return local ? align_local(q, t, p, e) : align_global(q, t, p, e);
}

// ---------------------------------------------------------------------------------------------
// Worked examples.

struct Example {
  const char* name;
  bool local;
  std::string query, target;
  AlignmentParams params;
  // Holds score, query side, target side, query start, target start and identity, in that order.
  // It is compared as a whole with the engine's result.
  AlignmentResult expected;
};

std::ostream& operator<<(std::ostream& os, const Example& e) { return os << e.name; }

// The expected results imply match 2, mismatch -1 and gap -2: ACG against nothing scores -6, ACGT
// against itself 8, and AAAA against TTTT -4.
const AlignmentParams kDefaults{};

std::vector<Example> examples() {
  // A-C against itself scores 6, because '-' in the input matches like any byte. Identity counts
  // only columns that are not '-', so it is 2 of 3.
  const double third = 1.0 / 3.0;
  // In local_first_max_row_major, AC against CA has two cells of score 2: A with A at row 1,
  // column 2, and C with C at row 2, column 1. The first strict maximum in row-major order wins,
  // giving starts 0 and 1. In local_positive_gap (gap +1, mismatch -1) the only cell scores 1 from
  // above or from the left. The step from above is preferred, so A faces a gap.
  return {
      // Local.
      {"local_same", true, "ACGT", "ACGT", kDefaults, {8, "ACGT", "ACGT", 0, 0, 1.0}},
      {"local_lower_case", true, "acgt", "ACGT", kDefaults, {8, "ACGT", "ACGT", 0, 0, 1.0}},
      {"local_empty_query", true, "", "ACGT", kDefaults, {0, "", "", 0, 0, 0.0}},
      {"local_empty_target", true, "ACGT", "", kDefaults, {0, "", "", 0, 0, 0.0}},
      {"local_no_positive_cell", true, "AAAA", "TTTT", kDefaults, {0, "", "", 0, 0, 0.0}},
      {"local_inner", true, "TTACGTAA", "GGACGTCC", kDefaults, {8, "ACGT", "ACGT", 2, 2, 1.0}},
      {"local_first_max_row_major", true, "AC", "CA", kDefaults, {2, "A", "A", 0, 1, 1.0}},
      {"local_first_max_in_row_2", true, "ACCA", "ACA", kDefaults, {4, "AC", "AC", 0, 0, 1.0}},
      {"local_gap_in_target",
       true,
       "ACGTTACG",
       "ACGACG",
       kDefaults,
       {8, "ACGTTACG", "ACG--ACG", 0, 0, 0.75}},
      {"local_stops_at_zero",
       true,
       "ACGTTTTACGT",
       "ACGTACGT",
       kDefaults,
       {10, "TACGT", "TACGT", 6, 3, 1.0}},
      {"local_query_offset", true, "ACGTACGT", "TACG", kDefaults, {8, "TACG", "TACG", 3, 0, 1.0}},
      {"local_dash_never_identical", true, "A-C", "A-C", kDefaults, {6, "A-C", "A-C", 0, 0, 2 * third}},
      {"local_byte_ff", true, "\xff", "\xff", kDefaults, {2, "\xff", "\xff", 0, 0, 1.0}},
      {"local_positive_gap", true, "A", "T", {2, -1, 1}, {1, "A", "-", 0, 1, 0.0}},
      // Global.
      {"global_both_empty", false, "", "", kDefaults, {0, "", "", 0, 0, 0.0}},
      {"global_empty_target", false, "ACG", "", kDefaults, {-6, "ACG", "---", 0, 0, 0.0}},
      {"global_empty_query", false, "", "ACGT", kDefaults, {-8, "----", "ACGT", 0, 0, 0.0}},
      {"global_same", false, "ACGT", "ACGT", kDefaults, {8, "ACGT", "ACGT", 0, 0, 1.0}},
      {"global_lower_case", false, "acgt", "ACGT", kDefaults, {8, "ACGT", "ACGT", 0, 0, 1.0}},
      {"global_mismatches_beat_gaps", false, "AAAA", "TTTT", kDefaults, {-4, "AAAA", "TTTT", 0, 0, 0.0}},
      {"global_swap", false, "AC", "CA", kDefaults, {-2, "AC", "CA", 0, 0, 0.0}},
      {"global_gap_in_target", false, "ACGT", "AGT", kDefaults, {4, "ACGT", "A-GT", 0, 0, 0.75}},
      {"global_gap_in_query", false, "AGT", "ACGT", kDefaults, {4, "A-GT", "ACGT", 0, 0, 0.75}},
      {"global_diag_beats_up", false, "ACCA", "ACA", kDefaults, {4, "ACCA", "A-CA", 0, 0, 0.75}},
      {"global_leading_gaps", false, "TTTT", "TT", kDefaults, {0, "TTTT", "--TT", 0, 0, 0.5}},
      {"global_end_gaps", false, "ACGTACGT", "TACG", kDefaults, {0, "ACGTACGT", "---TACG-", 0, 0, 0.5}},
      {"global_no_gaps",
       false,
       "TTACGTAA",
       "GGACGTCC",
       kDefaults,
       {4, "TTACGTAA", "GGACGTCC", 0, 0, 0.5}},
      {"global_three_gaps",
       false,
       "ACGTTTTACGT",
       "ACGTACGT",
       kDefaults,
       {10, "ACGTTTTACGT", "ACG---TACGT", 0, 0, 8.0 / 11.0}},
      {"global_upper_cased", false, "xAx", "yAy", kDefaults, {0, "XAX", "YAY", 0, 0, third}},
      // 64-bit path: H(0, 2) = 2 * gap leaves 32 bits, the final score does not.
      {"global_wide_intermediate",
       false,
       "AC",
       "AG",
       {kMax32, -kMax32, kMin32},
       {0, "AC", "AG", 0, 0, 0.5}},
  };
}

class AlignmentExample : public ::testing::TestWithParam<Example> {};

TEST_P(AlignmentExample, EveryEngineAndTheReference) {
  const Example& e = GetParam();
  // The reference must give the expected result as well, so a wrong expectation is told apart from
  // a wrong engine.
  const test::ReferenceAlignment ref = test::reference_align(e.query, e.target, e.params, e.local);
  EXPECT_EQ(ref.result, e.expected) << "reference";
  for (const test::NamedAlignmentConfig& config : engines()) {
    const AlignmentConfig& engine = config.config;
    EXPECT_EQ(run(e.local, e.query, e.target, e.params, engine), e.expected) << config.name;
  }
}

// Each instance is named after its example. googletest requires those names to be unique
// identifiers.
INSTANTIATE_TEST_SUITE_P(Alignment, AlignmentExample, ::testing::ValuesIn(examples()),
                         [](const auto& c) { return std::string(c.param.name); });

// ---------------------------------------------------------------------------------------------
// Differential tests against the reference.

struct Generator {
  std::mt19937_64 rng;
  explicit Generator(std::uint64_t seed) : rng(seed) {}

  // Uniform over [0, n - 1]. Every caller passes n >= 1; for n = 0 the upper bound would wrap to
  // 2^64 - 1.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  }
  // Inclusive on both ends and drawn in 64 bits, so kMin32 and kMax32 survive the narrowing cast.
  std::int32_t between(std::int64_t lo, std::int64_t hi) {
    return static_cast<std::int32_t>(std::uniform_int_distribution<std::int64_t>(lo, hi)(rng));
  }

  // Small alphabets give many equal candidates, so the tie-breaks matter on most cells.
  std::string alphabet() {
    // The alphabets hold '-', a zero byte (hence the explicit length 5) and 0xff, so the engines
    // must treat every byte as an ordinary letter.
    static const std::vector<std::string> alphabets = {
        "A", "AC", "ACGT", "ACGTacgt", "AaCc-", std::string("AC-\xff\x00", 5), "ACGTN",
    };
    return alphabets[below(alphabets.size())];
  }

  std::string sequence(std::size_t length, const std::string& letters) {
    std::string s(length, ' ');
    for (char& c : s) c = letters[below(letters.size())];
    return s;
  }

  // A copy with substitutions and small insertions and deletions, so that long alignments occur.
  std::string mutate(const std::string& s, const std::string& letters, double rate) {
    // With probability `rate` each letter is substituted, deleted, or kept with one random letter
    // inserted after it, each with odds 1 in 3. At rate 0.15 a 300-letter query gets about 45
    // edits.
    std::string out;
    std::bernoulli_distribution event(rate);
    for (const char c : s) {
      if (!event(rng)) {
        out += c;
        continue;
      }
      switch (below(3)) {
        case 0: out += letters[below(letters.size())]; break;
        case 1: break;
        default: out += c, out += letters[below(letters.size())];
      }
    }
    return out;
  }

  std::size_t length(std::size_t max) {
    // Mostly short, sometimes up to max: both many tiny shapes and long diagonals.
    return below(4) == 0 ? below(max + 1) : below(std::min<std::size_t>(max, 40) + 1);
  }

  // Parameters of every kind: zero, positive gaps, mismatch above match, 16-bit and 32-bit edges.
  std::int32_t parameter() {
    switch (below(6)) {
      case 0: return between(-3, 3);
      case 1: return between(-12, 12);
      case 2: return between(-400, 400);
      case 3: return between(-40000, 40000);
      case 4: return between(kMin32, kMax32);
      default: {
        // The 16-bit and 32-bit boundaries and large powers of two, where narrow lanes overflow
        // first.
        static const std::int32_t edges[] = {0,      1,      -1,      32767,      -32768, 32768, -32769,
                                             kMax32, kMin32, 1 << 30, -(1 << 30), 65535,  -65536};
        return edges[below(std::size(edges))];
      }
    }
  }

  AlignmentParams params() {
    if (below(3) == 0) {  // the usual shape: match > 0 > mismatch, negative gap
      return {between(1, 5), between(-5, 0), between(-6, -1)};
    }
    // Otherwise the three parameters are drawn independently, so mismatch above match, zero and
    // positive gaps occur.
    return {parameter(), parameter(), parameter()};
  }
};

// Compares every engine with the reference on one case; the score may leave 32 bits.
void expect_agreement(bool local, const std::string& q, const std::string& t, const AlignmentParams& p,
                      const std::vector<test::NamedAlignmentConfig>& all) {
  const test::ReferenceAlignment ref = test::reference_align(q, t, p, local);
  // When the exact score fits 32 bits, every engine must return the identical result: sides,
  // starts and identity. Otherwise each engine must throw ScoreRangeError.
  const bool fits = ref.score >= kMin32 && ref.score <= kMax32;
  for (const test::NamedAlignmentConfig& config : all) {
    const AlignmentConfig& engine = config.config;
    SCOPED_TRACE(::testing::Message() << (local ? "local " : "global ") << config.name << " m="
                                      << q.size() << " n=" << t.size() << " params " << p.match_score
                                      << "/" << p.mismatch_penalty << "/" << p.gap_open);
    if (fits) {
      EXPECT_EQ(run(local, q, t, p, engine), ref.result);
    } else {
      EXPECT_THAT([&] { run(local, q, t, p, engine); },
                  ThrowsMessage<ScoreRangeError>(HasSubstr("alignment score out of 32-bit range")));
    }
  }
}

TEST(AlignmentDifferential, RandomPairsAgreeWithReference) {
  Generator g(20240605);
  const std::vector<test::NamedAlignmentConfig> all = engines();
  // The loop stops at the first failure, so one bad case does not flood the output over thousands
  // of rounds.
  for (int round = 0; round < 3000 && !::testing::Test::HasFailure(); ++round) {
    const std::string letters = g.alphabet();
    const std::string q = g.sequence(g.length(300), letters);
    // Half the targets are mutated copies, which give long alignments. The rest are unrelated
    // sequences over the same letters.
    const std::string t = g.below(2) == 0 ? g.mutate(q, letters, 0.15)
                                          : g.sequence(g.length(300), letters);
    const AlignmentParams p = g.params();
    expect_agreement(true, q, t, p, all);
    expect_agreement(false, q, t, p, all);
  }
}

TEST(AlignmentDifferential, LongRelatedPairsAgreeWithReference) {
  // Lengths past a few vectors of lanes and scores past 16 bits for the plain 16-bit kind.
  Generator g(77);
  const std::vector<test::NamedAlignmentConfig> all = engines();
  for (int round = 0; round < 12 && !::testing::Test::HasFailure(); ++round) {
    const std::string q = g.sequence(900 + g.below(1200), "ACGT");
    const std::string t = g.mutate(q, "ACGT", 0.1);
    // Every third round uses the defaults. The others draw match 1..40 with mismatch and gap in
    // -40..0.
    const AlignmentParams p =
        round % 3 == 0 ? kDefaults
                       : AlignmentParams{g.between(1, 40), g.between(-40, 0), g.between(-40, 0)};
    expect_agreement(true, q, t, p, all);
    expect_agreement(false, q, t, p, all);
  }
}

// ---------------------------------------------------------------------------------------------
// Invariants: the sides without gaps are the covered input, and the columns add up to the score.

std::string without_gaps(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c != '-') out += c;
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = test::ref_upper(c);
  return out;
}

// A column with '-' on either side costs gap_open; otherwise equal letters add match and others
// add mismatch. Both sides are upper-cased, so this equality ignores case as the lower-case
// examples require.
std::int64_t column_score(const AlignmentResult& r, const AlignmentParams& p) {
  std::int64_t score = 0;
  for (std::size_t k = 0; k < r.query_aligned.size(); ++k) {
    const char a = r.query_aligned[k], b = r.target_aligned[k];
    if (a == '-' || b == '-') {
      score += p.gap_open;
    } else {
      score += a == b ? p.match_score : p.mismatch_penalty;
    }
  }
  return score;
}

TEST(AlignmentInvariants, SidesGiveBackTheInputAndTheScore) {
  Generator g(99);
  const std::vector<test::NamedAlignmentConfig> all = engines();
  for (int round = 0; round < 400 && !::testing::Test::HasFailure(); ++round) {
    const std::string letters = round % 2 == 0 ? "ACGT" : "acgtN";  // no '-' inside the inputs
    const std::string q = g.sequence(g.length(200), letters);
    // The mutation inserts letters of mixed case, so matching must ignore case and the sides come
    // back upper-cased.
    const std::string t = g.mutate(q, "ACgt", 0.2);
    // Match 0..6, mismatch -6..2 and gap -6..1 allow mismatch above match and positive gaps. The
    // invariants must hold anyway.
    const AlignmentParams p{g.between(0, 6), g.between(-6, 2), g.between(-6, 1)};
    for (const test::NamedAlignmentConfig& config : all) {
      const AlignmentConfig& engine = config.config;
      SCOPED_TRACE(config.name);
      const AlignmentResult local = align_local(q, t, p, engine);
      const std::string qs = without_gaps(local.query_aligned), ts = without_gaps(local.target_aligned);
      ASSERT_EQ(local.query_aligned.size(), local.target_aligned.size());
      // A local alignment's gap-free sides must be the upper-cased slices of the inputs that begin
      // at the reported starts.
      ASSERT_LE(local.query_start + qs.size(), q.size());
      ASSERT_LE(local.target_start + ts.size(), t.size());
      EXPECT_EQ(qs, upper(std::string_view(q).substr(local.query_start, qs.size())));
      EXPECT_EQ(ts, upper(std::string_view(t).substr(local.target_start, ts.size())));
      EXPECT_EQ(column_score(local, p), local.score);

      const AlignmentResult global = align_global(q, t, p, engine);
      ASSERT_EQ(global.query_aligned.size(), global.target_aligned.size());
      EXPECT_EQ(without_gaps(global.query_aligned), upper(q));
      EXPECT_EQ(without_gaps(global.target_aligned), upper(t));
      EXPECT_EQ(column_score(global, p), global.score);
      EXPECT_EQ(global.query_start, 0u);
      EXPECT_EQ(global.target_start, 0u);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Scores beyond 32 bits and matrices beyond memory.

struct RangeCase {
  const char* name;
  bool local;
  std::string query, target;
  AlignmentParams params;
};

class AlignmentScoreRange : public ::testing::TestWithParam<RangeCase> {};

// Each case's exact score leaves 32 bits. Every engine must throw ScoreRangeError with this
// message.
TEST_P(AlignmentScoreRange, ExactScoreOutside32BitsThrows) {
  const RangeCase& c = GetParam();
  for (const test::NamedAlignmentConfig& config : engines()) {
    const AlignmentConfig& engine = config.config;
    SCOPED_TRACE(config.name);
    EXPECT_THAT([&] { run(c.local, c.query, c.target, c.params, engine); },
                ThrowsMessage<ScoreRangeError>(HasSubstr("alignment score out of 32-bit range")));
  }
}

// local_positive_gaps: with match and mismatch 0 and gap 2^30, the row of A against CCC grows by
// leftward gaps to 2^30, 2^31, then 3 * 2^30, above 2^31 - 1. global_two_min_gaps needs two gaps,
// 2 * kMin32 = -2^32.
INSTANTIATE_TEST_SUITE_P(
    Alignment, AlignmentScoreRange,
    ::testing::Values(RangeCase{"local_two_max_matches", true, "AA", "AA", {kMax32, -1, -2}},
                      RangeCase{"local_positive_gaps", true, "A", std::string(3, 'C'), {0, 0, 1 << 30}},
                      RangeCase{"global_two_min_gaps", false, "", "AC", {2, -1, kMin32}},
                      RangeCase{"global_min_mismatches", false, "AAA", "CCC", {2, kMin32, kMin32}},
                      RangeCase{"global_max_matches", false, "acgt", "ACGT", {kMax32, 0, kMin32}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(AlignmentMemory, ImpossibleMatricesThrowBadAllocWithoutReadingInput) {
  // Views far longer than their buffer: only the sizes may be looked at before the refusal.
  static const char tiny[4] = {'A', 'C', 'G', 'T'};
  const std::string_view overflowing(tiny, std::size_t{1} << 62);  // (m+1)(n+1) overflows 64 bits
  const std::string_view huge(tiny, std::size_t{1} << 31);         // 2^62 cells: no such memory
  // The views point at four bytes, so each engine must refuse from the sizes alone, before
  // touching any letter.
  for (const test::NamedAlignmentConfig& config : engines()) {
    const AlignmentConfig& engine = config.config;
    SCOPED_TRACE(config.name);
    EXPECT_THROW(align_local(overflowing, overflowing, kDefaults, engine), std::bad_alloc);
    EXPECT_THROW(align_global(overflowing, overflowing, kDefaults, engine), std::bad_alloc);
    EXPECT_THROW(align_local(huge, huge, kDefaults, engine), std::bad_alloc);
    EXPECT_THROW(align_global(huge, huge, kDefaults, engine), std::bad_alloc);
  }
}

}  // namespace
}  // namespace kavrine
