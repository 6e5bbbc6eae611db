// Both alignments on arbitrary short byte pairs with parameters, fill engine and lane width taken
// from the input, against the scalar reference of the core tests: the same result, or
// ScoreRangeError exactly when the reference's exact score leaves the 32-bit range.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "alignment.hpp"
#include "alignment_reference.hpp"
#include "error.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::size_t kMaxSide = 160;  // the reference is quadratic

// Parameters of small, medium or any 32-bit size; extreme values are reached by all three.
std::int32_t parameter(fuzz::Input& input, unsigned width) {
  switch (width) {
    case 0: return input.integer<std::int8_t>();
    case 1: return input.integer<std::int16_t>();
    default: return input.integer<std::int32_t>();
  }
}

bool fits_32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

void check(bool local, std::string_view query, std::string_view target,
           const kavrine::AlignmentParams& params, const kavrine::AlignmentConfig& config) {
  const kavrine::test::ReferenceAlignment want =
      kavrine::test::reference_align(query, target, params, local);
  bool out_of_range = false;
  kavrine::AlignmentResult got;
  try {
    got = local ? kavrine::align_local(query, target, params, config)
                : kavrine::align_global(query, target, params, config);
  } catch (const kavrine::ScoreRangeError&) {
    out_of_range = true;
  }
  FUZZ_CHECK(out_of_range == !fits_32(want.score));
  if (out_of_range) return;
  FUZZ_CHECK(got.score == want.result.score);
  FUZZ_CHECK(got.query_aligned == want.result.query_aligned);
  FUZZ_CHECK(got.target_aligned == want.result.target_aligned);
  FUZZ_CHECK(got.query_start == want.result.query_start);
  FUZZ_CHECK(got.target_start == want.result.target_start);
  FUZZ_CHECK(got.identity == want.result.identity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  const unsigned width = mode % 4 == 3 ? 0 : mode % 4;  // int8 twice as often
  // The default configuration, the row engine, and the anti-diagonal fill on each instruction set
  // (AVX2 falls back to SSE2 on a CPU without it).
  using kavrine::AlignmentFill;
  using kavrine::InstructionSet;
  constexpr AlignmentFill kFills[] = {AlignmentFill::kAuto, AlignmentFill::kRows,
                                      AlignmentFill::kDiagonals, AlignmentFill::kDiagonals};
  constexpr int kLaneBits[] = {8, 16, 32, 64, 128};
  kavrine::AlignmentConfig config;
  config.fill = kFills[(mode >> 2) % 4];
  if (config.fill == AlignmentFill::kDiagonals) {
    config.isa = (mode >> 2) % 4 == 3 ? InstructionSet::kAvx2 : InstructionSet::kPortable;
  }
  config.min_score_bits = kLaneBits[(mode >> 4) % 5];
  kavrine::AlignmentParams params;
  params.match_score = parameter(input, width);
  params.mismatch_penalty = parameter(input, width);
  params.gap_open = parameter(input, width);
  const std::uint8_t split = input.byte();
  const std::string_view rest = input.rest();
  const std::size_t query_size = rest.empty() ? 0 : split % (rest.size() + 1);
  const std::string_view query = rest.substr(0, std::min(query_size, kMaxSide));
  const std::string_view target = rest.substr(query_size, kMaxSide);
  check(true, query, target, params, config);
  check(false, query, target, params, config);
  return 0;
}
