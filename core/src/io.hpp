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

// Length of the longest prefix of `bytes` made of whole, valid UTF-8 characters, as Python's and
// Rust's strict decoders define them (no overlong forms, no surrogates U+D800..U+DFFF, nothing
// above U+10FFFF). Equals bytes.size() exactly when all of `bytes` is valid. Thread-safe.
std::size_t utf8_valid_prefix(std::string_view bytes);

}  // namespace kavrine
