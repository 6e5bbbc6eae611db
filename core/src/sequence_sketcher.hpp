// The sketcher of sequence text: rolling canonical k-mers over sequence pieces, hashed by a key
// source (kmer_hash under seeded or process keys, or Mash's MurmurHash3), the bottom num_hashes
// distinct values kept, with a k-mer multiplicity filter for reads and the counting of screened
// values. A RecordSink: the reader (fastx_reader.hpp) feeds it records.
//
// Sequence bytes A, C, G, T in either case make k-mers; any other byte (N, IUPAC codes, '-',
// protein letters) breaks the k-mer window, sequence space is dropped, and k-mers never span
// records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "fastx_reader.hpp"
#include "kmer.hpp"
#include "sketch.hpp"

namespace kavrine {

// Which hash turns a canonical k-mer into the value a sketch keeps.
enum class HashKind : std::uint8_t {
  // kmer_hash of the 2-bit canonical code under two 64-bit keys: seeded_keys(seed), or the process
  // keys of the matrix functions. Fast (the code is hashed as one word).
  kKavrine = 0,
  // MurmurHash3_x64_128 of the canonical k-mer's upper-case text under a 32-bit seed, first 64-bit
  // word; its low 32 bits for k <= 16. Exactly the values Mash (k > 16 and k <= 16) and sourmash
  // (k > 16) keep.
  kMurmur3 = 1,
};

struct KmerHashing {
  HashKind kind = HashKind::kKavrine;
  HashKeys keys;                   // kKavrine
  std::uint32_t murmur_seed = 42;  // kMurmur3
};

// The two keys of kmer_hash drawn from a 64-bit seed: the first two outputs of SplitMix64 started
// at `seed` (Steele, Lea and Flood 2014), k0 then k1. Fixed forever: saved sketches depend on it.
HashKeys seeded_keys(std::uint64_t seed);

// The hash of one canonical code under `hashing`, for a k-mer length k (the plain path; tests and
// the reference use it, the sketcher hashes whole runs of text).
std::uint64_t hash_canonical(const KmerHashing& hashing, std::uint64_t k, std::uint64_t code);

// The hash values of reference sketches and how often each occurs in a streamed read set (for
// screening). Built once from the references; counted into by one sketcher at a time.
class ScreenTable {
 public:
  // `hashes`: the references' values, in any order, repeats allowed.
  explicit ScreenTable(std::span<const std::uint64_t> hashes);

  // The distinct values, ascending; counts()[i] belongs to keys()[i].
  std::span<const std::uint64_t> keys() const { return keys_; }
  std::span<const std::uint64_t> counts() const { return counts_; }
  // Values above this are in no reference: the sketcher probes only up to it.
  std::uint64_t max() const { return keys_.empty() ? 0 : keys_.back(); }
  bool empty() const { return keys_.empty(); }

  // One more occurrence of `value` when it is a reference value.
  void count(std::uint64_t value) {
    std::size_t i = slot_of(value);
    for (;;) {
      const std::uint32_t at = index_[i];
      if (at == kEmpty) return;
      if (keys_[at] == value) {
        ++counts_[at];
        return;
      }
      i = (i + 1) & mask_;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  std::size_t slot_of(std::uint64_t value) const {
    return static_cast<std::size_t>((value * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint64_t> counts_;
  std::vector<std::uint32_t> index_;  // open addressing over positions in keys_
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

struct StreamOptions {
  std::uint64_t k = 21;             // 1..32
  std::uint64_t num_hashes = 1024;  // >= 1; 2^64 - 1 keeps every distinct value
  KmerHashing hashing;
  std::uint64_t min_count = 1;  // keep only k-mers seen at least this often (>= 1)
  // Whether min_count applies to FASTA text too; when not, it applies to FASTQ text (read sets)
  // only and FASTA text (genomes) keeps every k-mer.
  bool min_count_in_fasta = true;
  bool per_record = false;  // one sketch per record instead of one for the whole text
  // When set, every k-mer whose hash is a reference value is counted here as well (the sketcher
  // does not own it; one sketcher at a time).
  ScreenTable* screen = nullptr;
};

// One finished sketch.
struct StreamedSketch {
  std::string name;  // the record's name (per record); empty otherwise
  // Printable sequence bytes (white space and control bytes excluded) of the records it covers
  // that hold at least k of them, as Mash counts a file's length (shorter records have no k-mer).
  // A record cut at either end of the text (resume, open_end) is not in it: see head_length and
  // tail_length.
  std::uint64_t length = 0;
  std::uint64_t records = 0;                 // records it covers
  std::uint64_t protein_letters = 0;         // sequence bytes that are letters of no nucleotide code
  std::uint64_t min_count = 1;               // the multiplicity filter it was made with
  TextFormat format = TextFormat::kUnknown;  // of the text read (kFasta for a resumed text)
  // After resume: sequence bytes of the continued record in this text, and whether it ended here.
  std::uint64_t head_length = 0;
  bool head_ended = false;
  // After open_end: sequence bytes of the last record, which the next text continues.
  std::uint64_t tail_length = 0;
  std::vector<std::uint64_t> hashes;  // ascending, distinct, at most num_hashes
};

// The sketches of the records a reader feeds it: one per record (per_record) or one for the
// whole input. Not thread-safe; independent sketchers may run on different threads at once.
class SequenceSketcher final : public RecordSink {
 public:
  // Internal failure for k outside 1..32, num_hashes 0 or min_count 0 (the caller
  // validates first and reports its own message).
  explicit SequenceSketcher(const StreamOptions& options);
  ~SequenceSketcher() override;
  SequenceSketcher(const SequenceSketcher&) = delete;
  SequenceSketcher& operator=(const SequenceSketcher&) = delete;

  void text_format(TextFormat format) override;
  void begin_record() override;
  void sequence(const unsigned char* p, const unsigned char* e) override;
  void end_record(std::string name) override;
  // Per record only, before begin_record: only values at or below `ceiling` enter the next
  // record's sketch. A sketch that then holds fewer than num_hashes values may lack values above
  // the ceiling: the caller sketches the record again without one.
  void limit_next_record(std::uint64_t ceiling);
  // Of the current sketch: windows hashed so far, and values the selection holds (an upper bound
  // of the distinct values that entered it).
  std::uint64_t windows_hashed() const;
  std::uint64_t values_held() const;
  // Ends the input: the joined sketch, unless sketches are per record.
  void finish();
  // Before finish: the text ends inside a record that another sketcher continues (a large input
  // cut into parts); its bytes here are the tail_length, not part of the length.
  void open_end();
  // The last sequence bytes of a record begun elsewhere (white space removed): its last k - 1
  // make k-mers with what follows and are not counted again. Only before the first record.
  void resume(std::string_view context);
  // Sketches completed so far, in input order, moved out.
  std::vector<StreamedSketch> take();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kavrine
