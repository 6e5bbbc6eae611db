// Bottom-k MinHash sketches of canonical k-mers under the process hash keys.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "io.hpp"
#include "kmer.hpp"

namespace kavrine {

// The ascending smallest values (at most num_hashes) of one keyed 64-bit hash over the distinct
// canonical k-mer codes of a sequence, and the number of those distinct codes.
struct MinHashSketch {
  std::vector<std::uint64_t> hashes;
  std::uint64_t distinct_kmers = 0;
};

// The sketch builder of one matrix call. Read-only after construction.
class MinHashSketcher {
 public:
  // Checks k first ("k must be in [1, 32], got K"), then num_hashes ("num_hashes must be > 0").
  MinHashSketcher(std::uint64_t k, std::uint64_t num_hashes);

  // The sketch of one sequence. "capacity overflow" for num_hashes in [2^60 - 1, 2^64 - 2].
  MinHashSketch sketch(std::string_view seq) const;
  // One sketch per record, in record order, sequentially on the calling thread.
  std::vector<MinHashSketch> sketch_records(const std::vector<FastaRecord>& records) const;

  const KmerEncoder& encoder() const { return encoder_; }
  std::uint64_t num_hashes() const { return num_hashes_; }

 private:
  KmerEncoder encoder_;
  std::uint64_t num_hashes_;
};

}  // namespace kavrine
