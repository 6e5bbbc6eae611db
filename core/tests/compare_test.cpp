// Comparisons of sketch collections against plain references: set arithmetic for the estimators,
// a direct binomial sum for the p-value, the dense matrix for the sparse and top-k lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "compare.hpp"
#include "compare_reference.hpp"
#include "instruction_sets.hpp"
#include "distance.hpp"
#include "pool.hpp"
#include "sketch.hpp"

namespace kavrine {
namespace {

// A random ascending sketch drawing from a small universe, so that lists overlap.
std::vector<std::uint64_t> random_sketch(std::mt19937_64& rng, std::size_t size,
                                         std::uint64_t universe) {
  std::set<std::uint64_t> s;
  while (s.size() < size) s.insert(rng() % universe);
  return {s.begin(), s.end()};
}

// Families of related sketches: each family draws 90 values below 2^bits; a member keeps each
// with probability 1 - 1/drop, is topped up with fresh values to 70 and cut to 64 values, or to
// `short_size` for member `short_member`. `length(family, member)` gives its genome length.
struct Families {
  std::vector<std::uint64_t> hashes, offsets = {0}, lengths;
  SketchSet set() const { return {hashes.data(), offsets.data(), lengths.data(), offsets.size() - 1}; }
  // Sketches [first, first + count) as a set of their own; `rebased` holds its offsets.
  SketchSet slice(std::size_t first, std::size_t count, std::vector<std::uint64_t>& rebased) const {
    rebased.assign(offsets.begin() + static_cast<std::ptrdiff_t>(first),
                   offsets.begin() + static_cast<std::ptrdiff_t>(first + count + 1));
    for (auto& o : rebased) o -= offsets[first];
    return {hashes.data() + offsets[first], rebased.data(), lengths.data() + first, count};
  }
};

template <class Length>
Families family_sketches(std::mt19937_64& rng, const std::vector<int>& sizes, unsigned bits,
                         unsigned drop, int short_member, std::size_t short_size, Length length) {
  Families f;
  for (std::size_t family = 0; family < sizes.size(); ++family) {
    const auto pool_values = random_sketch(rng, 90, std::uint64_t{1} << bits);
    for (int member = 0; member < sizes[family]; ++member) {
      std::set<std::uint64_t> s;
      for (const std::uint64_t v : pool_values) {
        if (rng() % drop != 0) s.insert(v);
      }
      while (s.size() < 70) s.insert(rng() % (std::uint64_t{1} << bits));
      std::vector<std::uint64_t> v(s.begin(), s.end());
      v.resize(member == short_member ? short_size : 64);
      f.hashes.insert(f.hashes.end(), v.begin(), v.end());
      f.offsets.push_back(f.hashes.size());
      f.lengths.push_back(length(static_cast<int>(family), member));
    }
  }
  return f;
}

TEST(CompareTest, MashAndJaccardEstimatorsMatchSetArithmetic) {
  std::mt19937_64 rng(1);
  for (int trial = 0; trial < 500; ++trial) {
    const std::uint64_t size = 1 + rng() % 60;
    const auto a = random_sketch(rng, rng() % (size + 1), 200);
    const auto b = random_sketch(rng, rng() % (size + 1), 200);
    const auto [shared, total] = test::reference_union(a, b, size);
    const PairStats m = compare_pair({Estimator::kMash, 21, size}, a, b, 1000, 2000);
    EXPECT_EQ(m.shared, shared);
    EXPECT_EQ(m.total, total);
    if (total == 0 || shared == 0) {
      EXPECT_EQ(m.distance, 1.0);
    } else if (shared == total) {
      EXPECT_EQ(m.distance, 0.0);
    } else {
      const double j = double(shared) / double(total);
      EXPECT_DOUBLE_EQ(m.distance, std::min(1.0, -std::log(2 * j / (1 + j)) / 21));
    }
    const PairStats jd = compare_pair({Estimator::kJaccard, 21, size}, a, b, 1000, 2000);
    EXPECT_EQ(jd.distance, total == 0 ? 1.0 : 1.0 - double(shared) / double(total));
  }
}

// Lists for the union kernels: random overlaps of every size around the phase and block
// boundaries, and the hand-made edges (empty lists, lists shorter than the size, equal values
// where the walk stops, one list entirely below the other, identical lists).
std::vector<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> union_cases() {
  std::vector<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> cases;
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 3000; ++trial) {
    const std::size_t na = rng() % 300, nb = rng() % 300;
    const std::uint64_t universe = 1 + (na + nb) * (1 + rng() % 4);
    cases.emplace_back(random_sketch(rng, std::min<std::size_t>(na, universe), universe),
                       random_sketch(rng, std::min<std::size_t>(nb, universe), universe));
  }
  for (int trial = 0; trial < 40; ++trial) {
    // Full-size lists as sketches are: related ones drawn from a shared pool of values.
    const auto pool = random_sketch(rng, 1500, std::uint64_t{1} << 40);
    std::vector<std::uint64_t> a, b;
    for (const std::uint64_t v : pool) {
      const std::uint64_t roll = rng() % 4;
      if (roll != 0 && a.size() < 1024) a.push_back(v);
      if (roll != 1 && b.size() < 1024) b.push_back(v);
    }
    cases.emplace_back(a, b);
  }
  std::vector<std::uint64_t> evens, odds, low, high, big;
  for (std::uint64_t v = 0; v < 400; ++v) (v % 2 ? odds : evens).push_back(v);
  for (std::uint64_t v = 0; v < 200; ++v) low.push_back(v);
  for (std::uint64_t v = 200; v < 400; ++v) high.push_back(v);
  for (std::uint64_t v = 0; v < 300; ++v) big.push_back(~std::uint64_t{0} - 299 + v);
  cases.emplace_back(std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{});
  cases.emplace_back(evens, std::vector<std::uint64_t>{});
  cases.emplace_back(std::vector<std::uint64_t>{}, odds);
  cases.emplace_back(evens, odds);
  cases.emplace_back(evens, evens);
  cases.emplace_back(low, high);
  cases.emplace_back(high, low);
  cases.emplace_back(big, big);
  cases.emplace_back(low, big);
  return cases;
}

class CompareUnionEngineTest : public ::testing::TestWithParam<InstructionSet> {};

TEST_P(CompareUnionEngineTest, MatchesThePlainWalkAndSetArithmetic) {
  SKIP_UNLESS_AVAILABLE(GetParam());
  const auto cases = union_cases();
  std::mt19937_64 rng(12);
  std::uint64_t checked = 0;
  for (const auto& [a, b] : cases) {
    const std::size_t longest = std::max(a.size(), b.size());
    // Sizes below, at and above the lists' lengths, and where the walk stops on an equal value.
    std::vector<std::uint64_t> sizes = {
        1, 47, 48, 49, 64, longest, longest + 1, 2 * longest + 3, 1 + rng() % (longest + 1)};
    for (std::size_t i = 0, j = 0, rank = 0; i < a.size() && j < b.size(); ++rank) {
      if (a[i] == b[j]) sizes.push_back(rank + 1);
      const std::uint64_t x = a[i], y = b[j];
      i += x <= y;
      j += y <= x;
      if (sizes.size() > 14) break;
    }
    for (const std::uint64_t size : sizes) {
      if (size == 0) continue;
      const UnionCounts plain = mash_union_plain(a, b, size);
      if (a.size() + b.size() < 700) {
        const auto [shared, total] = test::reference_union(a, b, size);
        ASSERT_EQ(plain.shared, shared);
        ASSERT_EQ(plain.total, total);
      }
      const UnionCounts got = mash_union(GetParam(), a, b, size);
      ASSERT_EQ(got.shared, plain.shared)
          << "size " << size << " |a| " << a.size() << " |b| " << b.size();
      ASSERT_EQ(got.total, plain.total) << "size " << size;
      ++checked;
    }
  }
  EXPECT_GT(checked, 10000u);
}

INSTANTIATE_TEST_SUITE_P(Engines, CompareUnionEngineTest, test::every_instruction_set(),
                         test::instruction_set_test_name);

TEST(CompareTest, ContainmentCountsTheQueryBelowBothEnds) {
  const std::vector<std::uint64_t> q = {1, 3, 5, 7, 9}, r = {3, 4, 5, 6};
  // r is full at size 4: only values up to 6 are known in both; q has 1, 3, 5 there, r has 3, 5.
  const PairStats full = compare_pair({Estimator::kContainment, 21, 4}, q, r, 10, 10);
  EXPECT_EQ(full.shared, 2u);
  EXPECT_EQ(full.total, 3u);
  EXPECT_DOUBLE_EQ(full.distance, 1.0 - 2.0 / 3.0);
  // Neither full: every value of q counts.
  const PairStats open = compare_pair({Estimator::kContainment, 21, 100}, q, r, 10, 10);
  EXPECT_EQ(open.shared, 2u);
  EXPECT_EQ(open.total, 5u);
}

TEST(CompareTest, BoundedWalkEstimatorsEqualTheMatrixFunctionsDistance) {
  std::mt19937_64 rng(2);
  for (int trial = 0; trial < 300; ++trial) {
    MinHashSketch a, b;
    a.hashes = random_sketch(rng, rng() % 50, 150);
    b.hashes = random_sketch(rng, rng() % 50, 150);
    for (const auto& [estimator, metric] :
         {std::pair{Estimator::kBoundedWalkJaccard, DistanceMetric::Jaccard()},
          std::pair{Estimator::kBoundedWalkMash, DistanceMetric::Mash(17)}}) {
      const PairStats s = compare_pair({estimator, 17, 50}, a.hashes, b.hashes, 1, 1);
      EXPECT_EQ(s.distance, sketch_distance(metric, a, b));
      EXPECT_EQ(s.total, std::min(a.hashes.size(), b.hashes.size()));
    }
  }
}

TEST(CompareTest, BinomialUpperTailMatchesADirectSum) {
  for (const std::uint64_t n : {1u, 5u, 40u, 200u, 1024u}) {
    for (const double p : {1e-9, 1e-4, 0.01, 0.3, 0.5, 0.9}) {
      for (std::uint64_t x = 0; x <= n + 1; x += 1 + n / 17) {
        long double direct = 0;
        for (std::uint64_t i = x; i <= n; ++i) {
          direct += std::exp(std::lgamma((long double)n + 1) - std::lgamma((long double)i + 1) -
                             std::lgamma((long double)(n - i) + 1) + i * std::log((long double)p) +
                             (n - i) * std::log1p(-(long double)p));
        }
        if (x == 0) direct = 1;
        const double got = binomial_upper_tail(x, p, n);
        EXPECT_NEAR(got, double(direct), 1e-12 + 1e-9 * double(direct)) << n << " " << p << " " << x;
      }
    }
  }
}

TEST(CompareTest, SparseAndTopKListsAreTheDenseMatrixFiltered) {
  std::mt19937_64 rng(3);
  std::vector<std::uint64_t> hashes, offsets = {0}, lengths;
  for (int i = 0; i < 60; ++i) {
    const auto s = random_sketch(rng, 20 + rng() % 20, 120);
    hashes.insert(hashes.end(), s.begin(), s.end());
    offsets.push_back(hashes.size());
    lengths.push_back(5000 + rng() % 5000);
  }
  const SketchSet set{hashes.data(), offsets.data(), lengths.data(), 60};
  const SketchSet queries{hashes.data(), offsets.data(), lengths.data(), 7};
  WorkerPool pool(3);
  const CompareParams params{Estimator::kMash, 5, 40};
  std::vector<double> dense(60 * 60, -1.0);
  dense_distances(params, set, nullptr, dense.data(), pool, 3);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(dense[i * 60 + i], 0.0);
    for (int j = 0; j < 60; ++j) EXPECT_EQ(dense[i * 60 + j], dense[j * 60 + i]);
  }
  std::vector<double> rect(7 * 60);
  dense_distances(params, queries, &set, rect.data(), pool, 1);
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 60; ++j) EXPECT_EQ(rect[i * 60 + j], i == j ? 0.0 : dense[i * 60 + j]);
  }
  // Threshold over all pairs of one collection: exactly the i < j entries within it.
  const auto hits = sparse_pairs(params, set, nullptr, {0.25, -1.0, 0}, pool, 2);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected, got;
  for (std::uint64_t i = 0; i < 60; ++i) {
    for (std::uint64_t j = i + 1; j < 60; ++j) {
      if (dense[i * 60 + j] <= 0.25) expected.emplace_back(i, j);
    }
  }
  for (const Hit& h : hits) got.emplace_back(h.query, h.reference);
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(expected.empty());
  // Top 3 of every query among the others: the 3 smallest of its row, ties by index.
  const auto top = sparse_pairs(params, set, nullptr, {-1.0, -1.0, 3}, pool, 3);
  ASSERT_EQ(top.size(), 60u * 3);
  for (std::uint64_t i = 0; i < 60; ++i) {
    std::vector<std::pair<double, std::uint64_t>> row;
    for (std::uint64_t j = 0; j < 60; ++j) {
      if (j != i) row.emplace_back(dense[i * 60 + j], j);
    }
    std::sort(row.begin(), row.end());
    for (std::uint64_t r = 0; r < 3; ++r) {
      EXPECT_EQ(top[3 * i + r].query, i);
      EXPECT_EQ(top[3 * i + r].reference, row[r].second);
    }
  }
}

