// The FASTA/FASTQ reader on its own: the records a sink receives (names, sequence bytes with
// sequence space removed), whatever the pieces the text arrives in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fastx_reader.hpp"

namespace kavrine {
namespace {

struct Record {
  std::string name;
  std::string seq;  // sequence bytes, sequence space removed
  friend bool operator==(const Record&, const Record&) = default;
};

// Keeps what it is told, checking the order of the calls.
class RecordingSink final : public RecordSink {
 public:
  void begin_record() override {
    EXPECT_FALSE(open_);
    open_ = true;
    records.push_back({});
  }
  void sequence(const unsigned char* p, const unsigned char* e) override {
    EXPECT_TRUE(open_);
    for (; p < e; ++p) {
      if (!is_sequence_space(*p)) records.back().seq.push_back(static_cast<char>(*p));
    }
  }
  void end_record(std::string name) override {
    EXPECT_TRUE(open_);
    open_ = false;
    records.back().name = std::move(name);
  }
  std::vector<Record> records;

 private:
  bool open_ = false;
};

// The records of `text` fed in pieces of `piece` bytes, or the first error's message.
std::vector<Record> read(std::string_view text, std::size_t piece, std::string* error = nullptr) {
  RecordingSink sink;
  FastxReader reader(sink, true);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (auto e = reader.feed(text.substr(at, piece))) {
      if (error != nullptr) *error = e->message();
      return {};
    }
  }
  if (auto e = reader.finish()) {
    if (error != nullptr) *error = e->message();
    return {};
  }
  return sink.records;
}

struct ReadCase {
  std::string_view text;
  std::vector<Record> records;
};

TEST(FastxReaderTest, RecordsForEveryPieceSize) {
  const ReadCase cases[] = {
      {">a desc\nACGT\nacgt\n>b\n\nNN-N\n", {{"a", "ACGTacgt"}, {"b", "NN-N"}}},
      // blanks (vertical tab included) before '>' and at line starts are skipped; inside a line a
      // vertical tab is a sequence byte, the other blanks are sequence space
      {"\n \v>a\tx\r\nAC GT\r\n \v>b\nA\vC\fG\n", {{"a", "ACGT"}, {"b", "A\vCG"}}},
      {">\nACGT", {{"", "ACGT"}}},
      {">a\n>b\nAC\n", {{"a", ""}, {"b", "AC"}}},
      {"@r1 x\nACGT\n+\nIIII\n@r2\nAC\nGT\n+r2\n@III\n", {{"r1", "ACGT"}, {"r2", "ACGT"}}},
      {"@r\r\nACGT\r\n+\r\nII\r\nII", {{"r", "ACGT"}}},
  };
  for (const ReadCase& c : cases) {
    for (std::size_t piece = 1; piece <= c.text.size(); ++piece) {
      EXPECT_EQ(read(c.text, piece), c.records) << c.text << " in pieces of " << piece;
    }
  }
}

TEST(FastxReaderTest, FormatAndBytes) {
  RecordingSink sink;
  FastxReader reader(sink, false);
  EXPECT_EQ(reader.format(), TextFormat::kUnknown);
  ASSERT_FALSE(reader.feed("\n@r\nAC\n").has_value());
  EXPECT_EQ(reader.format(), TextFormat::kFastq);
  EXPECT_EQ(reader.bytes_read(), 7u);
  ASSERT_FALSE(reader.feed("+\nII\n").has_value());
  ASSERT_FALSE(reader.finish().has_value());
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0], (Record{"", "AC"}));  // names not kept
}

TEST(FastxReaderTest, ErrorsForEveryPieceSize) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "no FASTA or FASTQ record"},
      {"\n\nACGT\n", "not FASTA or FASTQ: the text starts with 'A' at line 3"},
      {"@a\nACGT\n+\nIIII\nACGT\n",
       "malformed FASTQ: expected '@' to start a record, found 'A' at line 5"},
      {"@a\nACGT\n+\nII",
       "malformed FASTQ: the last record ends before its quality is complete at line 4"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece = 1; piece <= std::max<std::size_t>(c.text.size(), 1); ++piece) {
      std::string error;
      read(c.text, piece, &error);
      EXPECT_EQ(error, c.message) << c.text << " in pieces of " << piece;
    }
  }
}

// A record resumed after its start (a part of a split input) continues without a new record.
TEST(FastxReaderTest, ResumedRecord) {
  RecordingSink sink;
  sink.begin_record();  // the record begun elsewhere
  FastxReader reader(sink, true);
  reader.resume_fasta_record(false);
  ASSERT_FALSE(reader.feed("GT\nAC\n>b\nTT\n").has_value());
  ASSERT_FALSE(reader.finish().has_value());
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(sink.records[0], (Record{"", "GTAC"}));
  EXPECT_EQ(sink.records[1], (Record{"b", "TT"}));
}

}  // namespace
}  // namespace kavrine
