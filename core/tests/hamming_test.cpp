#include "hamming.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kavrine {
namespace {

// The reference: one byte at a time.
std::uint64_t hamming_scalar(const std::string& a, const std::string& b) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < a.size(); ++i) count += a[i] != b[i];
  return count;
}

std::uint64_t hamming_fast(const std::string& a, const std::string& b) {
  return hamming_distance(reinterpret_cast<const unsigned char*>(a.data()),
                          reinterpret_cast<const unsigned char*>(b.data()), a.size());
}

TEST(Hamming, DifferenceAtEveryPositionAroundBlockEdges) {
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 95u, 96u, 97u}) {
    const std::string a(n, 'A');
    EXPECT_EQ(hamming_fast(a, a), 0u) << n;
    for (std::size_t pos = 0; pos < n; ++pos) {
      std::string b = a;
      b[pos] = 'C';
      ASSERT_EQ(hamming_fast(a, b), 1u) << "n=" << n << " pos=" << pos;
    }
    EXPECT_EQ(hamming_fast(a, std::string(n, 'T')), n);
  }
}

TEST(Hamming, EveryByteValueIsASymbol) {
  // 0x00/0xFF/0x80 must compare as bytes (no sign or NUL handling); case is significant.
  std::string a, b;
  for (int v = 0; v < 256; ++v) {
    a.push_back(static_cast<char>(v));
    b.push_back(static_cast<char>(255 - v));
  }
  EXPECT_EQ(hamming_fast(a, b), 256u);
  EXPECT_EQ(hamming_fast(a, a), 0u);
  EXPECT_EQ(hamming_fast(std::string("\x00\xff", 2), std::string("\x00\xfe", 2)), 1u);
  EXPECT_EQ(hamming_fast("acgt", "ACGT"), 4u);
}

TEST(Hamming, AgreesWithScalarLoopOnRandomData) {
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 500; ++round) {
    const std::size_t n = rng() % 300;
    // A small alphabet for a mix of equal and unequal bytes; sometimes any byte value.
    const int alphabet = round % 3 == 0 ? 256 : 4;
    std::string a(n, '\0'), b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = static_cast<char>(rng() % alphabet);
      b[i] = static_cast<char>(rng() % alphabet);
    }
    ASSERT_EQ(hamming_fast(a, b), hamming_scalar(a, b)) << "round " << round;
  }
}

TEST(Hamming, UnalignedBuffers) {
  // The kernel uses unaligned loads: offsets into a buffer must give the same counts.
  std::mt19937_64 rng(7);
  std::string a(200, '\0'), b(200, '\0');
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<char>(rng());
    b[i] = rng() % 2 ? a[i] : static_cast<char>(rng());
  }
  for (std::size_t offset = 0; offset < 16; ++offset) {
    const std::string sa = a.substr(offset, 150), sb = b.substr(offset, 150);
    EXPECT_EQ(hamming_distance(reinterpret_cast<const unsigned char*>(a.data() + offset),
                               reinterpret_cast<const unsigned char*>(b.data() + offset), 150),
              hamming_scalar(sa, sb));
  }
}

}  // namespace
}  // namespace kavrine
