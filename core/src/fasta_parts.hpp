// Where a large FASTA text may be cut so that its parts can be sketched independently, in parallel.
// The planner looks at the text near each cut only (plus one pass of memchr over the bytes between
// cuts at worst), so planning costs far less than sketching whatever the line lengths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace kavrine {

struct FastaPart {
  std::uint64_t start = 0, stop = 0;  // byte range of the text
  bool inside_record = false;         // starts inside a record (resume_fasta_record)
  bool at_line_start = true;
  std::string context;  // the record's last k - 1 sequence bytes before `start`
};

// Cuts `text` (FASTA: its first non-blank byte is '>') into parts of about `part_size` bytes. With
// `at_records`, cuts only where a header line starts (each part holds whole records); otherwise
// anywhere, with the context that lets k-mers span the cut. Parts cover the text in order without
// overlap. A text that is not FASTA, or smaller than two parts, is one part. Linear in the text
// size (each byte is looked at a bounded number of times over the whole plan). Thread-safe.
std::vector<FastaPart> plan_fasta_parts(std::string_view text, std::uint64_t k, bool at_records,
                                        std::uint64_t part_size);

// The same plan for the first `size` bytes of the open file `fd`, read with pread in blocks (never
// mapped, so a file truncated meanwhile gives an error, not a signal). Errors: "the file became
// shorter while it was read", or the system's message of a failed read. Blocks on a slow file;
// the planner reads little (about one block per cut).
Result<std::vector<FastaPart>> plan_fasta_file_parts(int fd, std::uint64_t size, std::uint64_t k,
                                                     bool at_records, std::uint64_t part_size);

}  // namespace kavrine
