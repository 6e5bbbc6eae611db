// Core benchmarks of sketching and the pairwise stage.
//
// - Sketch/1Mbp: one 1 Mbp random sequence, k = 21, 1024 hashes; bytes/s is sequence bytes.
// - PairwiseStage/workers/n: compute_matrix over n sketches of 1024 hashes (random 10 kbp
//   sequences, as in the all-pairs benchmark) on a pool of that many workers; `per_pair_core` is
//   wall time x workers / pairs, the cost of one pair on one core. At n = 2000 and 5000 the
//   sketches (16 and 40 MB) no longer fit the caches; 5000 is the size of the all-pairs benchmark.
// - PairKernel/*: one pair at 1024 hashes by the plain scalar walk (the reference) and by the row
//   table engines, so the ratio of the engines to the walk is read off one run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "compare_walk.hpp"
#include "distance.hpp"
#include "pool.hpp"
#include "sketch.hpp"

namespace kavrine {
namespace {

const HashKeys kKeys{0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};

std::string random_bases(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() & 3];
  return s;
}

// Sketches of `count` random 10 kbp sequences; every tenth one shares half of its sequence with
// its predecessor, so some pairs have matches.
const std::vector<MinHashSketch>& sketches_10kbp(std::size_t count) {
  static std::vector<MinHashSketch> sketches;
  if (sketches.size() != count) {
    const MinHashSketcher sketcher(21, 1024, kKeys);
    sketches.clear();
    std::string previous;
    for (std::size_t i = 0; i < count; ++i) {
      std::string seq = random_bases(10000, i + 1);
      if (i % 10 == 1) seq.replace(0, 5000, previous, 0, 5000);
      sketches.push_back(sketcher.sketch(seq));
      previous = seq;
    }
  }
  return sketches;
}

void BM_Sketch(benchmark::State& state) {
  const std::string seq = random_bases(1'000'000, 7);
  const MinHashSketcher sketcher(21, 1024, kKeys);
  for (auto _ : state) benchmark::DoNotOptimize(sketcher.sketch(seq));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * seq.size()));
}
BENCHMARK(BM_Sketch)->Name("Sketch/1Mbp")->Unit(benchmark::kMillisecond);

void BM_PairwiseStage(benchmark::State& state) {
  const auto workers = static_cast<std::uint64_t>(state.range(0));
  const std::vector<MinHashSketch>& sketches = sketches_10kbp(static_cast<std::size_t>(state.range(1)));
  const std::vector<std::string> labels(sketches.size(), "s");
  WorkerPool pool(workers);
  const double pairs = static_cast<double>(sketches.size() * (sketches.size() - 1) / 2);
  for (auto _ : state) {
    LabelledMatrix r = compute_matrix(sketches, labels, DistanceMetric::Mash(21), pool);
    benchmark::DoNotOptimize(r.matrix.data().data());
  }
  state.counters["per_pair_core"] =
      benchmark::Counter(pairs / static_cast<double>(workers),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PairwiseStage)
    ->Name("PairwiseStage")
    ->ArgNames({"workers", "n"})
    ->Args({1, 400})
    ->Args({2, 400})
    ->Args({1, 2000})
    ->Args({1, 5000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_PairWalk(benchmark::State& state) {
  const std::vector<MinHashSketch>& s = sketches_10kbp(400);
  std::size_t j = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bounded_walk_matches(s[0].hashes, s[j].hashes));
    j = j + 1 == s.size() ? 1 : j + 1;
  }
}
BENCHMARK(BM_PairWalk)->Name("PairKernel/scalar_walk");

void BM_PairRowTable(benchmark::State& state) {
  const auto isa = static_cast<InstructionSet>(state.range(0));
  if (!instruction_set_available(isa)) {
    state.SkipWithError("engine not available on this CPU");
    return;
  }
  const std::vector<MinHashSketch>& s = sketches_10kbp(400);
  RowMatcher matcher(isa);
  matcher.set_row(s[0].hashes);
  std::size_t j = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(matcher.matches(s[j].hashes));
    j = j + 1 == s.size() ? 1 : j + 1;
  }
}
BENCHMARK(BM_PairRowTable)
    ->Name("PairKernel/row_table")
    ->Arg(static_cast<int>(InstructionSet::kPortable))
    ->Arg(static_cast<int>(InstructionSet::kAvx2));

}  // namespace
}  // namespace kavrine
