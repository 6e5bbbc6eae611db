// The reader's strict mode and UTF-8 validation: the layouts table, the validation edge cases, and both
// checked against the plain reference written straight from the rules (fasta_reference.hpp,
// shared with the fuzz target) on random inputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fasta_reference.hpp"
#include "fastx_reader.hpp"

namespace kavrine {
namespace {

using ::testing::ElementsAre;

// ---------------------------------------------------------------------------------------------
// The reader's result and the plain reference's, in one form

struct Parsed {
  // Filled only when the parse succeeds: run_parse and run_index leave it empty whenever the error
  // chain is set, so a failing input compares as its chain alone.
  std::vector<FastaRecord> records;
  std::vector<std::string> error;  // the chain, outermost first; empty on success
};

// The rules followed literally (fasta_reference.hpp).
Parsed ref_parse(std::string_view in) {
  // The reference's failure list is taken as the error chain unchanged, so equality with the
  // reader's chain checks both the context strings and their order.
  const test::ReferenceFasta ref = test::reference_parse_fasta(in);
  Parsed out{{}, ref.failure};
  for (const test::ReferenceRecord& r : ref.records) out.records.push_back(FastaRecord{r.id, r.seq});
  return out;
}

// On failure only the error chain survives, so callers compare contexts and messages rather than
// any records read before the bad byte.
Parsed run_parse(std::string_view in) {
  auto result = read_strict_fasta(in);
  if (!result) return Parsed{{}, result.error().chain()};
  // Moving out of the rvalue result hands the record vector over without copying it.
  return Parsed{std::move(result).value(), {}};
}

// The records through index_strict_fasta, each sequence joined from StrictSequence pieces of
// `piece` bytes.
Parsed run_index(std::string_view in, std::size_t piece) {
  // The records are first found as text; a UTF-8 failure is reported here, before any piece is
  // cleaned, which is why the error branch needs no StrictSequence.
  auto result = index_strict_fasta(in);
  if (!result) return Parsed{{}, result.error().chain()};
  Parsed out;
  // The same buffer is passed to each record's StrictSequence in turn.
  std::string buffer;
  for (const FastaRecordText& text : result.value()) {
    FastaRecord record{text.id, {}};
    StrictSequence pieces(text.lines, buffer, piece);
    // An empty view ends the record, so the record's sequence is the concatenation of every
    // non-empty piece in order; with piece size 1 that is one call per output byte.
    for (std::string_view p = pieces.next(); !p.empty(); p = pieces.next()) record.seq.append(p);
    out.records.push_back(std::move(record));
  }
  return out;
}

// Piece sizes that cut lines, characters and the SIMD steps everywhere, and the real one.
const std::size_t kPieceSizes[] = {1, 2, 3, 5, 16, 17, 33, StrictSequence::kPiece};

using Records = std::vector<std::pair<std::string, std::string>>;

// Reduces records to id and sequence pairs so the comparisons look at those two fields only and
// gtest can print both sides of a mismatch.
Records as_pairs(const std::vector<FastaRecord>& records) {
  Records out;
  for (const auto& r : records) out.emplace_back(r.id, r.seq);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Layouts

constexpr const char* kHeaderCtx = "reading FASTA header";
// The table shows where each context applies: bytes before or inside the first header line fail as
// header, and anything after it (a later header, a trailing byte after the last record) fails as
// sequence.
constexpr const char* kSequenceCtx = "reading FASTA sequence";

// One input with either its expected records or its expected failure context; failing cases carry
// an empty record list because the reader returns none on failure.
struct LayoutCase {
  const char* name;
  std::string input;
  Records records;      // expected when context is nullptr
  const char* context;  // expected failure context, or nullptr
};

const std::string kLong = "acgtACGTacgtACGTnnnnACGTTGCAacgtTTTT";  // > 16 bytes: the SIMD steps
// The expected cleaning of kLong: only a-z change, upper-cased, so "nnnn" becomes "NNNN" and the
// length stays 36.
const std::string kLongUp = "ACGTACGTACGTACGTNNNNACGTTGCAACGTTTTT";

// The layouts pin down the less obvious rules: text before the first header is skipped, a lone CR
// does not end a line (">a\rAC\rGT" is one header line giving id "a" and an empty sequence), a BOM
// is not stripped, and vertical tabs and multi-byte spaces are dropped only at line ends, inside a
// line they are kept.
const LayoutCase kLayouts[] = {
    {"empty_input", "", {}, nullptr},
    {"blank_lines_only", "\n  \n\t\n\n", {}, nullptr},
    {"text_without_header", "hello\nworld\n; not a header\n", {}, nullptr},
    {"junk_before_first_header", "junk\n>a\nAC\n", {{"a", "AC"}}, nullptr},
    {"gt_inside_sequence_line", ">a\nAC>GT\n", {{"a", "AC>GT"}}, nullptr},
    {"indented_header_space", " >x\nAC\n", {{"x", "AC"}}, nullptr},
    {"indented_header_tab_and_nbsp", "\t\xC2\xA0>x\nAC\n", {{"x", "AC"}}, nullptr},
    {"space_after_gt_gives_empty_id", "> x y\nAC\n", {{"", "AC"}}, nullptr},
    {"id_ends_at_first_space", ">a  b c  \nAC\n", {{"a", "AC"}}, nullptr},
    {"id_ends_at_tab", ">a\tb\nAC\n", {{"a", "AC"}}, nullptr},
    {"id_ends_at_form_feed", ">a\fb\n", {{"a", ""}}, nullptr},
    {"header_only_gt", ">\nACGT\n", {{"", "ACGT"}}, nullptr},
    {"two_headers_first_empty", ">a\n>b\nAC\n", {{"a", ""}, {"b", "AC"}}, nullptr},
    {"lower_case_and_n", ">a\nacgtn\n", {{"a", "ACGTN"}}, nullptr},
    {"space_inside_line", ">a\nAC GT\n", {{"a", "ACGT"}}, nullptr},
    {"tab_inside_line", ">a\nAC\tGT\n", {{"a", "ACGT"}}, nullptr},
    {"form_feed_inside_line", ">a\nAC\fGT\n", {{"a", "ACGT"}}, nullptr},
    {"padded_line", ">a\n  ACGT  \n", {{"a", "ACGT"}}, nullptr},
    {"crlf_endings", ">a\r\nAC\r\nGT\r\n>b x\r\nTT\r\n", {{"a", "ACGT"}, {"b", "TT"}}, nullptr},
    {"cr_only_is_one_line", ">a\rAC\rGT", {{"a", ""}}, nullptr},
    {"bom_hides_first_header", "\xEF\xBB\xBF>a\nAC\n>b\nGT\n", {{"b", "GT"}}, nullptr},
    {"bom_inside_sequence_line",
     ">a\nA\xEF\xBB\xBF"
     "C\n",
     {{"a",
       "A\xEF\xBB\xBF"
       "C"}},
     nullptr},
    {"vertical_tab_inside_line", ">a\nAC\x0BGT\n", {{"a", "AC\x0BGT"}}, nullptr},
    {"vertical_tab_at_line_ends",
     ">a\n\x0B"
     "ACGT\x0B\n",
     {{"a", "ACGT"}},
     nullptr},
    {"nbsp_inside_line", ">a\nAC\xC2\xA0GT\n", {{"a", "AC\xC2\xA0GT"}}, nullptr},
    {"nbsp_at_line_ends",
     ">a\n\xC2\xA0"
     "ACGT\xC2\xA0\n",
     {{"a", "ACGT"}},
     nullptr},
    {"ideographic_space_at_line_ends",
     ">a\n\xE3\x80\x80"
     "AC\xE2\x80\xA8\n",
     {{"a", "AC"}},
     nullptr},
    {"nbsp_line_is_blank", ">a\nAC\n\xC2\xA0\xE2\x80\x8A\nGT\n", {{"a", "ACGT"}}, nullptr},
    {"nbsp_kept_in_id_before_space", ">\xC2\xA0x y\n", {{"\xC2\xA0x", ""}}, nullptr},
    {"nbsp_trimmed_from_id_alone", ">\xC2\xA0x\n", {{"x", ""}}, nullptr},
    {"vertical_tab_does_not_split_id",
     ">a\x0B"
     "b c\n",
     {{"a\x0B"
       "b",
       ""}},
     nullptr},
    {"vertical_tab_trimmed_from_id",
     ">\x0B"
     "ab\x0B\n",
     {{"ab", ""}},
     nullptr},
    {"semicolon_is_sequence_after_header", ";c\n>a\n;x\nAC\n", {{"a", ";XAC"}}, nullptr},
    {"non_ascii_and_controls_pass",
     ">a\nAC\xC3\xA9-*1\x01\x1F\n",
     {{"a", "AC\xC3\xA9-*1\x01\x1F"}},
     nullptr},
    {"nul_byte_passes", std::string(">a\nA\0C\n", 7), {{"a", std::string("A\0C", 3)}}, nullptr},
    {"last_line_without_lf", ">a\nAC\n>b\nGT", {{"a", "AC"}, {"b", "GT"}}, nullptr},
    {"empty_seq_at_end", ">a\nAC\n>b\n", {{"a", "AC"}, {"b", ""}}, nullptr},
    {"duplicate_ids_kept_in_order", ">a\nAC\n>a\nGT\n", {{"a", "AC"}, {"a", "GT"}}, nullptr},
    {"long_lines",
     ">a\n" + kLong + "\n  " + kLong + " \t\n" + kLong,
     {{"a", kLongUp + kLongUp + kLongUp}},
     nullptr},
    {"long_line_with_vtab_end",
     ">a\n" + kLong + "\x0B\n" + kLong + "\n",
     {{"a", kLongUp + kLongUp}},
     nullptr},
    {"invalid_before_first_header", "\xFF\n>a\nAC\n", {}, kHeaderCtx},
    {"invalid_in_junk_after_text", "junk\nmore \xC0\xAF junk\n>a\nAC\n", {}, kHeaderCtx},
    {"invalid_in_first_header", ">a\xFF\nAC\n", {}, kHeaderCtx},
    {"surrogate_in_first_header", ">a\xED\xA0\x80\nAC\n", {}, kHeaderCtx},
    {"invalid_in_sequence_line",
     ">a\nA\xFF"
     "C\n",
     {},
     kSequenceCtx},
    {"invalid_in_long_sequence_line", ">a\n" + kLong + kLong + "\xF4\x90\x80\x80\n", {}, kSequenceCtx},
    {"invalid_in_later_header", ">a\nAC\n>b\xFF\nGT\n", {}, kSequenceCtx},
    {"invalid_after_records", ">a\nAC\n>b\nGT\n\xC3", {}, kSequenceCtx},
    {"truncated_char_before_lf", ">a\nAC\xE2\x82\nGT\n", {}, kSequenceCtx},
    {"invalid_in_blank_looking_line", ">a\nAC\n \xFF \n", {}, kSequenceCtx},
};

class FastaLayout : public ::testing::TestWithParam<LayoutCase> {};

// Each layout is checked three ways: against its expected result, against the literal reference,
// and against the index-then-clean path at every piece size.
TEST_P(FastaLayout, ParsesAsTheRulesSay) {
  const LayoutCase& c = GetParam();
  const Parsed got = run_parse(c.input);
  if (c.context == nullptr) {
    EXPECT_THAT(got.error, ::testing::IsEmpty());
    EXPECT_EQ(as_pairs(got.records), c.records);
  } else {
    // A failure chain always has exactly two entries: the context in which the bad byte was met,
    // then the UTF-8 message.
    EXPECT_THAT(got.error, ElementsAre(c.context, "stream did not contain valid UTF-8"));
    // Records parsed before the bad byte are not returned; the whole read fails.
    EXPECT_THAT(got.records, ::testing::IsEmpty());
  }
  // The literal reference agrees on every layout.
  const Parsed ref = ref_parse(c.input);
  EXPECT_EQ(got.error, ref.error);
  EXPECT_EQ(as_pairs(got.records), as_pairs(ref.records));
  // So do the records found as text and cleaned piece by piece, whatever the piece size.
  for (const std::size_t piece : kPieceSizes) {
    // The whole input is indexed again for every piece size, so a difference points at one size.
    const Parsed indexed = run_index(c.input, piece);
    EXPECT_EQ(indexed.error, got.error) << "piece " << piece;
    EXPECT_EQ(as_pairs(indexed.records), as_pairs(got.records)) << "piece " << piece;
  }
}

// Cases are named after their name field, so a failure reports the layout by name.
INSTANTIATE_TEST_SUITE_P(Table, FastaLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& p) { return std::string(p.param.name); });

// next() yields Result of an optional record: ">a x" gives id "a", the blank line after ">b" does
// not end record b, and a third call succeeds with an empty optional to mark the end.
TEST(StrictFastaReader, PendingHeaderCarriesToNextRecordThenEnds) {
  StrictFastaReader reader(">a x\nAC\n>b\n\nGT\n");
  auto first = reader.next();
  ASSERT_TRUE(first.ok());
  // Asserting has_value first keeps the dereference below from touching an empty optional.
  ASSERT_TRUE(first.value().has_value());
  EXPECT_EQ(first.value()->id, "a");
  EXPECT_EQ(strict_sequence(first.value()->lines), "AC");
  auto second = reader.next();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second.value().has_value());
  EXPECT_EQ(second.value()->id, "b");
  EXPECT_EQ(strict_sequence(second.value()->lines), "GT");
  auto end = reader.next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value().has_value());
}

