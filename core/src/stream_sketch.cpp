/*
 * Joins a FastxReader to the SequenceSketcher it is built around. feed and finish go through the
 * reader, while open ends, resumed records and taking sketches go to the sketcher.
 */
#include "stream_sketch.hpp"

namespace kavrine {

// sketcher_ is declared before reader_, so it is built before the reader that holds it.
StreamSketcher::StreamSketcher(const StreamOptions& options)
    : sketcher_(options), reader_(sketcher_, options.per_record) {}

std::optional<Error> StreamSketcher::feed(std::string_view piece) {
  if (reader_.failed()) internal_failure("feed after a failure");
  return reader_.feed(piece);
}

std::optional<Error> StreamSketcher::finish() {
  if (reader_.failed()) internal_failure("finish after a failure");
  // The sketcher is finished only after the reader has finished without error.
  if (std::optional<Error> error = reader_.finish()) return error;
  sketcher_.finish();
  return std::nullopt;
}

void StreamSketcher::open_end() { sketcher_.open_end(); }

void StreamSketcher::resume_fasta_record(std::string_view context, bool at_line_start) {
  reader_.resume_fasta_record(at_line_start);
  sketcher_.resume(context);
}

std::vector<StreamedSketch> StreamSketcher::take() { return sketcher_.take(); }

TextFormat StreamSketcher::format() const { return reader_.format(); }

std::uint64_t StreamSketcher::bytes_read() const { return reader_.bytes_read(); }

}  // namespace kavrine
