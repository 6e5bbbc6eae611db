// The FASTA/FASTQ reader: text read piece by piece turned into records (a name and the text of
// the sequence lines), for a sink that consumes them as they come.
//
// The text arrives in pieces of any size (a decompressor's output, a file read in blocks); nothing
// is kept of it beyond the current line's state.
//
// Text rules. The first byte that is not white space decides the format: '>' FASTA, '@' FASTQ;
// anything else is refused. Lines end at '\n'. A FASTA record starts at a line whose first
// non-blank byte is '>' (blank: space, tab, carriage return, form feed, vertical tab). A FASTQ
// record is a '@' line, sequence lines up to a line starting with '+', then quality lines until
// they hold as many bytes as the sequence (the rule of Heng Li's kseq, which Mash uses). A record's
// name is its header text up to the first blank.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace kavrine {

enum class TextFormat : std::uint8_t { kUnknown, kFasta, kFastq };

// The bytes of a sequence line that are no part of the sequence: line feeds, and the white space
// (space, tab, carriage return, form feed) that the sink drops. Any other byte is a sequence byte.
constexpr bool is_sequence_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\n';
}

// Receives the records of one input, in order: begin_record, the record's sequence text in any
// number of pieces, end_record.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void begin_record() = 0;
  // Sequence text [p, e) of the current record: sequence bytes and sequence space
  // (is_sequence_space), never a header, '+' or quality line. Lines join into one sequence.
  virtual void sequence(const unsigned char* p, const unsigned char* e) = 0;
  // `name`: the record's name when the reader keeps names, empty otherwise.
  virtual void end_record(std::string name) = 0;
};

// Reads one input into `sink`. Not thread-safe; independent readers may run on different threads.
class FastxReader {
 public:
  // `keep_names`: collect each record's name for end_record (skipped otherwise: headers are only
  // scanned for their end).
  FastxReader(RecordSink& sink, bool keep_names) : sink_(sink), keep_names_(keep_names) {}

  // Reads the next piece. Returns an error for text that is neither FASTA nor FASTQ ("not FASTA or
  // FASTQ: the text starts with ...") or a FASTQ record that breaks the layout ("malformed FASTQ:
  // ... at line N"); after an error the reader is not to be fed again.
  std::optional<Error> feed(std::string_view piece);
  // Ends the input: ends the last record; "no FASTA or FASTQ record" for an input without one, and
  // the FASTQ error of a record cut short.
  std::optional<Error> finish();
  // Continues a FASTA record whose header and earlier text another reader read (a large input
  // split into parts read in parallel); `at_line_start` says whether the text to come starts a
  // line. Only before the first feed; the sink is not told of a new record.
  void resume_fasta_record(bool at_line_start);

  TextFormat format() const { return format_; }
  // Bytes fed so far.
  std::uint64_t bytes_read() const { return bytes_; }
  bool failed() const { return failed_; }

 private:
  enum class Mode : std::uint8_t {
    kStart,           // before the first record: blank lines, then '>' or '@'
    kHeader,          // the name of a header line
    kHeaderRest,      // the rest of a header line
    kLineStart,       // start of a FASTA line after the header
    kSequence,        // inside a sequence line
    kFastqLineStart,  // start of a FASTQ sequence line (or the '+' line)
    kPlus,            // the '+' line
    kQuality,         // quality lines
    kExpectHeader,    // between FASTQ records
  };

  void begin_record();
  void end_record();
  Mode end_header();
  Mode end_fastq_record();
  std::optional<Error> fail(std::string message);
  // Moves p past the end of the current line; true when the line ended in this piece.
  bool skip_line(const unsigned char*& p, const unsigned char* end);
  // FASTA sequence text from p to the sink, up to a line that may start a record; returns where
  // it stopped.
  const unsigned char* fasta_sequence(const unsigned char* p, const unsigned char* end);

  RecordSink& sink_;
  bool keep_names_;
  TextFormat format_ = TextFormat::kUnknown;
  Mode mode_ = Mode::kStart;
  bool record_open_ = false;
  bool failed_ = false;
  std::uint64_t line_ = 1;
  std::uint64_t bytes_ = 0;
  std::uint64_t sequence_bytes_ = 0, quality_bytes_ = 0;  // FASTQ: of the current record
  std::string name_;
};

}  // namespace kavrine