// The reader is incremental: record a comes back intact even though later bytes are invalid, and
// only the call that reaches them fails, with the sequence context.
TEST(StrictFastaReader, FailureAfterGoodRecordsKeepsSequenceContext) {
  StrictFastaReader reader(">a\nAC\n>b\nG\xFFT\n");
  auto first = reader.next();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value()->id, "a");
  auto second = reader.next();
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().chain(), ElementsAre(kSequenceCtx, "stream did not contain valid UTF-8"));
}

// Random inputs built from pieces that hit every rule: whitespace of both kinds, headers in and
// out of place, long clean runs (the SIMD path) and the odd invalid byte.
std::string random_fasta(std::mt19937_64& rng, bool allow_invalid) {
  // The repeated ">" and "\n" entries raise their odds: a line feed is drawn 3 times in 32 and a
  // bare ">" 2 times in 32, so headers and line breaks are frequent enough to form records.
  static const std::vector<std::string> kPieces = {">",
                                                   ">",
                                                   "> ",
                                                   ">id",
                                                   "\n",
                                                   "\n",
                                                   "\n",
                                                   "\r\n",
                                                   "\r",
                                                   " ",
                                                   "\t",
                                                   "\f",
                                                   "\x0B",
                                                   "ACGT",
                                                   "acgtn",
                                                   "NNNN",
                                                   "GATTACAgattaca",
                                                   "TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT",
                                                   "x",
                                                   ";",
                                                   "-*",
                                                   "\xC2\xA0",
                                                   "\xC2\x85",
                                                   "\xE3\x80\x80",
                                                   "\xE2\x80\x8A",
                                                   "\xE1\x9A\x80",
                                                   "\xE2\x81\x9F",
                                                   "\xEF\xBB\xBF",
                                                   "\xC3\xA9",
                                                   "\xF0\x9F\x98\x80",
                                                   std::string(1, '\0'),
                                                   "\x1F"};
  // Overlong, surrogate, above-range, truncated and stray-continuation sequences, matching kinds
  // in the validation table below.
  static const std::vector<std::string> kInvalid = {"\xFF",         "\xC0\xAF",
                                                    "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                                    "\xE2\x82",     "\x80"};
  std::string out;
  // Between 0 and 59 pieces; zero gives the empty input.
  const std::size_t pieces = rng() % 60;
  for (std::size_t i = 0; i < pieces; ++i) {
    // One piece in 80 is invalid when allowed. With about 30 pieces on average, (79/80)^30 is
    // about 0.69, so roughly 31% of the invalid-allowed inputs contain a bad sequence.
    if (allow_invalid && rng() % 80 == 0) {
      out += kInvalid[rng() % kInvalid.size()];
    } else {
      out += kPieces[rng() % kPieces.size()];
    }
  }
  return out;
}

TEST(StrictFastaReader, AgreesWithLiteralReferenceOnRandomInput) {
  std::mt19937_64 rng(20240601);
  // Only odd iterations may draw invalid bytes, so about 3,100 of the 20,000 inputs fail; the
  // bounds below check that both outcomes were actually exercised.
  int failures_seen = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    // Even iterations draw only whole characters; odd ones may add invalid sequences.
    const std::string in = random_fasta(rng, iter % 2 == 1);
    const Parsed got = run_parse(in);
    const Parsed ref = ref_parse(in);
    // The seed is fixed, so the iteration number in the message is enough to regenerate the
    // failing input.
    ASSERT_EQ(got.error, ref.error) << "input #" << iter;
    ASSERT_EQ(as_pairs(got.records), as_pairs(ref.records)) << "input #" << iter;
    failures_seen += got.error.empty() ? 0 : 1;
  }
  // The generator reaches both outcomes, so both paths were compared.
  EXPECT_GT(failures_seen, 100);
  EXPECT_LT(failures_seen, 10000);
}

