// The Jaccard estimate of the bounded merge walk, both metrics with their clamping, and the row
// table engines checked against the plain walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compare_walk.hpp"
#include "distance.hpp"
#include "instruction_sets.hpp"

namespace kavrine {
namespace {

using Hashes = std::vector<std::uint64_t>;

// Takes the hashes by value and moves them into the sketch, so the caller's vector is left as it
// was.
MinHashSketch sketch_of(Hashes hashes) { return MinHashSketch{std::move(hashes)}; }

// ---------------------------------------------------------------------------------------------
// Worked values

struct WorkedCase {
  // Becomes the gtest name suffix through the lambda on the instantiation, so it may hold only
  // letters, digits and underscores.
  const char* name;
  Hashes a;
  Hashes b;
  // Compared with EXPECT_EQ, so each expected double must match the computed one bit for bit, not
  // approximately.
  double jaccard;   // expected Jaccard distance
  // Mash distance is -ln(2J/(1+J))/k, clamped to [0, 1]; for prefix_bound, J = 2/3 gives
  // -ln(0.8)/21 ≈ 0.010626.
  double mash_k21;  // expected Mash distance at k = 21
};

class DistanceWorkedTest : public ::testing::TestWithParam<WorkedCase> {};

// Every case runs in both argument orders for both metrics, so the walk's bound and the clamping
// must not depend on order.
TEST_P(DistanceWorkedTest, BothMetricsBothOrders) {
  const WorkedCase& c = GetParam();
  const MinHashSketch a = sketch_of(c.a), b = sketch_of(c.b);
  EXPECT_EQ(sketch_distance(DistanceMetric::Jaccard(), a, b), c.jaccard);
  EXPECT_EQ(sketch_distance(DistanceMetric::Jaccard(), b, a), c.jaccard);
  EXPECT_EQ(sketch_distance(DistanceMetric::Mash(21), a, b), c.mash_k21);
  EXPECT_EQ(sketch_distance(DistanceMetric::Mash(21), b, a), c.mash_k21);
}

// one_empty and both_empty show that zero matches, including m = 0, give distance 1 under both
// metrics.
INSTANTIATE_TEST_SUITE_P(
    Table, DistanceWorkedTest,
    ::testing::Values(
        // m = 3: the walk stops when B's position reaches 3, so 2 of 3 match.
        WorkedCase{
            "prefix_bound", {1, 2, 3}, {0, 1, 2, 3, 4}, 0.33333333333333337, 0.010625883395914748},
        // A short sketch equal to the front of a longer one counts as identical.
        WorkedCase{"front_of_longer", {5, 9}, {5, 9, 12, 40}, 0.0, 0.0},
        WorkedCase{"identical", {3, 8, 100, 1ULL << 63}, {3, 8, 100, 1ULL << 63}, 0.0, 0.0},
        WorkedCase{"disjoint", {1, 3, 5}, {2, 4, 6}, 1.0, 1.0},
        WorkedCase{"one_empty", {}, {1, 2, 3}, 1.0, 1.0}, WorkedCase{"both_empty", {}, {}, 1.0, 1.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DistanceTest, JaccardEstimateOfTheWorkedExamples) {
  // In either order the walk pairs 1 and 2 before the longer sketch's position reaches 3, so the
  // estimate is 2 of 3.
  EXPECT_EQ(jaccard_estimate(sketch_of({1, 2, 3}), sketch_of({0, 1, 2, 3, 4})), 2.0 / 3.0);
  EXPECT_EQ(jaccard_estimate(sketch_of({0, 1, 2, 3, 4}), sketch_of({1, 2, 3})), 2.0 / 3.0);
  EXPECT_EQ(jaccard_estimate(sketch_of({5, 9}), sketch_of({5, 9, 12, 40})), 1.0);
  // An empty sketch gives an estimate of 0 rather than a division by zero.
  EXPECT_EQ(jaccard_estimate(sketch_of({}), sketch_of({5})), 0.0);
}

struct MashCase {
  std::uint64_t k;
  std::uint64_t shared;
  std::uint64_t m;
  double expected;
};

class DistanceMashTest : public ::testing::TestWithParam<MashCase> {};

TEST_P(DistanceMashTest, ValueAndClamping) {
  const MashCase& c = GetParam();
  // The metric is first applied to the raw counts, then the same counts are reached through real
  // sketches below.
  EXPECT_EQ(distance_from_matches(DistanceMetric::Mash(c.k), c.shared, c.m), c.expected);
  // The same J reached through two sketches: `shared` common values among m.
  Hashes a, b;
  // a holds 0, 10, 20, ... while b copies a's first `shared` values and then uses 10i + 5, so both
  // stay sorted and the walk finds exactly `shared` matches; e.g. m = 2, shared = 1 gives a = {0,
  // 10}, b = {0, 15} and one match.
  for (std::uint64_t i = 0; i < c.m; ++i) {
    a.push_back(10 * i);
    b.push_back(i < c.shared ? 10 * i : 10 * i + 5);
  }
  EXPECT_EQ(sketch_distance(DistanceMetric::Mash(c.k), sketch_of(a), sketch_of(b)), c.expected);
  EXPECT_EQ(sketch_distance(DistanceMetric::Mash(c.k), sketch_of(b), sketch_of(a)), c.expected);
}

// With 1 shared of m = 1024, J = 1/1024 and -ln(2/1025) ≈ 6.239, so k = 7 gives 0.8913 while each
// k from 1 to 6 exceeds 1 and is clamped.
INSTANTIATE_TEST_SUITE_P(Table, DistanceMashTest,
                         ::testing::Values(MashCase{21, 1, 2, 0.019307862290864973},
                                           MashCase{21, 1, 1024, 0.29710955766726493},
                                           MashCase{1, 1, 10, 1.0},  // D = 1.7047..., clamped
                                           MashCase{1, 1, 1024, 1.0}, MashCase{2, 1, 1024, 1.0},
                                           MashCase{3, 1, 1024, 1.0}, MashCase{4, 1, 1024, 1.0},
                                           MashCase{5, 1, 1024, 1.0}, MashCase{6, 1, 1024, 1.0},
                                           MashCase{7, 1, 1024, 0.8913286730017947},
                                           MashCase{21, 1024, 1024, 0.0}, MashCase{21, 0, 1024, 1.0}));

TEST(DistanceTest, JaccardIsOneMinusTheEstimate) {
  for (std::uint64_t m : {1u, 3u, 1024u}) {
    // The step max(1, m/7) visits every count when m is 1 or 3, and eight counts (0, 146, ...,
    // 1022) when m = 1024.
    for (std::uint64_t shared = 0; shared <= m; shared += std::max<std::uint64_t>(1, m / 7)) {
      EXPECT_EQ(distance_from_matches(DistanceMetric::Jaccard(), shared, m),
                1.0 - static_cast<double>(shared) / static_cast<double>(m));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The walk itself, repeats included

struct WalkCase {
  Hashes a;
  Hashes b;
  std::uint64_t matches;
};

class DistanceWalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(DistanceWalkTest, CountsTheBoundedWalk) {
  const WalkCase& c = GetParam();
  // The walk ends as soon as either position reaches m, the smaller size, and both orders must
  // agree.
  EXPECT_EQ(bounded_walk_matches(c.a, c.b), c.matches);
  EXPECT_EQ(bounded_walk_matches(c.b, c.a), c.matches);
}

// Trace of {1, 5, 6} against {2, 3, 4, 5, 6}: m = 3, 1 < 2 advances A, then 5 is larger than 2, 3
// and 4, so B's position reaches 3 before 5 is ever compared.
INSTANTIATE_TEST_SUITE_P(
    Table, DistanceWalkTest,
    ::testing::Values(
        WalkCase{{1, 2, 3}, {0, 1, 2, 3, 4}, 2}, WalkCase{{5, 9}, {5, 9, 12, 40}, 2},
        WalkCase{{}, {1}, 0}, WalkCase{{7}, {7}, 1}, WalkCase{{7}, {8}, 0},
        // Repeated values (two k-mers with one hash) pair up one to one.
        WalkCase{{1, 1}, {1, 1}, 2}, WalkCase{{1, 1}, {1, 2}, 1}, WalkCase{{1, 1, 2}, {1, 2, 2}, 2},
        // The walk ends at m even though later values match.
        WalkCase{{1, 5, 6}, {2, 3, 4, 5, 6}, 0}, WalkCase{{0, ~0ULL}, {~0ULL - 1, ~0ULL}, 1},
        WalkCase{{0, ~0ULL - 1}, {~0ULL - 1, ~0ULL}, 1}, WalkCase{{0, ~0ULL}, {0, ~0ULL}, 2}));

// ---------------------------------------------------------------------------------------------
// Row table engines against the walk

Hashes random_strict(std::mt19937_64& rng, std::size_t size, std::uint64_t max_value) {
  // A std::set yields distinct values in ascending order. When max_value is ~0 the raw draw is
  // used, since max_value + 1 would wrap to 0 and the modulo would divide by zero. The loop ends
  // only if size is at most max_value + 1, which callers keep by capping sizes.
  std::set<std::uint64_t> values;
  while (values.size() < size) values.insert(max_value == ~0ULL ? rng() : rng() % (max_value + 1));
  return Hashes(values.begin(), values.end());
}

// Shares about `overlap` of `base`'s values, with fresh values from the same range.
Hashes related(std::mt19937_64& rng, const Hashes& base, double overlap, std::size_t size,
               std::uint64_t max_value) {
  std::set<std::uint64_t> values;
  // Each base value is kept with probability `overlap` until `size` values are held; the rest are
  // fresh draws, so the result is sorted and distinct like random_strict's.
  std::bernoulli_distribution keep(overlap);
  for (const std::uint64_t v : base) {
    if (values.size() < size && keep(rng)) values.insert(v);
  }
  while (values.size() < size) values.insert(max_value == ~0ULL ? rng() : rng() % (max_value + 1));
  return Hashes(values.begin(), values.end());
}

class RowMatcherTest : public ::testing::TestWithParam<InstructionSet> {
 protected:
  // Engines the running machine does not offer are skipped through the macro.
  void SetUp() override { SKIP_UNLESS_AVAILABLE(GetParam()); }
};

TEST_P(RowMatcherTest, EqualsTheWalkOnRandomSketches) {
  // A fixed seed makes a failing trial number reproduce the same data.
  std::mt19937_64 rng(41);
  RowMatcher matcher(GetParam());
  // The range cycles with the trial number; small ranges such as 5000 crowd the values together.
  const std::uint64_t ranges[] = {~0ULL, 1ULL << 54, 1ULL << 40, 100000, 5000};
  for (int trial = 0; trial < 300; ++trial) {
    const std::uint64_t range = ranges[trial % 5];
    // Capping at range/2 leaves enough unused values for random_strict to finish; a range of 5000
    // allows at most 2500.
    const std::size_t row_size = std::min<std::size_t>(1 + rng() % 2500, range / 2);
    const Hashes row = random_strict(rng, row_size, range);
    matcher.set_row(row);
    for (int other = 0; other < 8; ++other) {
      const std::size_t size = std::min<std::size_t>(rng() % 2500, range / 2);
      // Some others live on a wider or narrower range than the row.
      const std::uint64_t other_range = other % 3 == 0 ? range : other % 3 == 1 ? range / 4 : ~0ULL;
      const double overlap = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
      // Raising the range to at least 2 * size lets related's fill loop end; a quarter of 5000 is
      // 1250, too small for sizes near 2500.
      const Hashes b = related(rng, row, overlap, size, std::max<std::uint64_t>(other_range, 2 * size));
      // ASSERT stops at the first disagreement, and the message gives the trial and both sizes.
      ASSERT_EQ(matcher.matches(b), bounded_walk_matches(row, b))
          << "trial " << trial << " row " << row.size() << " other " << b.size();
    }
  }
}

TEST_P(RowMatcherTest, EqualsTheWalkOnCrowdedBuckets) {
  // Values that share bits 5..15 pile into one bucket and overflow into the stash; values equal to
  // the empty-slot pattern ~(bucket << 5) must not match empty slots.
  std::vector<Hashes> lists;
  Hashes same_bucket, consecutive, empty_patterns, extremes;
  // Each value holds 7 in bits 5..15, and i << 16 makes the high bits distinct, so the list rises
  // strictly.
  for (std::uint64_t i = 0; i < 300; ++i) same_bucket.push_back((i << 16) | (7u << 5) | (i & 31));
  for (std::uint64_t i = 0; i < 3000; ++i) consecutive.push_back(i);
  // ~(k << 5) falls as k grows, hence the sort that follows.
  for (std::uint64_t k = 0; k < 2048; ++k) empty_patterns.push_back(~(k << 5));
  std::sort(empty_patterns.begin(), empty_patterns.end());
  // The 64 largest 64-bit values, ending at ~0.
  for (std::uint64_t i = 0; i < 64; ++i) extremes.push_back(~0ULL - 63 + i);
  lists = {same_bucket, consecutive, empty_patterns, extremes, {0}, {~0ULL}, {0, ~0ULL}};
  // Prefixes, suffixes and thinned copies of each.
  const std::size_t originals = lists.size();
  for (std::size_t i = 0; i < originals; ++i) {
    const Hashes l = lists[i];  // a copy: lists grows below
    // A first half, a tail starting at one third, and every third value; all stay sorted, and
    // halves of one-element lists are empty.
    lists.push_back(Hashes(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(l.size() / 2)));
    lists.push_back(Hashes(l.begin() + static_cast<std::ptrdiff_t>(l.size() / 3), l.end()));
    Hashes thin;
    for (std::size_t x = 0; x < l.size(); x += 3) thin.push_back(l[x]);
    lists.push_back(thin);
  }
  RowMatcher matcher(GetParam());
  for (const Hashes& row : lists) {
    // Empty lists are used only as the other side.
    if (row.empty()) continue;
    matcher.set_row(row);
    for (const Hashes& other : lists) {
      // Every row is checked against every list, itself included.
      ASSERT_EQ(matcher.matches(other), bounded_walk_matches(row, other))
          << "row " << row.size() << " other " << other.size();
    }
  }
}

TEST_P(RowMatcherTest, ReusedAcrossRowsForgetsThePreviousRow) {
  RowMatcher matcher(GetParam());
  std::mt19937_64 rng(43);
  const Hashes first = random_strict(rng, 1024, ~0ULL);
  const Hashes second = random_strict(rng, 1024, ~0ULL);
  matcher.set_row(first);
  // Against itself the count is all 1024 values, since m = 1024.
  EXPECT_EQ(matcher.matches(first), 1024u);
  matcher.set_row(second);
  // Any slot kept from the first row would push this count above the walk's.
  EXPECT_EQ(matcher.matches(first), bounded_walk_matches(second, first));
  EXPECT_EQ(matcher.matches(second), 1024u);
}

INSTANTIATE_TEST_SUITE_P(Engines, RowMatcherTest, test::every_instruction_set(),
                         test::instruction_set_test_name);

TEST(DistanceTest, SymmetricOnRandomSketches) {
  std::mt19937_64 rng(47);
  for (int trial = 0; trial < 200; ++trial) {
    // Sizes up to 1499 can be zero, so empty sketches are included.
    const Hashes a = random_strict(rng, rng() % 1500, 1ULL << 50);
    const Hashes b = related(rng, a, 0.5, rng() % 1500, 1ULL << 50);
    for (const DistanceMetric metric :
         {DistanceMetric::Jaccard(), DistanceMetric::Mash(21), DistanceMetric::Mash(3)}) {
      const double ab = sketch_distance(metric, sketch_of(a), sketch_of(b));
      EXPECT_EQ(ab, sketch_distance(metric, sketch_of(b), sketch_of(a)));
      // Together with the next check, this requires every result of every metric to lie within [0,
      // 1].
      EXPECT_GE(ab, 0.0);
      EXPECT_LE(ab, 1.0);
    }
  }
}

}  // namespace
}  // namespace kavrine
