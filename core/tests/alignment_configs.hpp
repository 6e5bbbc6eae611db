// The alignment configurations the tests run, each named: every fill, each instruction set this
// CPU has, and lanes forced wider than needed so that the 32-, 64- and 128-bit paths also see
// small scores.
#pragma once

#include <string>
#include <vector>

#include "alignment.hpp"
#include "cpu_dispatch.hpp"

namespace kavrine::test {

struct NamedAlignmentConfig {
  std::string name;
  AlignmentConfig config;
};

inline std::vector<NamedAlignmentConfig> forced_alignment_configs() {
  using enum AlignmentFill;
  constexpr InstructionSet kPortable = InstructionSet::kPortable, kAvx2 = InstructionSet::kAvx2;
  std::vector<NamedAlignmentConfig> all = {
      {"scalar32", {kRows, kPortable, 8}},      {"scalar64", {kRows, kPortable, 64}},
      {"scalar128", {kRows, kPortable, 128}},   {"sse2_narrow", {kDiagonals, kPortable, 8}},
      {"sse2_32", {kDiagonals, kPortable, 32}},
  };
  if (instruction_set_available(kAvx2)) {
    all.push_back({"avx2_narrow", {kDiagonals, kAvx2, 8}});
    all.push_back({"avx2_32", {kDiagonals, kAvx2, 32}});
  }
  return all;
}

}  // namespace kavrine::test
