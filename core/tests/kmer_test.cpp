// K-mer encoder, canonical counting and the profile text, checked against the plain reference of
// kmer_reference.hpp (every window encoded from scratch, forward and reverse complement).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "kmer.hpp"
#include "kmer_access.hpp"
#include "kmer_reference.hpp"
#include "profile.hpp"

namespace kavrine {
namespace {

using Table = std::map<std::uint64_t, std::uint64_t>;

// ---------------------------------------------------------------------------------------------
// Helpers

using test::reference_canonical_codes;
using test::reference_kmer_counts;
using test::reference_reverse_complement;

Table as_table(const KmerCounts& counts) {
  Table t;
  for (std::size_t i = 0; i < counts.size(); ++i) t.emplace(counts[i].code, counts[i].count);
  return t;
}

// The entries must come out strictly ascending by code, every count at least 1.
void expect_well_formed(const KmerCounts& counts) {
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_GE(counts[i].count, 1u);
    if (i > 0) {
      EXPECT_LT(counts[i - 1].code, counts[i].code) << "at entry " << i;
    }
  }
}

std::string random_sequence(std::mt19937_64& rng, std::size_t n, std::string_view alphabet) {
  std::string s(n, 'A');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

// Mostly bases in both cases, with N and other window breakers now and then.
constexpr std::string_view kMixed = "ACGTACGTACGTACGTacgtacgtNn U-\n";
// Long enough runs of bases for windows up to k = 32.
constexpr std::string_view kMostlyBases = "ACGTACGTACGTACGTACGTACGTacgtacgtN";

// ---------------------------------------------------------------------------------------------
// Encoder

struct BadK {
  std::uint64_t k;
  const char* text;
};

class KmerEncoderRange : public ::testing::TestWithParam<BadK> {};

TEST_P(KmerEncoderRange, OutsideOneToThirtyTwoIsInternalFailure) {
  EXPECT_THAT([] { KmerEncoder e(GetParam().k); },
              ::testing::ThrowsMessage<InternalFailure>(::testing::StrEq(GetParam().text)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, KmerEncoderRange,
    ::testing::Values(BadK{0, "k must be in [1, 32], got 0"}, BadK{33, "k must be in [1, 32], got 33"},
                      BadK{1000, "k must be in [1, 32], got 1000"},
                      BadK{~std::uint64_t{0}, "k must be in [1, 32], got 18446744073709551615"}));

TEST(KmerEncoder, MaskHoldsTwoBitsPerBase) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {1, 0x3}, {2, 0xF}, {21, 0x3FFFFFFFFFF}, {31, 0x3FFFFFFFFFFFFFFF}, {32, 0xFFFFFFFFFFFFFFFF}};
  for (const auto& [k, mask] : cases) {
    const KmerEncoder e(k);
    EXPECT_EQ(e.k(), k);
    EXPECT_EQ(e.mask(), mask) << "k=" << k;
  }
}

// ---------------------------------------------------------------------------------------------
// Counting: worked examples

struct CountCase {
  const char* name;
  std::uint64_t k;
  std::string seq;
  Table expected;
};

const std::string kG31A = "G" + std::string(31, 'A');

const CountCase kCountCases[] = {
    {"empty", 3, "", {}},
    {"shorter_than_k", 21, "ACGT", {}},
    {"k2_acgt", 2, "ACGT", {{1, 2}, {6, 1}}},
    {"k2_gcta_numeric_order", 2, "GCTA", {{2, 1}, {9, 1}, {12, 1}}},
    {"k3_n_breaks_window", 3, "ACGTNACGT", {{6, 4}}},
    {"k4_own_reverse_complement", 4, "ACGT", {{27, 1}}},
    {"k4_lower_case", 4, "acgt", {{27, 1}}},
    {"k2_poly_a", 2, "AAAA", {{0, 3}}},
    {"k2_poly_t", 2, "TTTT", {{0, 3}}},
    {"k1", 1, "ACGT", {{0, 2}, {1, 2}}},
    {"k2_space_breaks", 2, "AC GT", {{1, 2}}},
    {"k2_line_feed_breaks", 2, "AC\nGT", {{1, 2}}},
    {"k2_u_breaks", 2, "ACUGT", {{1, 2}}},
    {"k32_uses_top_bit", 32, kG31A + "A", {{0, 1}, {0x8000000000000000, 1}}},
    {"k32_all_t", 32, std::string(32, 'T'), {{0, 1}}},
    {"non_ascii_breaks", 2, "AC\xC3\xA9GT", {{1, 2}}},
};

class CountKmersExample : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountKmersExample, GivesTheWorkedTable) {
  const CountCase& c = GetParam();
  const KmerCounts counts = count_kmers(KmerEncoder(c.k), c.seq);
  EXPECT_EQ(as_table(counts), c.expected);
  expect_well_formed(counts);
}

INSTANTIATE_TEST_SUITE_P(Table, CountKmersExample, ::testing::ValuesIn(kCountCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Counting against the reference, every k

// Lengths around k and around the switch between a direct table (4^k cells) and sorting.
std::vector<std::size_t> lengths_for(std::size_t k) {
  return {0, 1, k - 1, k, k + 1, 37, 300, 5000, 20000};
}

TEST(CountKmers, MatchesReferenceForEveryK) {
  std::mt19937_64 rng(1234);
  for (std::size_t k = 1; k <= 32; ++k) {
    const KmerEncoder encoder(k);
    std::size_t entries_compared = 0;
    for (const std::string_view alphabet : {kMixed, kMostlyBases}) {
      for (const std::size_t n : lengths_for(k)) {
        const std::string seq = random_sequence(rng, n, alphabet);
        const KmerCounts counts = count_kmers(encoder, seq);
        const Table expected = reference_kmer_counts(seq, k);
        ASSERT_EQ(as_table(counts), expected) << "k=" << k << " n=" << n;
        expect_well_formed(counts);
        entries_compared += expected.size();
      }
    }
    // Every k really compared tables with many entries, not only empty ones.
    EXPECT_GT(entries_compared, k <= 3 ? 10u : 100u) << "k=" << k;
  }
}

// Few distinct codes, or codes that share whole bytes: the sort skips digits that never vary.
TEST(CountKmers, MatchesReferenceOnLowComplexity) {
  std::mt19937_64 rng(99);
  std::vector<std::string> seqs = {std::string(5000, 'A'), std::string(5000, 'c'), "", "NNNNNNNN"};
  std::string repeat;
  for (int i = 0; i < 2000; ++i) repeat += "ACA";
  seqs.push_back(repeat);
  seqs.push_back(random_sequence(rng, 5000, "AC"));
  seqs.push_back(random_sequence(rng, 5000, "AAAAAAAAAAAAAAAC"));
  // A single code that differs from all others in one digit only, first or in the middle.
  seqs.push_back("C" + std::string(5000, 'A'));
  seqs.push_back(std::string(2500, 'A') + "G" + std::string(2500, 'A'));
  seqs.push_back("G" + std::string(100, 'T'));
  for (std::size_t k = 1; k <= 32; ++k) {
    for (const std::string& seq : seqs) {
      const KmerCounts counts = count_kmers(KmerEncoder(k), seq);
      ASSERT_EQ(as_table(counts), reference_kmer_counts(seq, k))
          << "k=" << k << " seq starts " << seq.substr(0, 10);
      expect_well_formed(counts);
    }
  }
}

// The engine with a budget so small that every path runs on small inputs: many buckets, many
// groups (the budget grows with the distinct k-mers counted), regions sized by the estimate and
// folded into tables when full, regions capped below a bucket's windows. The entries reach the
// sink in ascending order and equal the reference table.
class CollectEntries final : public KmerCountSink {
 public:
  void take(std::span<const KmerEntry> entries) override {
    ++batches;
    for (const KmerEntry& e : entries) {
      if (!all.empty()) {
        EXPECT_LT(all.back().code, e.code);
      }
      EXPECT_GE(e.count, 1u);
      all.push_back(e);
    }
  }
  Table table() const {
    Table t;
    for (const KmerEntry& e : all) t.emplace(e.code, e.count);
    return t;
  }
  std::vector<KmerEntry> all;
  std::size_t batches = 0;
};

TEST(CountKmersInto, SmallBudgetsReachEveryPathAndStayExact) {
  std::mt19937_64 rng(2024);
  std::string unit = random_sequence(rng, 37, "ACGT");
  std::string periodic;
  for (int i = 0; i < 800; ++i) periodic += unit;
  std::string mixed = random_sequence(rng, 6000, kMostlyBases);
  for (int i = 0; i < 3000; ++i) mixed += "AC";
  mixed += random_sequence(rng, 3000, "AAAAAAAAAAAAAAAC");
  const std::vector<std::string> seqs = {random_sequence(rng, 20000, kMostlyBases),
                                         periodic,
                                         mixed,
                                         std::string(20000, 'A'),
                                         random_sequence(rng, 20000, "AC"),
                                         random_sequence(rng, 20000, kMixed)};
  const CountBudget budgets[] = {{64, 4, 32, 16, 16},
                                 {256, 8, 64, 64, 8},
                                 {16, 1, 16, 4, 16},
                                 {1000, 16, 1000, 100, 4},
                                 {1 << 20, 4096, 1 << 20, 8192,
                                  16}};  // the last: nothing folds, one group
  for (const std::size_t k : {3u, 9u, 11u, 16u, 21u, 31u, 32u}) {
    for (const std::string& seq : seqs) {
      const Table want = reference_kmer_counts(seq, k);
      for (const CountBudget& budget : budgets) {
        CollectEntries sink;
        count_kmers_into(KmerEncoder(k), seq, sink, budget);
        ASSERT_EQ(sink.table(), want)
            << "k=" << k << " seq starts " << seq.substr(0, 12) << " buffer " << budget.buffer_codes;
      }
    }
  }
}

TEST(CountKmers, SequenceAndReverseComplementGiveEqualTables) {
  std::mt19937_64 rng(5);
  for (std::size_t k = 1; k <= 32; ++k) {
    const std::string seq = random_sequence(rng, 3000, kMostlyBases);
    const KmerEncoder encoder(k);
    const Table forward = as_table(count_kmers(encoder, seq));
    EXPECT_FALSE(forward.empty());
    EXPECT_EQ(as_table(count_kmers(encoder, reference_reverse_complement(seq))), forward) << "k=" << k;
  }
}

TEST(CountKmers, CountsStayExactForLongRuns) {
  const std::string seq(1'000'000, 'A');
  const KmerCounts counts = count_kmers(KmerEncoder(5), seq);
  EXPECT_EQ(as_table(counts), (Table{{0, 999'996}}));
  const KmerCounts long_k = count_kmers(KmerEncoder(31), seq);
  EXPECT_EQ(as_table(long_k), (Table{{0, 999'970}}));
}

TEST(CountKmers, CountOfFindsPresentAndAbsentCodes) {
  const KmerCounts counts = count_kmers(KmerEncoder(2), "ACGTACGT");
  // AC/GT -> 1 (x4), CG -> 6 (x2), TA -> 12 (x1)
  EXPECT_EQ(test::count_of(counts, 1), 4u);
  EXPECT_EQ(test::count_of(counts, 6), 2u);
  EXPECT_EQ(test::count_of(counts, 12), 1u);
  EXPECT_EQ(test::count_of(counts, 0), 0u);
  EXPECT_EQ(test::count_of(counts, 13), 0u);
  EXPECT_EQ(test::count_of(KmerCounts(), 0), 0u);
}

TEST(ForEachCanonical, VisitsEveryWindowInOrder) {
  std::mt19937_64 rng(77);
  for (std::size_t k = 1; k <= 32; ++k) {
    const std::string seq = random_sequence(rng, 400, kMixed);
    std::vector<std::uint64_t> got;
    KmerEncoder(k).for_each_canonical(seq, [&](std::uint64_t code) { got.push_back(code); });
    EXPECT_EQ(got, reference_canonical_codes(seq, k)) << "k=" << k;
  }
}

// Long scans go piece by piece (with an interruption point after each): windows that cross a
// piece edge, and breaks just before, on and after one, come out as in one piece.
TEST(ForEachCanonical, WindowsAcrossPieceEdges) {
  constexpr std::size_t kBlock = 4096;
  std::mt19937_64 rng(78);
  std::string seq = random_sequence(rng, 3 * kBlock + 100, kMostlyBases);
  for (const std::size_t at : {kBlock - 1, 2 * kBlock, 3 * kBlock + 1}) seq[at] = 'N';
  for (const std::size_t k : {2u, 21u, 32u}) {
    std::vector<std::uint64_t> got;
    const KmerEncoder encoder(k);
    KmerEncoder::Rolling state;
    for (std::size_t at = 0; at < seq.size(); at += kBlock) {
      encoder.roll(state, std::string_view(seq).substr(at, kBlock),
                   [&](std::uint64_t code) { got.push_back(code); });
    }
    EXPECT_EQ(got, reference_canonical_codes(seq, k)) << "k=" << k;
  }
}

// ---------------------------------------------------------------------------------------------
// Profile text

std::string ref_profile(const Table& t) {
  std::ostringstream out;
  out << '{';
  bool first = true;
  for (const auto& [code, count] : t) {
    if (!first) out << ',';
    first = false;
    out << '"' << code << "\":" << count;
  }
  out << '}';
  return out.str();
}

struct ProfileCase {
  const char* name;
  std::uint64_t k;
  std::string seq;
  const char* text;
};

const ProfileCase kProfileCases[] = {
    {"k2_acgt", 2, "ACGT", R"({"1":2,"6":1})"},
    {"k2_gcta_numeric_order", 2, "GCTA", R"({"2":1,"9":1,"12":1})"},
    {"k3_n", 3, "ACGTNACGT", R"({"6":4})"},
    {"k4", 4, "ACGT", R"({"27":1})"},
    {"empty", 21, "", "{}"},
    {"shorter_than_k", 21, "ACGT", "{}"},
    {"line_feed_breaks", 2, "AC\nGT", R"({"1":2})"},
    {"k32_twenty_digit_code", 32, kG31A + "A", R"({"0":1,"9223372036854775808":1})"},
    // G x31 C: forward 0xAAAAAAAAAAAAAAA9, reverse complement G C x31 = 0x9555555555555555.
    {"k32_twenty_digit_reverse_complement", 32, std::string(31, 'G') + "C",
     R"({"10760600709663905109":1})"},
};

class ProfileJson : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileJson, ExactText) {
  const ProfileCase& c = GetParam();
  EXPECT_EQ(profile_json(count_kmers(KmerEncoder(c.k), c.seq)).view(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, ProfileJson, ::testing::ValuesIn(kProfileCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Codes and counts at every digit-count boundary, written by the text layer alone.
TEST(ProfileJson, NumbersAtEveryDigitBoundary) {
  std::vector<std::uint64_t> values = {
      0, 1, 9, ~std::uint64_t{0}, ~std::uint64_t{0} - 1, 12345678901234567890ULL};
  std::uint64_t p = 10;
  for (int i = 1; i < 20; ++i, p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p + 1);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  KmerCounts::Parts parts;
  parts.codes = detail::RawArray<std::uint64_t>(values.size());
  parts.counts = detail::RawArray<std::uint64_t>(values.size());
  std::string expected = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    parts.codes[i] = values[i];
    // Counts run through the same values in the other direction (0 is not a count).
    parts.counts[i] = std::max<std::uint64_t>(values[values.size() - 1 - i], 1);
    if (i != 0) expected += ',';
    expected.append("\"").append(std::to_string(parts.codes[i])).append("\":");
    expected.append(std::to_string(parts.counts[i]));
  }
  expected += '}';
  parts.size = values.size();
  EXPECT_EQ(profile_json(KmerCounts(std::move(parts))).view(), expected);
}

TEST(ProfileJson, MatchesReferenceText) {
  std::mt19937_64 rng(31);
  for (std::size_t k = 1; k <= 32; k += 3) {
    const std::string seq = random_sequence(rng, 4000, kMixed);
    EXPECT_EQ(profile_json(count_kmers(KmerEncoder(k), seq)).view(),
              ref_profile(reference_kmer_counts(seq, k)))
        << "k=" << k;
  }
}

}  // namespace
}  // namespace kavrine
