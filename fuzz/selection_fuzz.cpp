// The one sort and the one bottom-k selector on arbitrary values: sort_u64 equals std::sort, and
// BottomK keeps the smallest `limit` distinct values at or below its ceiling (the reference of
// selection_reference.hpp), whether every value is offered or only those at or below its cutoff.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "bottom_k.hpp"
#include "fuzz_support.hpp"
#include "selection_reference.hpp"
#include "sort.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t limit_byte = input.byte();
  const std::uint64_t limit = limit_byte == 255 ? std::numeric_limits<std::uint64_t>::max()
                                                : 1 + limit_byte;
  // An even byte: no ceiling; an odd one: the ceiling is the next 8 bytes.
  const std::uint64_t ceiling = (input.byte() & 1) == 0 ? std::numeric_limits<std::uint64_t>::max()
                                                        : input.integer<std::uint64_t>();
  // Values: 8 bytes each, or, when the next byte is odd, few distinct values (repeats) made of
  // one byte each, scaled over the range.
  const bool repeats = (input.byte() & 1) != 0;
  std::vector<std::uint64_t> values;
  while (!input.rest().empty() && values.size() < 20000) {
    values.push_back(repeats ? input.byte() * 0x0101010101010101ULL : input.integer<std::uint64_t>());
  }

  std::vector<std::uint64_t> sorted = values, scratch(values.size());
  std::vector<std::uint32_t> counts;
  kavrine::sort_u64(sorted.data(), sorted.size(), scratch.data(), counts);
  std::vector<std::uint64_t> expected = values;
  std::sort(expected.begin(), expected.end());
  FUZZ_CHECK(sorted == expected);

  const std::vector<std::uint64_t> bottom = kavrine::test::bottom_reference(values, limit, ceiling);
  for (const bool filtered : {false, true}) {
    std::vector<std::uint64_t> kept, buffer;
    kavrine::BottomK selector(limit, kept, buffer, ceiling);
    for (const std::uint64_t v : values) {
      if (!filtered || v <= selector.cutoff()) selector.add(v);
    }
    selector.finish();
    FUZZ_CHECK(kept == bottom);
  }
  return 0;
}