// The symmetric matrix of one collection (upper triangle computed, lower one mirrored tile by
// tile) against the rectangular one of the collection against itself, over several tiles.
TEST(CompareTest, OneCollectionMatrixEqualsTheCollectionAgainstItself) {
  std::mt19937_64 rng(5);
  std::vector<std::uint64_t> hashes, offsets = {0}, lengths;
  const std::uint64_t n = 150;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto s = random_sketch(rng, 1 + rng() % 40, 200);
    hashes.insert(hashes.end(), s.begin(), s.end());
    offsets.push_back(hashes.size());
    lengths.push_back(1000);
  }
  const SketchSet set{hashes.data(), offsets.data(), lengths.data(), n};
  WorkerPool pool(2);
  const CompareParams params{Estimator::kMash, 9, 40};
  std::vector<double> one(n * n, -1.0), two(n * n, -2.0);
  dense_distances(params, set, nullptr, one.data(), pool, 2);
  dense_distances(params, set, &set, two.data(), pool, 1);
  EXPECT_EQ(one, two);
}

// The dense matrices (rows served through the index, or pair by pair where the lookups cost more;
// the bounded walk's rows through its row engine, short rows by the plain walk) against every pair
// compared one by one: families of related sketches that share nothing with other families, plus
// one crowded family whose rows compare every pair; every estimator, one collection and two,
// blocks of one reference up to all of them.
TEST(CompareTest, DenseMatrixIsEveryPairComparedOneByOne) {
  std::mt19937_64 rng(6);
  std::vector<int> sizes(10, 5);
  sizes[0] = 40;
  const Families families = family_sketches(rng, sizes, 40, 6, 3, 25, [](int, int) { return 100000; });
  const SketchSet set = families.set();
  const std::uint64_t n = set.count;
  std::vector<std::uint64_t> rebased;
  const SketchSet queries = families.slice(30, 22, rebased);
  WorkerPool pool(2);
  for (const Estimator e : {Estimator::kMash, Estimator::kJaccard, Estimator::kContainment,
                            Estimator::kBoundedWalkMash, Estimator::kBoundedWalkJaccard}) {
    const CompareParams params{e, 21, 64};
    for (const bool two : {false, true}) {
      const SketchSet& a = two ? queries : set;
      std::vector<double> expected(a.count * n);
      for (std::uint64_t i = 0; i < a.count; ++i) {
        for (std::uint64_t j = 0; j < n; ++j) {
          expected[i * n + j] =
              !two && i == j ? 0.0 : compare_pair(params, a.sketch(i), set.sketch(j), 1, 1).distance;
        }
      }
      for (const std::uint64_t block : {std::uint64_t{1}, std::uint64_t{300}, std::uint64_t{1} << 24}) {
        std::vector<double> got(a.count * n, -1.0);
        dense_distances(params, a, two ? &set : nullptr, got.data(), pool, 2, block);
        EXPECT_EQ(got, expected) << int(e) << " two " << two << " block " << block;
      }
    }
  }
}

