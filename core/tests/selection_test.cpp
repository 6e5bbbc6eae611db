// The one sort (sort_u64) and the one bottom-k selector (BottomK), each against std::sort and a
// plain reference on tables of inputs that reach every path: spread values, crowded and clustered
// values, more values than the spread pass takes, repeats, a ceiling, unbounded selections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bottom_k.hpp"
#include "selection_reference.hpp"
#include "sort.hpp"

namespace kavrine {
namespace {

constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

// How the values of a case are drawn.
enum class Shape { kSpread, kBelowCutoff, kRepeats, kClustered, kOneValue, kSpreadAndOneRepeat };

struct SortCase {
  std::string name;
  Shape shape;
  std::size_t n;
};

std::vector<std::uint64_t> draw(Shape shape, std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t& x = v[i];
    switch (shape) {
      case Shape::kSpread: x = rng(); break;
      case Shape::kBelowCutoff: x = rng() >> 20; break;                    // top bits zero
      case Shape::kRepeats: x = rng() % 7 * 0x9e3779b97f4a7c15ULL; break;  // crowded buckets
      case Shape::kClustered:
        x = (std::uint64_t{0xabc} << 52) | (rng() >> 40);
        break;  // shared top bits
      case Shape::kOneValue: x = 12345; break;
      case Shape::kSpreadAndOneRepeat: x = i % 50 == 7 ? 777 : rng(); break;  // one crowded bucket
    }
  }
  return v;
}

class SortTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortTest, EqualsStdSort) {
  const SortCase& c = GetParam();
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    std::vector<std::uint64_t> values = draw(c.shape, c.n, seed);
    std::vector<std::uint64_t> expected = values;
    std::sort(expected.begin(), expected.end());
    std::vector<std::uint64_t> scratch(values.size());
    std::vector<std::uint32_t> counts;
    sort_u64(values.data(), values.size(), scratch.data(), counts);
    EXPECT_EQ(values, expected) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SortTest,
    ::testing::Values(SortCase{"Empty", Shape::kSpread, 0}, SortCase{"Small", Shape::kSpread, 63},
                      SortCase{"Spread", Shape::kSpread, 5000},
                      SortCase{"BelowCutoff", Shape::kBelowCutoff, 4096},
                      SortCase{"Repeats", Shape::kRepeats, 3000},
                      SortCase{"Clustered", Shape::kClustered, 8192},
                      SortCase{"OneValue", Shape::kOneValue, 1000},
                      SortCase{"SpreadAndOneRepeat", Shape::kSpreadAndOneRepeat, 5000},
                      SortCase{"BeyondSpreadPass", Shape::kSpread, (1 << 12) + 3},
                      SortCase{"RepeatsBeyondSpreadPass", Shape::kRepeats, (1 << 16) + 3}),
    [](const ::testing::TestParamInfo<SortCase>& p) { return p.param.name; });

using test::bottom_reference;

struct BottomCase {
  std::string name;
  Shape shape;
  std::size_t n;
  std::uint64_t limit;
  std::uint64_t ceiling;
  std::size_t expected;  // the selector's hint
};

class BottomKTest : public ::testing::TestWithParam<BottomCase> {};

// Every value offered, and only those at or below the cutoff (as the sketchers do): the same
// selection either way, and the cutoff never lets a value of the reference's selection pass by.
TEST_P(BottomKTest, EqualsReference) {
  const BottomCase& c = GetParam();
  const std::vector<std::uint64_t> values = draw(c.shape, c.n, 7);
  const std::vector<std::uint64_t> expected = bottom_reference(values, c.limit, c.ceiling);
  for (const bool filtered : {false, true}) {
    std::vector<std::uint64_t> kept, scratch;
    BottomK selector(c.limit, kept, scratch, c.ceiling, c.expected);
    for (const std::uint64_t v : values) {
      if (!filtered || v <= selector.cutoff()) selector.add(v);
    }
    selector.finish();
    EXPECT_EQ(kept, expected) << (filtered ? "filtered" : "all offered");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BottomKTest,
    ::testing::Values(BottomCase{"Nothing", Shape::kSpread, 0, 10, kAll, kAll},
                      BottomCase{"FewerThanLimit", Shape::kSpread, 100, 1000, kAll, kAll},
                      BottomCase{"LimitOne", Shape::kSpread, 5000, 1, kAll, kAll},
                      BottomCase{"ManyMerges", Shape::kSpread, 200000, 1000, kAll, kAll},
                      BottomCase{"Repeats", Shape::kRepeats, 5000, 5, kAll, kAll},
                      BottomCase{"RepeatsFewerThanLimit", Shape::kRepeats, 5000, 100, kAll, kAll},
                      BottomCase{"Ceiling", Shape::kSpread, 50000, 1000, kAll >> 4, 50000},
                      BottomCase{"CeilingBelowLimit", Shape::kSpread, 5000, 1000, kAll >> 4, 5000},
                      BottomCase{"SmallHint", Shape::kSpread, 3000, 1000, kAll, 10},
                      BottomCase{"KeepAll", Shape::kSpread, 150000, kAll, kAll, kAll},
                      BottomCase{"LimitAboveBuffer", Shape::kBelowCutoff, 300000, 100000, kAll, kAll}),
    [](const ::testing::TestParamInfo<BottomCase>& p) { return p.param.name; });

// A selection restarted after its values were taken starts empty, with the same buffer.
TEST(BottomKTest, RestartAfterTake) {
  std::vector<std::uint64_t> kept, scratch;
  BottomK selector(3, kept, scratch);
  for (const std::uint64_t v : {9, 4, 7, 1}) selector.add(v);
  selector.finish();
  EXPECT_EQ(std::exchange(kept, {}), (std::vector<std::uint64_t>{1, 4, 7}));
  selector.restart();
  EXPECT_EQ(selector.cutoff(), kAll);
  for (const std::uint64_t v : {5, 5, 2}) selector.add(v);
  selector.finish();
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{2, 5}));
}

}  // namespace
}  // namespace kavrine
