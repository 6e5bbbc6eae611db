// Sketching and both distances on arbitrary FASTA, under fixed hash keys. Each sketch must be the
// smallest num_hashes hashes of the record's distinct canonical k-mers (from the std::map
// reference), ascending; distances lie in [0, 1], are symmetric, are 0 from a non-empty sketch to
// itself, equal a plain bounded merge walk, and the pooled matrix holds exactly those values.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "distance.hpp"
#include "fuzz_support.hpp"
#include "fastx_reader.hpp"
#include "kmer_reference.hpp"
#include "matrix_access.hpp"
#include "pool.hpp"
#include "sketch.hpp"

namespace {

// Fixed keys make the hashes, and so every sketch of one input, the same on each run.
constexpr kavrine::HashKeys kKeys{0x9e3779b97f4a7c15ULL, 0xd1b54a32d192ed03ULL};

// The bounded merge walk, written out.
std::uint64_t walk_matches(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  // The walk stops once either index reaches the smaller size m, so only the first m hashes of
  // each sketch can match; a = {1,3,5}, b = {3,5} gives m = 2, then 1 < 3 moves i, 3 == 3 counts
  // one, and i reaches 2, so shared is 1.
  const std::size_t m = std::min(a.size(), b.size());
  std::size_t i = 0, j = 0;
  std::uint64_t shared = 0;
  while (i < m && j < m) {
    if (a[i] == b[j]) {
      ++shared, ++i, ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return shared;
}

double reference_distance(kavrine::DistanceMetric metric, const kavrine::MinHashSketch& a,
                          const kavrine::MinHashSketch& b) {
  double j = 0.0;
  // If either sketch is empty, j stays 0, which gives a Jaccard distance of 1 and a Mash distance
  // of 1.
  if (!a.hashes.empty() && !b.hashes.empty()) {
    j = static_cast<double>(walk_matches(a.hashes, b.hashes)) /
        static_cast<double>(std::min(a.hashes.size(), b.hashes.size()));
  }
  if (metric.kind == kavrine::DistanceMetric::Kind::kJaccard) return 1.0 - j;
  // At j = 1 the log term is 0 and at j = 0 it would be the log of 0, so both ends are returned
  // directly; j = 0.5 with k = 1 gives -ln(1/1.5) ≈ 0.405, then the value is clamped to [0, 1].
  if (j >= 1.0) return 0.0;
  if (j == 0.0) return 1.0;
  const double d = -std::log(2.0 * j / (j + 1.0)) / static_cast<double>(metric.k);
  return std::min(1.0, std::max(0.0, d));
}

// Two workers, created once: several ranges of one job really run at once.
kavrine::WorkerPool& fuzz_pool() {
  static kavrine::WorkerPool* pool = new kavrine::WorkerPool(2);
  return *pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint64_t k = 1 + input.byte() % 32;
  const std::uint8_t size_byte = input.byte();
  // 1..64 keeps sketches full on short records; 255 keeps every hash.
  const std::uint64_t num_hashes = size_byte == 255 ? std::numeric_limits<std::uint64_t>::max()
                                                    : 1 + size_byte % 64;
  const kavrine::Result<std::vector<kavrine::FastaRecord>> parsed =
      kavrine::read_strict_fasta(input.rest());
  if (!parsed.ok()) return 0;
  std::vector<kavrine::FastaRecord> records = parsed.value();
  // At most 24 records keep the all-pairs distance checks below bounded.
  if (records.size() > 24) records.resize(24);

  const kavrine::MinHashSketcher sketcher(k, num_hashes, kKeys);
  const std::vector<kavrine::MinHashSketch> sketches = sketcher.sketch_records(records);
  FUZZ_CHECK(sketches.size() == records.size());
  std::vector<std::string> labels;
  for (std::size_t r = 0; r < records.size(); ++r) {
    labels.push_back(records[r].id);
    const kavrine::MinHashSketch& s = sketches[r];
    // The expected sketch hashes each distinct canonical code of the record, sorts the hashes, and
    // keeps the first min(num_hashes, count).
    const auto counts = kavrine::test::reference_kmer_counts(records[r].seq, k);
    std::vector<std::uint64_t> all;
    for (const auto& entry : counts) all.push_back(kavrine::kmer_hash(entry.first, kKeys));
    std::sort(all.begin(), all.end());
    const std::size_t expected_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(num_hashes, all.size()));
    FUZZ_CHECK(s.hashes.size() == expected_size);
    FUZZ_CHECK(std::equal(s.hashes.begin(), s.hashes.end(), all.begin()));
    // No neighbour pair may have x >= y, so the hashes must be strictly ascending with no repeats.
    FUZZ_CHECK(std::adjacent_find(s.hashes.begin(), s.hashes.end(),
                                  [](std::uint64_t x, std::uint64_t y) { return x >= y; }) ==
               s.hashes.end());
    // One record alone gives the same sketch.
    FUZZ_CHECK(sketcher.sketch(records[r].seq).hashes == s.hashes);

    // Both hash engines keep the same values under a cutoff taken from the sketch.
    std::vector<std::uint64_t> codes;
    for (const auto& entry : counts) codes.push_back(entry.first);
    // The cutoff is the sketch's middle hash; an empty sketch gives 0, so only a hash equal to 0
    // could be kept.
    const std::uint64_t cutoff = s.hashes.empty() ? 0 : s.hashes[s.hashes.size() / 2];
    std::vector<std::uint64_t> portable(codes.size()), avx2(codes.size());
    const std::size_t kept = kavrine::hash_and_filter(kavrine::InstructionSet::kPortable, codes.data(),
                                                      codes.size(), kKeys, cutoff, portable.data());
    std::size_t expected_kept = 0;
    for (const std::uint64_t code : codes) {
      const std::uint64_t h = kavrine::kmer_hash(code, kKeys);
      // Kept hashes must come out in the order of the codes, with nothing skipped, each equal to
      // kmer_hash of its code.
      if (h <= cutoff) FUZZ_CHECK(expected_kept < kept && portable[expected_kept++] == h);
    }
    FUZZ_CHECK(kept == expected_kept);
    // The AVX2 engine is checked only where the CPU has it, and only its first `kept` slots are
    // compared, since the slots past them hold nothing that is checked.
    if (kavrine::instruction_set_available(kavrine::InstructionSet::kAvx2)) {
      FUZZ_CHECK(kavrine::hash_and_filter(kavrine::InstructionSet::kAvx2, codes.data(), codes.size(),
                                          kKeys, cutoff, avx2.data()) == kept);
      FUZZ_CHECK(
          std::equal(avx2.begin(), avx2.begin() + static_cast<std::ptrdiff_t>(kept), portable.begin()));
    }
  }

  // The Mash metric needs k to scale its log, while Jaccard needs nothing.
  for (const kavrine::DistanceMetric metric :
       {kavrine::DistanceMetric::Jaccard(), kavrine::DistanceMetric::Mash(k)}) {
    const kavrine::LabelledMatrix computed =
        kavrine::compute_matrix(sketches, labels, metric, fuzz_pool());
    FUZZ_CHECK(computed.labels == labels);
    FUZZ_CHECK(computed.matrix.n() == sketches.size());
    for (std::size_t i = 0; i < sketches.size(); ++i) {
      for (std::size_t j = 0; j < sketches.size(); ++j) {
        const double d = kavrine::sketch_distance(metric, sketches[i], sketches[j]);
        FUZZ_CHECK(d >= 0.0 && d <= 1.0);
        FUZZ_CHECK(d == kavrine::sketch_distance(metric, sketches[j], sketches[i]));
        // The tolerance of 1e-15 allows for rounding between the two computations of the same
        // formula.
        FUZZ_CHECK(std::abs(d - reference_distance(metric, sketches[i], sketches[j])) <= 1e-15);
        if (i == j) {
          // A sketch compared with itself gives 0, or 1 when it is empty, yet the matrix diagonal
          // must hold 0 either way.
          FUZZ_CHECK(d == (sketches[i].hashes.empty() ? 1.0 : 0.0));
          FUZZ_CHECK(kavrine::test::value_at(computed.matrix, i, j) == 0.0);
        } else {
          FUZZ_CHECK(kavrine::test::value_at(computed.matrix, i, j) == d);
        }
      }
    }
  }
  return 0;
}
