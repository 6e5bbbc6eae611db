// Runs of sequence lines longer than the reader's 64 KiB cleaning pieces: the fast path across
// piece edges, the fall back to line-by-line reading after whole pieces were already appended, a
// character cut by a piece edge, and bad UTF-8 past the first piece. Short inputs (the other
// reader tests, the fuzz target) never reach these edges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "fastx_reader.hpp"

namespace kavrine {
namespace {

constexpr std::size_t kPiece = std::size_t{1} << 16;

// The sequence a run gives when no special byte sits at a line end: ASCII whitespace dropped,
// a-z upper-cased, everything else kept.
std::string cleaned(const std::string& run) {
  std::string out;
  for (const char c : run) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// `size` bytes of sequence lines (60 bases, then assorted whitespace and a line feed).
std::string lines_of(std::size_t size) {
  static const std::string kLine =
      "acgtACGTnnACGTTGCAacgtTTTTgattacaGATTACAcat ACGTAC\tGTACGTACGTA \r\n";
  std::string out;
  while (out.size() < size) out += kLine;
  out.resize(size);
  return out;
}

// `run` with `insert` placed `offset` bytes from the start of the run.
std::string with_at(std::string run, std::size_t offset, const std::string& insert) {
  run.insert(offset, insert);
  return run;
}

struct LongRunCase {
  const char* name;
  std::string run;  // the sequence lines of the first record
  bool valid;       // false: the run holds bad UTF-8
};

class FastaLongRun : public ::testing::TestWithParam<LongRunCase> {};

TEST_P(FastaLongRun, EqualsThePlainCleaning) {
  const LongRunCase& c = GetParam();
  const std::string input = ">first desc\n" + c.run + "\n>second\nacgt\n";
  const Result<std::vector<FastaRecord>> r = read_strict_fasta(input);
  if (!c.valid) {
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().chain(),
                ::testing::ElementsAre("reading FASTA sequence", "stream did not contain valid UTF-8"));
    return;
  }
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0].id, "first");
  const std::string want = cleaned(c.run);
  ASSERT_EQ(r.value()[0].seq.size(), want.size());
  EXPECT_TRUE(r.value()[0].seq == want);  // no multi-megabyte diff on failure
  EXPECT_EQ(r.value()[1].id, "second");
  EXPECT_EQ(r.value()[1].seq, "ACGT");
}

INSTANTIATE_TEST_SUITE_P(
    Table, FastaLongRun,
    ::testing::Values(
        LongRunCase{"ascii_lines_over_three_pieces", lines_of(3 * kPiece + 123), true},
        LongRunCase{"one_line_over_two_pieces", std::string(2 * kPiece + 7, 'g'), true},
        LongRunCase{"exactly_one_piece", lines_of(kPiece - 2) + "AC", true},
        // A vertical tab or a non-ASCII space inside a line in the second piece: the fast path
        // has appended the first piece already and must start the record again line by line.
        LongRunCase{"vertical_tab_in_second_piece",
                    with_at(lines_of(2 * kPiece), kPiece + 10,
                            "A\x0B"
                            "C"),
                    true},
        LongRunCase{"nbsp_in_third_piece", with_at(lines_of(3 * kPiece), 2 * kPiece + 5, "G\xC2\xA0T"),
                    true},
        // A two-byte character whose bytes lie on both sides of the first piece edge.
        LongRunCase{"character_across_the_edge",
                    with_at(std::string(2 * kPiece, 't'), kPiece - 1, "\xC3\xA9"), true},
        LongRunCase{"bad_byte_in_second_piece", with_at(lines_of(2 * kPiece), kPiece + 3, "\xFF"),
                    false},
        LongRunCase{"bad_byte_after_the_edge_of_one_line",
                    with_at(std::string(2 * kPiece, 'a'), kPiece, "\xC3("), false}),
    [](const ::testing::TestParamInfo<LongRunCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace kavrine
