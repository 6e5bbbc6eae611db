// The k-mer profile text: a compact JSON object from decimal canonical codes to counts.
#pragma once

#include <cstddef>
#include <string_view>

#include "kmer.hpp"

namespace kavrine {

// An owned ASCII text.
class ProfileText {
 public:
  std::string_view view() const { return {static_cast<const char*>(buffer_.data()), size_}; }

 private:
  friend class ProfileWriter;
  detail::GrowableBlock buffer_;
  std::size_t size_ = 0;
};

// "{", then for each entry in ascending order of code '"' code '":' count, separated by ",",
// then "}"; "{}" for an empty table. Numbers in plain decimal, no spaces. Thread-safe.
ProfileText profile_json(const KmerCounts& counts);

// The same text for the canonical k-mer counts of `seq` (count_kmers), written entry by entry as
// the counting engine produces them (count_kmers_into): the table of all distinct k-mers is never
// held, so the working memory is the engine's and the text's. Thread-safe.
ProfileText profile_json(const KmerEncoder& encoder, std::string_view seq);

}  // namespace kavrine
