// FASTA text held in memory -> labelled sequences.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace kavrine {

// One record: `id` is the header text up to its first ASCII whitespace (may be empty), `seq` the
// joined sequence bytes with ASCII whitespace removed and a-z upper-cased (may be empty).
struct FastaRecord {
  std::string id;
  std::string seq;
};

// Parses the whole buffer into records in input order, or returns the first failure
// ("reading FASTA header" / "reading FASTA sequence" over "stream did not contain valid UTF-8").
// All or nothing. Does not retain `bytes`. Thread-safe (no shared state).
Result<std::vector<FastaRecord>> parse_fasta(std::string_view bytes);

// Reads records one at a time from a buffer of FASTA text.
//
// Lines end at line feed (0x0A) only; every line must be valid UTF-8. Text before the first
// header line and blank lines are skipped; a header line is a line whose text, trimmed of Unicode
// White_Space at both ends, begins with '>'. The trimmed header line that ends one record is kept
// as the pending header and begins the next one.
//
// The reader borrows `bytes`, which must outlive it and stay unchanged. One reader belongs to one
// thread; different readers may run concurrently.
class FastaReader {
 public:
  explicit FastaReader(std::string_view bytes) : bytes_(bytes) {}

  // The next record, std::nullopt at the end of input, or the failure "reading FASTA header"
  // (a line up to and including the first header line is not UTF-8) or "reading FASTA sequence"
  // (a later line is not UTF-8), each over "stream did not contain valid UTF-8". After the end
  // or a failure, `next` is not to be called again.
  Result<std::optional<FastaRecord>> next();

 private:
  // Reads the sequence lines of one record from pos_ into `seq`, keeping the header line that
  // ends it as pending_. Returns false when a line is not UTF-8.
  bool read_sequence(std::string& seq);
  bool read_sequence_by_line(std::string& seq);

  std::string_view bytes_;
  std::size_t pos_ = 0;  // start of the next unread line
  // The trimmed header line (with its '>') of the next record, a view into bytes_.
  std::optional<std::string_view> pending_header_;
};

// One record found in FASTA text without building its sequence: `id` as FastaRecord has it, and
// `lines`, the text of its sequence lines (a view into the parsed buffer): everything from the line
// after its header line up to the next header line or the end of the text. Cleaning `lines` with
// SequencePieces gives exactly the FastaRecord's `seq`.
struct FastaRecordText {
  std::string id;
  std::string_view lines;
};

// The records of the whole buffer in input order, with the same checks and failures as
// parse_fasta (every line must be UTF-8; the same context for the same bad line), or the first
// failure. One pass over the text; the sequences are not built, so memory is the ids and two
// words per record. The views point into `bytes`, which must outlive them. Thread-safe.
Result<std::vector<FastaRecordText>> index_fasta(std::string_view bytes);

// The joined sequence of a record's sequence lines (FastaRecordText::lines: valid UTF-8 holding no
// header line), produced piece by piece into a buffer of kPiece bytes: each line trimmed of Unicode
// White_Space at both ends, its ASCII whitespace dropped, a-z upper-cased, lines concatenated. The
// pieces, joined, equal the FastaRecord's `seq`. Reads `lines` in place; one object per thread.
class SequencePieces {
 public:
  // Bytes of text cleaned per piece: pieces stay in cache while they are used.
  static constexpr std::size_t kPiece = std::size_t{1} << 16;

  // `buffer` (resized to `piece` bytes) holds the current piece; it may be reused for the next
  // record once this object is done. Each piece comes from `piece` bytes of text (tests use
  // small pieces to cut lines everywhere).
  SequencePieces(std::string_view lines, std::string& buffer, std::size_t piece = kPiece);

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

// Length of the longest prefix of `bytes` made of whole, valid UTF-8 characters, as Python's and
// Rust's strict decoders define them (no overlong forms, no surrogates U+D800..U+DFFF, nothing
// above U+10FFFF). Equals bytes.size() exactly when all of `bytes` is valid. Thread-safe.
std::size_t utf8_valid_prefix(std::string_view bytes);

}  // namespace kavrine
