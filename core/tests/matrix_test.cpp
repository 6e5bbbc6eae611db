// Condensed storage and the pairwise stage: every pair against sketch_distance (the plain walk),
// bit-identical whatever the number of workers, and safe under concurrent calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "distance.hpp"
#include "matrix.hpp"
#include "matrix_access.hpp"
#include "pool.hpp"
#include "sketch.hpp"

namespace kavrine {
namespace {

using test::set_value;
using test::value_at;

// ---------------------------------------------------------------------------------------------
// Condensed storage

TEST(MatrixTest, CondensedIndexIsTheRowMajorPosition) {
  // With n = 4 the pairs in row-major order are (0,1), (0,2), (0,3), (1,2), (1,3), so (1,3) sits
  // at position 4.
  EXPECT_EQ(condensed_index(4, 1, 3), 4u);
  // Walks every pair i < j row by row while `position` counts up, so each index must equal the
  // number of pairs before it; n = 2 has the single pair (0,1) at 0.
  for (const std::uint64_t n : {2u, 3u, 4u, 7u, 50u}) {
    std::uint64_t position = 0;
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
      for (std::uint64_t j = i + 1; j < n; ++j) EXPECT_EQ(condensed_index(n, i, j), position++) << n;
    }
  }
}

// One storage case: the size n and the expected n-by-n matrix, row-major.
struct StorageCase {
  std::uint64_t n;
  std::vector<double> full;  // expected full matrix after storing value 10*i + j + 1 for i < j
};

class MatrixStorageTest : public ::testing::TestWithParam<StorageCase> {};

// Each pair i < j is written through its mirror (j, i), so set_value must swap the arguments: for
// n = 4, pair (1,2) receives 10*1 + 2 + 1 = 13, which is full[1*4 + 2].
TEST_P(MatrixStorageTest, SetValueValueAtAndFullMatrix) {
  const StorageCase& c = GetParam();
  CondensedMatrix m(c.n);
  // The triangle holds n(n-1)/2 cells, 6 for n = 4; the n < 2 test comes first so n = 0 never
  // computes n - 1 on an unsigned value.
  ASSERT_EQ(m.data().size(), c.n < 2 ? 0 : c.n * (c.n - 1) / 2);
  for (std::uint64_t i = 0; i < c.n; ++i) {
    for (std::uint64_t j = 0; j < c.n; ++j) {
      if (i < j) set_value(m, j, i, static_cast<double>(10 * i + j + 1));  // stored through the mirror
      if (i == j) set_value(m, i, i, 99.0);                                // diagonal: ignored
    }
  }
  for (std::uint64_t i = 0; i < c.n; ++i) {
    for (std::uint64_t j = 0; j < c.n; ++j) {
      // Reading either way round must give the same cell, and the diagonal must read 0.0 even
      // though 99.0 was offered there.
      EXPECT_EQ(value_at(m, i, j), value_at(m, j, i));
      EXPECT_EQ(value_at(m, i, j), c.full[i * c.n + j]);
    }
  }
  // The full matrix must agree cell for cell with the element reads, diagonal zeros included.
  EXPECT_EQ(m.to_full_matrix(), c.full);
}

INSTANTIATE_TEST_SUITE_P(Table, MatrixStorageTest,
                         ::testing::Values(StorageCase{0, {}}, StorageCase{1, {0.0}},
                                           StorageCase{2, {0.0, 2.0, 2.0, 0.0}},
                                           StorageCase{4,
                                                       {0.0, 2.0, 3.0, 4.0,    //
                                                        2.0, 0.0, 13.0, 14.0,  //
                                                        3.0, 13.0, 0.0, 24.0,  //
                                                        4.0, 14.0, 24.0, 0.0}}));

TEST(MatrixTest, FourSequencesStoreThePairsInRowMajorOrder) {
  CondensedMatrix m(4);
  const std::pair<int, int> order[] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  // Pair p receives p + 0.5, so the raw storage must list the six values in exactly the row-major
  // order of the pairs.
  for (int p = 0; p < 6; ++p) set_value(m, order[p].first, order[p].second, p + 0.5);
  EXPECT_THAT(m.data(), ::testing::ElementsAre(0.5, 1.5, 2.5, 3.5, 4.5, 5.5));
}

// ---------------------------------------------------------------------------------------------
// compute_matrix

std::string random_dna(std::mt19937_64& rng, std::size_t length) {
  // Only A, C, G and T, so no window is broken by another byte.
  std::string s(length, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// Sketches of related sequences (mutated copies of a few ancestors), plus the awkward cases:
// empty, short, hand-made sketches with repeated values and of several lengths.
std::vector<MinHashSketch> mixed_sketches(std::uint64_t seed, std::size_t count) {
  // The seed also feeds the hash keys, so each seed gives both different sequences and different
  // sketches.
  std::mt19937_64 rng(seed);
  const MinHashSketcher sketcher(15, 200, HashKeys{seed, ~seed});
  std::vector<std::string> ancestors;
  for (int a = 0; a < 3; ++a) ancestors.push_back(random_dna(rng, 3000));
  std::vector<MinHashSketch> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Seven kinds in turn: empty, seven bases (no window of 15), a repeated hash, a short prefix,
    // and three kinds of mutated copies.
    switch (i % 7) {
      case 0: out.push_back(sketcher.sketch("")); break;
      case 1: out.push_back(sketcher.sketch("ACGTACG")); break;
      case 2: {  // repeats: two k-mers with the same hash, as the general model allows
        MinHashSketch s = sketcher.sketch(ancestors[i % 3]);
        // The size check keeps index 2 in range; the third hash is overwritten with the second.
        if (s.hashes.size() > 3) s.hashes[2] = s.hashes[1];
        out.push_back(s);
        break;
      }
      // A prefix of 40 to 239 bases of one ancestor.
      case 3: out.push_back(sketcher.sketch(ancestors[i % 3].substr(0, 40 + rng() % 200))); break;
      default: {
        std::string seq = ancestors[i % 3];
        // Up to 299 point writes; one may write the base already there, so this is an upper bound
        // on real changes.
        const int mutations = static_cast<int>(rng() % 300);
        for (int x = 0; x < mutations; ++x) seq[rng() % seq.size()] = "ACGT"[rng() % 4];
        out.push_back(sketcher.sketch(seq));
      }
    }
  }
  return out;
}

std::vector<std::string> labels_for(std::size_t n) {
  std::vector<std::string> labels;
  // Every fourth label is "dup", so the labels repeat and compute_matrix must hand them back as
  // given.
  for (std::size_t i = 0; i < n; ++i) labels.push_back(i % 4 == 3 ? "dup" : "s" + std::to_string(i));
  return labels;
}

// The bit patterns of the doubles: equal bits, not merely equal values.
std::vector<std::uint64_t> bits_of(const std::vector<double>& data) {
  std::vector<std::uint64_t> bits;
  // Comparing bits tells 0.0 from -0.0 and treats equal NaN patterns as equal, which comparing
  // doubles does not.
  for (const double d : data) bits.push_back(std::bit_cast<std::uint64_t>(d));
  return bits;
}

struct PoolCase {
  std::size_t n;
  DistanceMetric metric;
};

class MatrixPoolTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(MatrixPoolTest, EveryPairEqualsSketchDistanceOnPoolsOfOneTwoAndThree) {
  const PoolCase& c = GetParam();
  // Seed n + 1 gives each case its own sketches.
  const std::vector<MinHashSketch> sketches = mixed_sketches(c.n + 1, c.n);
  std::vector<std::vector<double>> results;
  // The same input on pools of one, two and three workers; each matrix is kept for the bitwise
  // comparison below.
  for (const std::uint64_t workers : {1u, 2u, 3u}) {
    WorkerPool pool(workers);
    const LabelledMatrix lm = compute_matrix(sketches, labels_for(c.n), c.metric, pool);
    EXPECT_EQ(lm.labels, labels_for(c.n));
    ASSERT_EQ(lm.matrix.n(), c.n);
    for (std::uint64_t i = 0; i < c.n; ++i) {
      EXPECT_EQ(value_at(lm.matrix, i, i), 0.0);
      for (std::uint64_t j = i + 1; j < c.n; ++j) {
        // ASSERT stops at the first wrong pair rather than reporting every one of up to 179700
        // pairs.
        ASSERT_EQ(value_at(lm.matrix, i, j), sketch_distance(c.metric, sketches[i], sketches[j]))
            << workers << " workers, pair " << i << "," << j;
      }
    }
    results.push_back(lm.matrix.data());
  }
  // Every matrix must match the one-worker result bit for bit, so splitting the work cannot change
  // any value.
  for (const std::vector<double>& data : results) EXPECT_EQ(bits_of(data), bits_of(results[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MatrixPoolTest,
    ::testing::Values(PoolCase{0, DistanceMetric::Jaccard()}, PoolCase{1, DistanceMetric::Mash(15)},
                      PoolCase{2, DistanceMetric::Jaccard()}, PoolCase{3, DistanceMetric::Mash(15)},
                      PoolCase{40, DistanceMetric::Jaccard()}, PoolCase{97, DistanceMetric::Mash(15)},
                      PoolCase{130, DistanceMetric::Jaccard()},
                      // Several column blocks of 256 per range.
                      PoolCase{600, DistanceMetric::Mash(15)}));

TEST(MatrixTest, FullSketchesOfRealLengthOnTheProcessPool) {
  // Sketches of 1024 hashes, the default size, go through the row table.
  std::mt19937_64 rng(53);
  // k = 21 with 1024 hashes per sketch.
  const MinHashSketcher sketcher(21, 1024, HashKeys{53, 59});
  const std::string ancestor = random_dna(rng, 20000);
  std::vector<MinHashSketch> sketches;
  for (int i = 0; i < 30; ++i) {
    // Every fifth sequence is unrelated; the rest copy one ancestor with 40 more writes per index,
    // up to 1160 for i = 29, so the distances spread from near to far.
    std::string seq = i % 5 == 0 ? random_dna(rng, 20000) : ancestor;
    for (int mutation = 0; mutation < i * 40; ++mutation) seq[rng() % seq.size()] = "ACGT"[rng() % 4];
    sketches.push_back(sketcher.sketch(seq));
  }
  for (const DistanceMetric metric : {DistanceMetric::Jaccard(), DistanceMetric::Mash(21)}) {
    // No pool is passed, so these calls run on the process pool.
    const LabelledMatrix r = compute_matrix(sketches, labels_for(30), metric);
    for (std::uint64_t i = 0; i < 30; ++i) {
      for (std::uint64_t j = i + 1; j < 30; ++j) {
        EXPECT_EQ(value_at(r.matrix, i, j), sketch_distance(metric, sketches[i], sketches[j]));
      }
    }
  }
}

TEST(MatrixTest, CountMismatchIsAnInternalFailure) {
  // A caller's bug, not bad input: it abandons the call like every violated precondition.
  const std::vector<MinHashSketch> sketches(3);
  EXPECT_THAT(
      [&] {
        compute_matrix(sketches, {"a", "b"}, DistanceMetric::Jaccard());
      },
      ::testing::ThrowsMessage<InternalFailure>(
          ::testing::StrEq("sketch count (3) \xE2\x89\xA0 label count (2)")));
  EXPECT_THAT([] { compute_matrix({}, {"x"}, DistanceMetric::Mash(21)); },
              ::testing::ThrowsMessage<InternalFailure>(
                  ::testing::StrEq("sketch count (0) \xE2\x89\xA0 label count (1)")));
}

TEST(MatrixTest, ConcurrentCallsShareTheProcessPool) {
  // The sequential result is the reference that every concurrent call must equal exactly.
  const std::vector<MinHashSketch> sketches = mixed_sketches(61, 120);
  const LabelledMatrix sequential = compute_matrix(sketches, labels_for(120), DistanceMetric::Mash(15));
  constexpr int kThreads = 6;
  std::vector<std::vector<double>> data(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Six threads make three calls each on the shared pool, all with the same input.
    threads.emplace_back([&, t] {
      for (int repeat = 0; repeat < 3; ++repeat) {
        // Each thread writes only its own slot data[t], and the slots are read only after every
        // thread has joined.
        data[t] = compute_matrix(sketches, labels_for(120), DistanceMetric::Mash(15)).matrix.data();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::vector<double>& d : data) EXPECT_EQ(d, sequential.matrix.data());
}

}  // namespace
}  // namespace kavrine
