// The plain reference of the bottom-k selection, shared by the selection tests and selection_fuzz.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

namespace kavrine::test {

// The `limit` smallest distinct values of `values` at or below `ceiling`, ascending.
inline std::vector<std::uint64_t> bottom_reference(const std::vector<std::uint64_t>& values,
                                                   std::uint64_t limit, std::uint64_t ceiling) {
  std::set<std::uint64_t> distinct;
  for (const std::uint64_t v : values) {
    if (v <= ceiling) distinct.insert(v);
  }
  std::vector<std::uint64_t> out;
  for (const std::uint64_t v : distinct) {
    if (out.size() == limit) break;
    out.push_back(v);
  }
  return out;
}

}  // namespace kavrine::test