// The thresholded lists (served through the index of shared values) against every pair compared
// one by one and filtered: one collection and two, both estimators the index serves, distance and
// p-value bounds, blocks of one reference up to all of them.
TEST(CompareTest, ThresholdedPairsAreEveryPairFiltered) {
  std::mt19937_64 rng(4);
  // Families of related sketches (a shared pool of values, each member keeps most of it), plus
  // short sketches and one of length 0.
  const Families families =
      family_sketches(rng, std::vector<int>(12, 6), 36, 8, 5, 30, [&](int family, int member) {
        return family == 3 && member == 0 ? std::uint64_t{0} : 100000 + rng() % 50000;
      });
  const SketchSet set = families.set();
  const std::uint64_t n = set.count;
  WorkerPool pool(2);
  struct Case {
    const char* name;
    CompareParams params;
    HitFilter filter;
    bool two;
  };
  const Case cases[] = {
      {"mash distance, one collection", {Estimator::kMash, 21, 64}, {0.05, -1.0, 0}, false},
      {"mash distance, two collections", {Estimator::kMash, 21, 64}, {0.08, -1.0, 0}, true},
      {"mash p-value", {Estimator::kMash, 21, 64}, {-1.0, 1e-30, 0}, false},
      {"mash both bounds", {Estimator::kMash, 15, 64}, {0.1, 1e-5, 0}, true},
      {"jaccard distance", {Estimator::kJaccard, 21, 64}, {0.5, -1.0, 0}, false},
  };
  std::vector<std::uint64_t> rebased;
  const SketchSet q2 = families.slice(20, 15, rebased);
  for (const Case& c : cases) {
    const SketchSet& a = c.two ? q2 : set;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, double, double>>
        expected;
    for (std::uint64_t i = 0; i < a.count; ++i) {
      for (std::uint64_t j = c.two ? 0 : i + 1; j < n; ++j) {
        const PairStats s =
            compare_pair(c.params, a.sketch(i), set.sketch(j), a.lengths[i], set.lengths[j]);
        if (c.filter.max_distance >= 0 && !(s.distance <= c.filter.max_distance)) continue;
        if (c.filter.max_pvalue >= 0 && !(s.pvalue <= c.filter.max_pvalue)) continue;
        expected.emplace_back(i, j, s.shared, s.total, s.distance, s.pvalue);
      }
    }
    EXPECT_GT(expected.size(), 5u) << c.name;
    for (const std::uint64_t block :
         {std::uint64_t{1}, std::uint64_t{100}, std::uint64_t{1000}, std::uint64_t{1} << 24}) {
      const auto hits = sparse_pairs(c.params, a, c.two ? &set : nullptr, c.filter, pool, 2, block);
      std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, double, double>>
          got;
      for (const Hit& h : hits) {
        got.emplace_back(h.query, h.reference, h.stats.shared, h.stats.total, h.stats.distance,
                         h.stats.pvalue);
      }
      ASSERT_EQ(got.size(), expected.size()) << c.name << " block " << block;
      for (std::size_t x = 0; x < got.size(); ++x) {
        const auto& [gi, gj, gs, gt, gd, gp] = got[x];
        const auto& [ei, ej, es, et, ed, ep] = expected[x];
        EXPECT_TRUE(gi == ei && gj == ej && gs == es && gt == et && gd == ed &&
                    (gp == ep || (std::isnan(gp) && std::isnan(ep))))
            << c.name << " block " << block << " hit " << x;
      }
    }
  }
}

}  // namespace
}  // namespace kavrine
