// Bottom-k MinHash sketches of canonical k-mers under the process hash keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "cpu_dispatch.hpp"
#include "fastx_reader.hpp"
#include "kmer.hpp"

namespace kavrine {

class SequenceSketcher;

// The ascending smallest values (at most num_hashes) of one keyed 64-bit hash over the distinct
// canonical k-mer codes of a sequence. Fewer than num_hashes values means the sketch holds every
// distinct k-mer of the sequence.
struct MinHashSketch {
  std::vector<std::uint64_t> hashes;
};

// The two 64-bit keys of the k-mer hash.
struct HashKeys {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  friend bool operator==(const HashKeys&, const HashKeys&) = default;
};

// The process hash keys: drawn from the operating system's random source (getrandom) by the first
// caller in the process and published with one atomic compare-and-swap (a thread that loses the
// race discards its own draw). Unchanged afterwards; safe to call from any thread. An unreadable
// random source is an internal failure.
const HashKeys& process_hash_keys();

// The keyed hash of one canonical k-mer code, taken as one 64-bit integer: the code is xored with
// k0 and k1 is added, then the Murmur3 64-bit finaliser (two multiply and three xor-shift steps)
// mixes the word. Flipping any one bit of the code or of a key changes the finaliser's input, and
// the finaliser reaches full avalanche, so every output bit depends on every bit of the code and of
// both keys, and the outputs spread evenly over all 2^64 values. Every step (xor or add of a key,
// xor-shift, multiply by an odd constant) is invertible, so for fixed keys two different codes
// never share a hash: the bottom-k selection can drop repeated k-mers by their hash value alone.
constexpr std::uint64_t kmer_hash(std::uint64_t code, const HashKeys& keys) {
  std::uint64_t x = (code ^ keys.k0) + keys.k1;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// kmer_hash under the process hash keys.
std::uint64_t kmer_hash(std::uint64_t code);

// The hash-and-filter step of the sketcher: writes kmer_hash(codes[i], keys) to `out`, in order of
// i, for every i whose hash is <= cutoff, and returns how many were written (`out` has room for
// `count`). The AVX2 engine computes exactly the same values as the portable one, four codes at a
// time; asked for on a CPU without AVX2, the portable engine runs. The sketchers pass
// detected_instruction_set(); tests pass each engine.
std::size_t hash_and_filter(InstructionSet isa, const std::uint64_t* codes, std::size_t count,
                            const HashKeys& keys, std::uint64_t cutoff, std::uint64_t* out);

// The roll-hash-filter step of the streaming sketcher: kmer_hash under `keys` of the canonical code
// of every window of k bytes (1 <= k <= 32) of `bases`, written to `out` when <= cutoff; returns
// how many were written (`out` has room for count - k + 1). `bases` holds `count` bytes, each one
// of A, C, G, T, a, c, g, t (other bytes give unspecified values). The values written are the same
// multiset for every engine, but their order is the engine's own: the portable engine rolls one
// window at a time in text order, the AVX2 engine rolls four stretches of the text in its four
// lanes. Thread-safe.
std::size_t roll_hash_filter(InstructionSet isa, const unsigned char* bases, std::size_t count,
                             unsigned k, const HashKeys& keys, std::uint64_t cutoff, std::uint64_t* out);

// The sketch builder of one matrix call: kavrine's size rules and checks over the one sketcher
// (SequenceSketcher under the process keys, a sketch per record, a first pass under a ceiling).
// Read-only after construction; `sketch` may be called from several threads at once.
class MinHashSketcher {
 public:
  // Checks k first ("k must be in [1, 32], got K"), then num_hashes ("num_hashes must be > 0").
  // Hashes under the process hash keys, drawn when the first sequence is sketched.
  MinHashSketcher(std::uint64_t k, std::uint64_t num_hashes);
  // The same checks, hashing under fixed `keys` (tests and benchmarks).
  MinHashSketcher(std::uint64_t k, std::uint64_t num_hashes, HashKeys keys);

  // The sketch of one sequence. "capacity overflow" for num_hashes in [2^60 - 1, 2^64 - 2]
  // (room for num_hashes + 1 values would exceed the largest list); num_hashes = 2^64 - 1 keeps
  // every distinct hash. Room for min(num_hashes, k-mer windows of seq) + 1 values is reserved
  // and kept by the result. std::bad_alloc when memory cannot be obtained.
  MinHashSketch sketch(std::string_view seq) const;
  // One sketch per record, in record order, sequentially on the calling thread.
  std::vector<MinHashSketch> sketch_records(const std::vector<FastaRecord>& records) const;
  // The same for records found as text (index_strict_fasta): each sketch is taken from the record's
  // sequence lines, cleaned piece by piece as they are read (StrictSequence), and equals the sketch
  // of the record's joined `seq`; the joined sequence is never built. The reserved room is counted
  // from the length of the lines, an upper bound of the sequence's.
  std::vector<MinHashSketch> sketch_record_texts(const std::vector<FastaRecordText>& records) const;

  const KmerEncoder& encoder() const { return encoder_; }
  std::uint64_t num_hashes() const { return num_hashes_; }

 private:
  MinHashSketcher(std::uint64_t k, std::uint64_t num_hashes, std::optional<HashKeys> keys);
  // The sketch of a sequence read through `source` (whole, or from FASTA lines); `length` bounds
  // the sequence's length from above. The selection is the one sketcher's (SequenceSketcher under
  // these keys, one sketch per record), made at the first sequence that has a k-mer window and
  // kept for the next ones.
  template <class Source>
  MinHashSketch sketch_source(const Source& source, std::size_t length,
                              std::unique_ptr<SequenceSketcher>& sketcher) const;

  KmerEncoder encoder_;
  std::uint64_t num_hashes_;
  std::optional<HashKeys> fixed_keys_;
};

}  // namespace kavrine
