// Core benchmarks of sequence input and k-mers: FASTA parsing, k-mer counting, profile text.
//
// KAVRINE_BENCH_FASTA names the FASTA file to parse (bench/bench_kmer.py generates one and
// compares the figure with needletail); without it a 64 MB multi-FASTA is generated in memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "fastx_reader.hpp"
#include "kmer.hpp"
#include "profile.hpp"

namespace {

// Fills n bytes from ACGT, taking each base from the two low bits of one 64-bit draw; a fixed seed
// gives the same sequence on every run.
std::string random_bases(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() & 3];
  return s;
}

// Builds records until the text reaches `bytes`; each holds 1,048,576 bases in 13,108 lines of at
// most 80, so about 1.06 MB with its header.
std::string generated_fasta(std::size_t bytes) {
  std::string out;
  // The extra 1/32 covers the newlines (1/80 of the bases) and headers, so the string is not grown
  // while it is built.
  out.reserve(bytes + (bytes >> 5));
  std::uint64_t record = 0;
  while (out.size() < bytes) {
    // Seeding by record number makes every record differ and the whole input repeat across runs.
    const std::string seq = random_bases(1 << 20, record);
    out += ">record_" + std::to_string(record++) + " generated\n";
    for (std::size_t i = 0; i < seq.size(); i += 80) out.append(seq, i, 80).push_back('\n');
  }
  return out;
}

const std::string& fasta_input() {
  // Built once per process and shared by every iteration, so reading the file or generating the
  // text is never timed.
  static const std::string input = [] {
    if (const char* path = std::getenv("KAVRINE_BENCH_FASTA")) {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        // Exiting stops the run instead of timing an empty input.
        std::exit(2);
      }
      std::ostringstream all;
      all << in.rdbuf();
      return all.str();
    }
    // 64 << 20 is 64 MiB of FASTA text.
    return generated_fasta(64 << 20);
  }();
  return input;
}

// A 4.6 Mbp sequence built once and reused by all the k-mer benchmarks.
const std::string& genome() {
  static const std::string seq = random_bases(4'600'000, 42);
  return seq;
}

void BM_ParseFasta(benchmark::State& state) {
  const std::string& in = fasta_input();
  std::size_t records = 0;
  for (auto _ : state) {
    auto parsed = kavrine::read_strict_fasta(in);
    if (!parsed) state.SkipWithError("parse failed");
    records = parsed.value().size();
    benchmark::DoNotOptimize(parsed);
  }
  // Throughput counts every input byte, headers and newlines included.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_ParseFasta)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CountKmers(benchmark::State& state) {
  // k comes from the benchmark argument: 9, 15, 21 or 31.
  const kavrine::KmerEncoder encoder(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto counts = kavrine::count_kmers(encoder, genome());
    benchmark::DoNotOptimize(counts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * genome().size()));
}
BENCHMARK(BM_CountKmers)
    ->Arg(9)
    ->Arg(15)
    ->Arg(21)
    ->Arg(31)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ProfileJson(benchmark::State& state) {
  const kavrine::KmerEncoder encoder(21);
  // Counting runs once outside the loop, so only building the text is timed.
  const auto counts = kavrine::count_kmers(encoder, genome());
  for (auto _ : state) {
    auto text = kavrine::profile_json(counts);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ProfileJson)->Unit(benchmark::kMillisecond)->UseRealTime();

// What kmer_profile_json does: the counts written as text as they are produced.
void BM_ProfileSequence(benchmark::State& state) {
  const kavrine::KmerEncoder encoder(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto text = kavrine::profile_json(encoder, genome());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * genome().size()));
}
BENCHMARK(BM_ProfileSequence)->Arg(15)->Arg(21)->Arg(31)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
