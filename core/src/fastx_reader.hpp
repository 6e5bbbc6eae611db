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
//
// The strict mode (StrictFastaReader, below) reads a FASTA text held whole in memory under
// `kavrine`'s rules: every line valid UTF-8, lines trimmed of Unicode White_Space, its own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The text's format, once, when its first record begins (before begin_record); not called for
  // a text that continues a record (resume_fasta_record).
  virtual void text_format(TextFormat) {}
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
  // Hands the sequence lines [p, q) to the sink; returns q.
  const unsigned char* sequence_lines(const unsigned char* p, const unsigned char* q);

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

// ---------------------------------------------------------------------------------------------
// Strict mode: `kavrine`'s FASTA rules.
//
// Lines end at line feed (0x0A) only; every line must be valid UTF-8. Text before the first header
// line and blank lines are skipped; a header line is a line whose text, trimmed of Unicode
// White_Space at both ends, begins with '>'. A record's `id` is its trimmed header text after '>'
// up to the first ASCII whitespace byte (space, tab, line feed, form feed, carriage return; when
// there is none, that whole text trimmed); its sequence is its sequence lines, each trimmed of
// Unicode White_Space, its ASCII whitespace dropped, a-z upper-cased, joined. A line that is not
// UTF-8 fails with "reading FASTA header" (a line up to and including the first header line) or
// "reading FASTA sequence" (a later line), each over "stream did not contain valid UTF-8".

// One record with its sequence joined.
struct FastaRecord {
  std::string id;
  std::string seq;
};

// One record without its sequence built: `id`, and `lines`, the text of its sequence lines (a view
// into the text read): everything from the line after its header line up to the next header line
// or the end of the text. StrictSequence turns `lines` into the record's sequence.
struct FastaRecordText {
  std::string id;
  std::string_view lines;
};

// Walks a text held in memory record by record, checking each line as it goes. The reader borrows
// `text`, which must outlive it and the views it gives and stay unchanged. One reader belongs to
// one thread; different readers may run concurrently.
class StrictFastaReader {
 public:
  explicit StrictFastaReader(std::string_view text) : text_(text) {}

  // The next record (its sequence lines and the header line that ends them checked), std::nullopt
  // at the end of the text, or the failure of the first line that is not UTF-8. After the end or a
  // failure, `next` is not to be called again.
  Result<std::optional<FastaRecordText>> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;  // start of the next record's sequence lines
  bool started_ = false;
  // The trimmed header line (with its '>') of the next record, a view into text_.
  std::optional<std::string_view> header_;
};

// Every record of `text` in input order, or the first failure: all or nothing. One pass over the
// text; memory is the ids and two words per record. Thread-safe.
Result<std::vector<FastaRecordText>> index_strict_fasta(std::string_view text);

// The first `limit` records of `text` (every record when `limit` is 0) with their sequences
// joined, or the first failure among them. Thread-safe.
Result<std::vector<FastaRecord>> read_strict_fasta(std::string_view text, std::uint64_t limit = 0);

// The sequence of a record's sequence lines (FastaRecordText::lines), produced piece by piece into a
// buffer: the pieces, joined, are the record's sequence. Reads `lines` in place; one object per
// thread.
class StrictSequence {
 public:
  // Bytes of text cleaned per piece: pieces stay in cache while they are used.
  static constexpr std::size_t kPiece = std::size_t{1} << 16;

  // `buffer` (resized to `piece` bytes) holds the current piece; it may be reused for the next
  // record once this object is done. Each piece comes from `piece` bytes of text (tests use
  // small pieces to cut lines everywhere).
  StrictSequence(std::string_view lines, std::string& buffer, std::size_t piece = kPiece);

  // The next non-empty piece (valid until the next call), or an empty view at the end.
  std::string_view next();

 private:
  char* clean_by_line(std::size_t from, std::size_t to, char* out);

  std::string_view lines_;
  std::size_t piece_;
  std::size_t pos_ = 0;  // start of the next piece of text
  char* out_;
  // The line last cut by clean_by_line, [line_begin_, line_end_), and its trimmed part.
  std::size_t line_begin_ = 0, line_end_ = 0, trim_begin_ = 0, trim_end_ = 0;
};

// The sequence of a record's sequence lines, joined whole.
std::string strict_sequence(std::string_view lines);

// Length of the longest prefix of `bytes` made of whole, valid UTF-8 characters, as Python's and
// Rust's strict decoders define them (no overlong forms, no surrogates U+D800..U+DFFF, nothing
// above U+10FFFF). Equals bytes.size() exactly when all of `bytes` is valid. Thread-safe.
std::size_t utf8_valid_prefix(std::string_view bytes);

}  // namespace kavrine
