// The comparison kernels on small collections of sketches built from the input, against the set
// definitions of compare_reference.hpp (std::set_union, std::set_intersection): the union walk,
// plain and in phases on every instruction set this CPU runs, at sizes below, at and above the
// lists' lengths and where it stops on a shared value; then, under the estimator the input chooses
// (any of the five), every single comparison, the dense matrices of one collection and of two
// (through the block index, blocks of one reference up to all of them; the bounded walk's through
// its row engine, compare_estimator's BoundedWalkRow) and the sparse and top-k
// lists under distance and p-value bounds taken from the input, some exactly at a pair's distance
// or p-value. Counts, distances and p-values must be equal (==, NaN where NaN): a p-value of the
// cached path equals mash_pvalue of the reference counts.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "compare.hpp"
#include "compare_reference.hpp"
#include "cpu_dispatch.hpp"
#include "fuzz_support.hpp"
#include "pool.hpp"

namespace {

using kavrine::CompareParams;
using kavrine::Estimator;
using kavrine::PairStats;
using List = std::vector<std::uint64_t>;

constexpr std::size_t kMaxSketches = 10;
constexpr Estimator kEstimators[] = {Estimator::kMash, Estimator::kJaccard, Estimator::kContainment,
                                     Estimator::kBoundedWalkMash, Estimator::kBoundedWalkJaccard};

// Two workers, created once: several ranges of one job really run at once.
kavrine::WorkerPool& fuzz_pool() {
  static kavrine::WorkerPool* pool = new kavrine::WorkerPool(2);
  return *pool;
}

bool same(double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); }

// Positions of a universe shared by every sketch of the input, turned into values by one of four
// injective maps: small values; the top of the range; values whose 32-bit fingerprints (low word
// xor high word) take only eight values, so that the block index finds many false candidates;
// values spread over the whole range.
std::uint64_t value_of(std::uint64_t position, unsigned map) {
  switch (map) {
    case 0: return position;
    case 1: return ~std::uint64_t{0} - position;
    case 2: {
      const std::uint64_t high = position >> 3;
      return (high << 32) | ((position & 7) ^ (high & 0xffffffffULL));
    }
    default: return position * 0x9e3779b97f4a7c15ULL;
  }
}

// The next sketch's universe positions, ascending: set bits of bytes of the input from an offset;
// a previous sketch's positions thinned by bits of the input (related sketches); or each position of
// a universe kept with a probability, by a generator seeded from the input (long sketches).
List next_positions(fuzz::Input& input, const std::vector<List>& previous) {
  const std::uint8_t kind = input.byte();
  List out;
  if (kind % 3 == 1 && !previous.empty()) {
    const List& parent = previous[(kind >> 2) % previous.size()];
    const bool keep_rest = (kind & 0x80) != 0;  // positions past the bits
    const std::string_view bits = input.take(input.byte());
    for (std::size_t i = 0; i < parent.size(); ++i) {
      const bool keep = i / 8 < bits.size() ? (static_cast<std::uint8_t>(bits[i / 8]) >> (i % 8)) & 1
                                            : keep_rest;
      if (keep) out.push_back(parent[i]);
    }
    return out;
  }
  if (kind % 3 == 2) {
    std::mt19937_64 rng(input.integer<std::uint32_t>());
    const std::uint64_t universe = 1 + input.integer<std::uint16_t>() % 2048;
    const std::uint64_t keep = 1 + input.byte();  // out of 257
    for (std::uint64_t p = 0; p < universe; ++p) {
      if (rng() % 257 < keep) out.push_back(p);
    }
    return out;
  }
  const std::uint64_t first = 8 * std::uint64_t{input.byte()};
  const std::string_view bits = input.take(input.byte());
  for (std::size_t i = 0; i < 8 * bits.size(); ++i) {
    if ((static_cast<std::uint8_t>(bits[i / 8]) >> (i % 8)) & 1) out.push_back(first + i);
  }
  return out;
}

// The sketches of the input, cut to sketch_size values, with their sequence lengths, and the
// reference comparison of every ordered pair.
struct Sketches {
  std::vector<List> lists;
  std::vector<std::uint64_t> lengths;
  std::vector<PairStats> stats;  // row-major: query i, reference j

  std::size_t size() const { return lists.size(); }
  const PairStats& at(std::size_t i, std::size_t j) const { return stats[i * lists.size() + j]; }

  // The reference counts and distance, with mash_pvalue of those counts.
  void compare_all(const CompareParams& params) {
    for (std::size_t i = 0; i < size(); ++i) {
      for (std::size_t j = 0; j < size(); ++j) {
        PairStats s = kavrine::test::reference_pair(params, lists[i], lists[j]);
        s.pvalue = kavrine::mash_pvalue(s.shared, lengths[j], lengths[i], params.k, s.total);
        stats.push_back(s);
      }
    }
  }
};