TEST(StrictFastaIndex, AgreesWithReadStrictFastaOnRandomInput) {
  std::mt19937_64 rng(20240602);
  int failures_seen = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string in = random_fasta(rng, iter % 2 == 1);
    const Parsed got = run_parse(in);
    // The piece size comes from the same generator, so each input is indexed with one size, and
    // the sequence of sizes is reproducible too.
    const std::size_t piece = kPieceSizes[rng() % std::size(kPieceSizes)];
    const Parsed indexed = run_index(in, piece);
    ASSERT_EQ(indexed.error, got.error) << "input #" << iter << " piece " << piece;
    ASSERT_EQ(as_pairs(indexed.records), as_pairs(got.records))
        << "input #" << iter << " piece " << piece;
    failures_seen += got.error.empty() ? 0 : 1;
  }
  EXPECT_GT(failures_seen, 100);
  EXPECT_LT(failures_seen, 10000);
}

// Long lines and long runs, so that pieces of the real size cut lines (and long lines that hold
// non-ASCII bytes or vertical tabs) in their middle, and validation blocks cut characters.
TEST(StrictFastaIndex, AgreesWithReadStrictFastaOnLongLines) {
  std::mt19937_64 rng(99);
  // Line breaks last: records drawing from the first kinds only are single long lines.
  static const std::vector<std::string> kFill = {"ACGT",     "acgt",
                                                 "NNN",      " ",
                                                 "\t",       "\x0B",
                                                 "\xC2\xA0", "\xE2\x80\x80",
                                                 "\xC3\xA9", "\xF0\x9F\x98\x80",
                                                 "\r\n",     "\n"};
  // A line whose leading and trailing whitespace each span more than a piece.
  const std::string kPadded = std::string(70000, ' ') +
                              "\xC2\xA0\x0B"
                              "acgt\x0B"
                              "AC" +
                              std::string(70000, '\t') + "\xE3\x80\x80\n";
  for (int iter = 0; iter < 40; ++iter) {
    std::string in;
    // One to three records per input.
    const int records = 1 + static_cast<int>(rng() % 3);
    for (int r = 0; r < records; ++r) {
      in += ">r" + std::to_string(r) + (rng() % 2 ? " description\n" : "\n");
      // Mostly one kind of filler per record, so that some runs stay on the SIMD path.
      const std::size_t kinds = 1 + rng() % kFill.size();
      // Up to three real pieces long; the body may overshoot the target by one filler, at most
      // four bytes.
      const std::size_t length = rng() % (3 * StrictSequence::kPiece);
      std::string body;
      while (body.size() < length)
        body += rng() % 64 == 0 ? kFill[rng() % kFill.size()] : kFill[rng() % kinds];
      in += body + "\n";
    }
    // Every fifth input ends with a record of two padded lines, so one long whitespace run follows
    // another across the line break.
    if (iter % 5 == 0) in += ">padded\n" + kPadded + kPadded;
    // Iterations 3, 7, 11 and so on end in a truncated character, so these inputs fail and both
    // paths must report the same chain.
    if (iter % 4 == 3) in += std::string(rng() % 5, ' ') + "\xE2\x82";  // cut character at the end
    const Parsed got = run_parse(in);
    // 4093 is not a multiple of the real piece size, so its edges fall at different offsets within
    // the same lines.
    for (const std::size_t piece : {std::size_t{4093}, StrictSequence::kPiece}) {
      const Parsed indexed = run_index(in, piece);
      ASSERT_EQ(indexed.error, got.error) << "input #" << iter;
      ASSERT_EQ(as_pairs(indexed.records), as_pairs(got.records)) << "input #" << iter;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// UTF-8 validation

struct Utf8Case {
  const char* name;
  std::string bytes;
  // Bytes before the first invalid sequence: for "invalid_after_70_ascii" that is 70 ASCII bytes
  // plus a complete two-byte character, 72, the truncated three-byte character is excluded.
  std::size_t valid_prefix;
};

// The prefix stops where the offending sequence begins, not at the byte that proves it wrong:
// "ab\xED\xA0\x80" gives 2, and a lead byte cut by ASCII or LF gives the offset of that lead byte.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", 0},
    {"ascii", "ACGT>x", 6},
    {"valid_2_byte", "\xC3\xA9", 2},
    {"valid_3_byte", "\xE2\x82\xAC", 3},
    {"valid_4_byte", "\xF0\x9F\x98\x80", 4},
    {"largest_code_point", "\xF4\x8F\xBF\xBF", 4},
    {"last_before_surrogates", "\xED\x9F\xBF", 3},
    {"first_after_surrogates", "\xEE\x80\x80", 3},
    {"overlong_2_byte_c0", "\xC0\xAF", 0},
    {"overlong_2_byte_c1", "a\xC1\xBF", 1},
    {"overlong_3_byte", "\xE0\x80\xAF", 0},
    {"overlong_3_byte_top", "\xE0\x9F\xBF", 0},
    {"overlong_4_byte", "\xF0\x8F\xBF\xBF", 0},
    {"surrogate_low_end", "ab\xED\xA0\x80", 2},
    {"surrogate_high_end", "\xED\xBF\xBF", 0},
    {"above_10ffff", "\xF4\x90\x80\x80", 0},
    {"lead_f5", "\xF5\x80\x80\x80", 0},
    {"byte_ff", "x\xFF", 1},
    {"stray_continuation",
     "a\x80"
     "b",
     1},
    {"truncated_2_at_end", "ab\xC3", 2},
    {"truncated_3_at_end", "ab\xE2\x82", 2},
    {"truncated_4_at_end", "\xF0\x9F\x98", 0},
    {"truncated_by_ascii",
     "\xE2\x82"
     "A",
     0},
    {"truncated_by_lf", "\xC3\n", 0},
    {"invalid_after_64_ascii", std::string(64, 'a') + "\xFF", 64},
    {"invalid_after_70_ascii", std::string(70, 'g') + "\xC3\xA9\xE2\x82", 72},
    {"invalid_after_17_ascii", std::string(17, 'c') + "\x80", 17},
    {"valid_mixed_long", std::string(40, 'a') + "\xC3\xA9" + std::string(30, 't') + "\xF0\x9F\x98\x80",
     76},
};

class Utf8Validation : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validation, ValidPrefixLength) {
  const Utf8Case& c = GetParam();
  // The reference is held to the same table, so it is itself tested before it serves as the
  // yardstick for the random comparisons.
  EXPECT_EQ(utf8_valid_prefix(c.bytes), c.valid_prefix);
  EXPECT_EQ(test::reference_utf8_valid_prefix(c.bytes), c.valid_prefix);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Validation, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Utf8Validation, AgreesWithReferenceOnRandomBytes) {
  std::mt19937_64 rng(7);
  static const std::vector<std::string> kChars = {"a",
                                                  "Z",
                                                  "\n",
                                                  "\xC3\xA9",
                                                  "\xE2\x82\xAC",
                                                  "\xF0\x9F\x98\x80",
                                                  "\xED\x9F\xBF",
                                                  "\xF4\x8F\xBF\xBF"};
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s;
    // Target length under 120; the last append may overshoot it by up to 39 bytes.
    const std::size_t n = rng() % 120;
    while (s.size() < n) {
      // Mostly valid characters and long ASCII runs, sometimes one arbitrary byte.
      const auto r = rng() % 16;
      if (r == 0) {
        s.push_back(static_cast<char>(rng() & 0xFF));
      } else if (r < 4) {
        s.append(rng() % 40, 'A');
      } else {
        s += kChars[rng() % kChars.size()];
      }
    }
    // Only the prefix lengths are compared, so the fast validator must stop at exactly the same
    // byte as the reference on every input.
    ASSERT_EQ(utf8_valid_prefix(s), test::reference_utf8_valid_prefix(s)) << "input #" << iter;
  }
}

}  // namespace
}  // namespace kavrine
