// FASTA text held in memory -> labelled sequences.
#pragma once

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

}  // namespace kavrine
