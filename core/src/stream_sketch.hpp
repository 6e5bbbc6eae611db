// Sketches of FASTA or FASTQ text read piece by piece: reproducible under a seed, or compatible with
// Mash's hash, with a k-mer multiplicity filter for reads. The composition of the reader
// (fastx_reader.hpp: the text rules) and the sketcher (sequence_sketcher.hpp: the k-mer rules).
//
// The text arrives in pieces of any size (a decompressor's output, a file read in blocks); nothing
// is kept of it beyond the current line's state, so memory is the sketches plus a fixed amount.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "fastx_reader.hpp"
#include "sequence_sketcher.hpp"

namespace kavrine {

// Reads one input. Not thread-safe; independent sketchers may run on different threads at once.
class StreamSketcher {
 public:
  // Internal failure for k outside 1..32, num_hashes outside 1..2^32 or min_count 0 (the caller
  // validates first and reports its own message).
  explicit StreamSketcher(const StreamOptions& options);
  StreamSketcher(const StreamSketcher&) = delete;
  StreamSketcher& operator=(const StreamSketcher&) = delete;

  // Reads the next piece. Returns an error for text that is neither FASTA nor FASTQ ("not FASTA or
  // FASTQ: line N starts with ...") or a FASTQ record that breaks the layout ("malformed FASTQ: ...
  // at line N"); after an error the sketcher is not to be fed again.
  std::optional<Error> feed(std::string_view piece);
  // Ends the input: completes the last record; the same errors as feed (a FASTQ record cut short).
  std::optional<Error> finish();
  // Before finish: the text ends inside a FASTA record that another sketcher continues (its
  // bytes are the sketch's tail_length, not part of its length).
  void open_end();
  // Continues a FASTA record whose header and earlier text another sketcher read (a large input
  // split into parts sketched in parallel). `context` holds the record's last sequence bytes
  // before the text to come (white space removed; the last k - 1 make k-mers with what follows and
  // are not counted again); `at_line_start` says whether the text to come starts a line. Only
  // before the first feed.
  void resume_fasta_record(std::string_view context, bool at_line_start);
  // Sketches completed so far, in input order, moved out (per record, a caller may drain them as
  // they come). After finish(), the joined sketch (or the last record's) is among them.
  std::vector<StreamedSketch> take();

  TextFormat format() const;
  // Bytes fed so far.
  std::uint64_t bytes_read() const;

 private:
  SequenceSketcher sketcher_;
  FastxReader reader_;
};

}  // namespace kavrine