// Some of the sketches (by index) laid out as one collection.
struct Collection {
  std::vector<std::size_t> members;
  List hashes, offsets{0}, lengths;
  Collection(const Sketches& sketches, std::vector<std::size_t> indices) : members(std::move(indices)) {
    for (const std::size_t i : members) {
      hashes.insert(hashes.end(), sketches.lists[i].begin(), sketches.lists[i].end());
      offsets.push_back(hashes.size());
      lengths.push_back(sketches.lengths[i]);
    }
  }
  kavrine::SketchSet set() const {
    return {hashes.data(), offsets.data(), lengths.data(), lengths.size()};
  }
};

void check_same(const PairStats& got, const PairStats& want) {
  FUZZ_CHECK(got.shared == want.shared);
  FUZZ_CHECK(got.total == want.total);
  FUZZ_CHECK(same(got.distance, want.distance));
  FUZZ_CHECK(same(got.pvalue, want.pvalue));
}

// The union walk, plain and on every engine, at sizes around the lists' lengths and where the walk
// stops on a shared value (`pick` chooses which).
void check_union(const List& a, const List& b, std::uint64_t sketch_size, std::uint8_t pick) {
  const kavrine::test::ReferenceUnion reference(a, b);
  const List& all = reference.all();
  const List& both = reference.both();
  List sizes = {sketch_size, 1 + std::uint64_t{pick}, all.size(), all.size() + 1};
  if (!both.empty()) {
    const std::uint64_t v = both[pick % both.size()];
    sizes.push_back(
        static_cast<std::uint64_t>(std::lower_bound(all.begin(), all.end(), v) - all.begin()) + 1);
  }
  for (const std::uint64_t size : sizes) {
    if (size == 0) continue;
    const auto [shared, total] = reference.counts(size);
    const kavrine::UnionCounts plain = kavrine::mash_union_plain(a, b, size);
    FUZZ_CHECK(plain.shared == shared && plain.total == total);
    for (const kavrine::InstructionSet isa :
         {kavrine::InstructionSet::kPortable, kavrine::InstructionSet::kAvx2}) {
      if (!kavrine::instruction_set_available(isa)) continue;
      const kavrine::UnionCounts got = kavrine::mash_union(isa, a, b, size);
      FUZZ_CHECK(got.shared == shared && got.total == total);
    }
  }
}

// Bounds of the sparse lists: none, exactly a pair's distance (or p-value), or a fixed value.
struct FilterChoice {
  std::uint8_t distance, pvalue, top_k;
};

kavrine::HitFilter make_filter(const FilterChoice& choice, const Sketches& sketches) {
  kavrine::HitFilter f;
  const std::size_t n = sketches.size();
  const auto pair_stats = [&](std::uint8_t byte) { return sketches.stats[byte % (n * n)]; };
  switch (choice.distance % 4) {
    case 0: break;
    case 1:
      if (n != 0) f.max_distance = pair_stats(choice.distance >> 2).distance;
      break;
    case 2: f.max_distance = (choice.distance >> 2) / 63.0; break;
    default: {
      constexpr double kFixed[] = {0.0, 1.0, 0.999, 1e-3};
      f.max_distance = kFixed[(choice.distance >> 2) % 4];
    }
  }
  switch (choice.pvalue % 4) {
    case 0: break;
    case 1: {
      const double p = n != 0 ? pair_stats(choice.pvalue >> 2).pvalue : -1.0;
      if (!std::isnan(p)) f.max_pvalue = p;
      break;
    }
    case 2: f.max_pvalue = std::pow(10.0, -static_cast<double>(choice.pvalue >> 2)); break;
    default: f.max_pvalue = 1.0;
  }
  f.top_k = choice.top_k % 4 == 0 ? (choice.top_k >> 2) % 5 : 0;
  return f;
}

bool kept(const kavrine::HitFilter& f, const PairStats& s) {
  return (f.max_distance < 0.0 || s.distance <= f.max_distance) &&
         (f.max_pvalue < 0.0 || s.pvalue <= f.max_pvalue);
}

// The sparse list by its definition: every pair in order, filtered, then each query's top_k
// nearest (ties by reference).
std::vector<kavrine::Hit> reference_hits(const Sketches& sketches, const Collection& a,
                                         const Collection* b, const kavrine::HitFilter& f) {
  const Collection& refs = b != nullptr ? *b : a;
  std::vector<kavrine::Hit> hits;
  for (std::uint64_t i = 0; i < a.members.size(); ++i) {
    std::vector<kavrine::Hit> row;
    for (std::uint64_t j = 0; j < refs.members.size(); ++j) {
      if (b == nullptr && (j == i || (f.top_k == 0 && j < i))) continue;
      const PairStats& s = sketches.at(a.members[i], refs.members[j]);
      if (kept(f, s)) row.push_back({i, j, s});
    }
    if (f.top_k != 0) {
      std::stable_sort(row.begin(), row.end(), [](const kavrine::Hit& x, const kavrine::Hit& y) {
        return x.stats.distance < y.stats.distance;
      });
      if (row.size() > f.top_k) row.resize(f.top_k);
    }
    hits.insert(hits.end(), row.begin(), row.end());
  }
  return hits;
}

