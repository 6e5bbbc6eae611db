// The walks over two ascending lists of hash values that every comparison estimator counts with:
// Mash's walk over the union and the matrix functions' bounded merge walk. Each fast kernel sits
// beside its plain scalar walk (the tests' reference); the engine is chosen by InstructionSet
// (cpu_dispatch), and an engine the CPU lacks falls back to the portable one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "cpu_dispatch.hpp"

namespace kavrine {

struct UnionCounts {
  std::uint64_t shared = 0;
  std::uint64_t total = 0;
};

// Mash's walk over the union of two strictly ascending lists: total = min(size, |a u b|) (the
// `size` smallest union values), shared = how many of those both lists hold. mash_union_plain
// takes one branch-free step per union value (the reference); mash_union gets the same counts in
// phases, each counting the matches of a stretch of both lists with the engine's kernel.
// Thread-safe.
UnionCounts mash_union_plain(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b,
                             std::uint64_t size);
UnionCounts mash_union(InstructionSet isa, std::span<const std::uint64_t> a,
                       std::span<const std::uint64_t> b, std::uint64_t size);

// The matches of the bounded merge walk over two ascending lists: with m = min(|a|, |b|), walk
// positions i and j from 0 while both are below m; equal values count one match and advance both,
// otherwise the smaller side advances. The plain scalar walk; any lists (repeats allowed).
std::uint64_t bounded_walk_matches(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

// Counts the bounded-walk matches of one fixed strictly ascending list (the row) against many
// strictly ascending lists, each in about one table probe per value. For strictly ascending lists
// the walk's matches are exactly the values common to a[0..m) and b[0..m); the row's values sit in
// a bucket table (4 slots per bucket, the rare overflow in a short sorted stash), and each value
// of b up to a[m - 1] is looked up. One object per thread; `matches` is const.
class RowMatcher {
 public:
  // Probes with AVX2 lanes or portably; an engine the CPU lacks falls back to the portable one.
  explicit RowMatcher(InstructionSet isa = detected_instruction_set());
  ~RowMatcher();
  RowMatcher(const RowMatcher&) = delete;
  RowMatcher& operator=(const RowMatcher&) = delete;

  // Indexes `row` (strictly ascending, not retained beyond the next set_row; must stay alive and
  // unchanged while `matches` is used).
  void set_row(std::span<const std::uint64_t> row);
  // bounded_walk_matches(row, other) for strictly ascending `other`. `next`, when given, is the
  // list to be matched next: its first values are prefetched meanwhile (a hint only).
  std::uint64_t matches(std::span<const std::uint64_t> other, const std::uint64_t* next = nullptr) const;

 private:
  struct Table;
  InstructionSet isa_;
  std::unique_ptr<Table> table_;
};

}  // namespace kavrine
