// The k-mer profile text: a compact JSON object from decimal canonical codes to counts.
#pragma once

#include <cstddef>
#include <string_view>

#include "kmer.hpp"

namespace kavrine {

// An owned ASCII text.
class ProfileText {
 public:
  std::string_view view() const { return {buffer_.data(), size_}; }

 private:
  friend ProfileText profile_json(const KmerCounts& counts);
  detail::RawArray<char> buffer_;
  std::size_t size_ = 0;
};

// "{", then for each entry in ascending order of code '"' code '":' count, separated by ",",
// then "}"; "{}" for an empty table. Numbers in plain decimal, no spaces. Thread-safe.
ProfileText profile_json(const KmerCounts& counts);

}  // namespace kavrine
