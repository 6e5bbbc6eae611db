// Engine tests run once per instruction set, on any CPU: the parameter lists every set, and a test
// skips one this CPU lacks (SKIP_UNLESS_AVAILABLE), so the AVX2 case shows as skipped, not absent.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cpu_dispatch.hpp"

namespace kavrine::test {

inline auto every_instruction_set() {
  return ::testing::Values(InstructionSet::kPortable, InstructionSet::kAvx2);
}

// Test names "Portable" and "Avx2".
inline std::string instruction_set_test_name(const ::testing::TestParamInfo<InstructionSet>& info) {
  return info.param == InstructionSet::kAvx2 ? "Avx2" : "Portable";
}

}  // namespace kavrine::test

#define SKIP_UNLESS_AVAILABLE(isa) \
  if (!::kavrine::instruction_set_available(isa)) GTEST_SKIP() << "no " #isa " on this CPU"