// The dense matrix and the sparse list of collection `qc` (against itself when `rc` is null).
void check_collections(const CompareParams& params, const Sketches& sketches, const Collection& qc,
                       const Collection* rc, const kavrine::HitFilter& filter, std::uint64_t workers,
                       std::uint64_t block) {
  const kavrine::SketchSet a = qc.set();
  const kavrine::SketchSet b = rc != nullptr ? rc->set() : a;
  const kavrine::SketchSet* second = rc != nullptr ? &b : nullptr;
  const Collection& refs = rc != nullptr ? *rc : qc;
  const std::uint64_t n = a.count, m = b.count;

  std::vector<double> dense(n * m, -1.0);
  kavrine::dense_distances(params, a, second, dense.data(), fuzz_pool(), workers, block);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < m; ++j) {
      const double want =
          second == nullptr && i == j ? 0.0 : sketches.at(qc.members[i], refs.members[j]).distance;
      FUZZ_CHECK(dense[i * m + j] == want);
    }
  }

  const std::vector<kavrine::Hit> got =
      kavrine::sparse_pairs(params, a, second, filter, fuzz_pool(), workers, block);
  const std::vector<kavrine::Hit> want = reference_hits(sketches, qc, rc, filter);
  FUZZ_CHECK(got.size() == want.size());
  for (std::size_t x = 0; x < got.size(); ++x) {
    FUZZ_CHECK(got[x].query == want[x].query && got[x].reference == want[x].reference);
    check_same(got[x].stats, want[x].stats);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  CompareParams params;
  params.k = 1 + input.byte() % 32;
  const std::uint16_t size_word = input.integer<std::uint16_t>();
  // Mostly sizes that fill the sketches (the full-sketch rules), sometimes long enough for the
  // phases and the engines' blocks.
  params.sketch_size = (size_word & 0x8000) != 0 ? 1 + size_word % 64 : 1 + size_word % 1024;
  params.estimator = kEstimators[input.byte() % 5];
  const std::uint8_t setup = input.byte();
  const unsigned map = setup % 4;
  const std::uint64_t workers = 1 + (setup >> 2) % 3;
  const std::uint8_t block_byte = input.byte();
  const std::uint64_t block = block_byte < 64    ? 1
                              : block_byte < 192 ? 1 + block_byte
                                                 : std::uint64_t{1} << 24;
  const std::uint8_t slice = input.byte();
  const FilterChoice choice{input.byte(), input.byte(), input.byte()};
  const std::uint8_t pick = input.byte();

  // The sketches: universe positions, values, the smallest sketch_size of them, a sequence length.
  constexpr std::uint64_t kLengths[] = {
      0, 1, 1000, 100000, 5000000, std::uint64_t{1} << 31, 1000000000000ULL, ~std::uint64_t{0}};
  std::vector<List> positions;
  Sketches sketches;
  while (positions.size() < kMaxSketches && !input.rest().empty()) {
    positions.push_back(next_positions(input, positions));
    List values;
    for (const std::uint64_t p : positions.back()) values.push_back(value_of(p, map));
    std::sort(values.begin(), values.end());
    // The union walk on the whole list against every list so far, both ways round.
    for (const List& other : sketches.lists) {
      check_union(values, other, params.sketch_size, pick);
      check_union(other, values, params.sketch_size, pick);
    }
    check_union(values, values, params.sketch_size, pick);
    if (values.size() > params.sketch_size) values.resize(static_cast<std::size_t>(params.sketch_size));
    sketches.lists.push_back(std::move(values));
    sketches.lengths.push_back(kLengths[input.byte() % 8]);
  }
  const std::size_t n = sketches.size();

  // Collections: all the sketches, and a slice of them.
  const std::size_t first = slice % (n + 1);
  const std::size_t count = (slice >> 4) % (n - first + 1);
  std::vector<std::size_t> every(n), some(count);
  for (std::size_t i = 0; i < n; ++i) every[i] = i;
  for (std::size_t i = 0; i < count; ++i) some[i] = first + i;
  const Collection all(sketches, every), part(sketches, some);

  sketches.compare_all(params);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      check_same(kavrine::compare_pair(params, sketches.lists[i], sketches.lists[j], sketches.lengths[i],
                                       sketches.lengths[j]),
                 sketches.at(i, j));
    }
  }
  const kavrine::HitFilter filter = make_filter(choice, sketches);
  check_collections(params, sketches, all, nullptr, filter, workers, block);
  check_collections(params, sketches, part, &all, filter, workers, block);
  check_collections(params, sketches, all, &part, filter, workers, block);
  return 0;
}
