// MurmurHash3 x64 128 (Austin Appleby's public-domain hash), the hash Mash and sourmash apply to the
// text of each canonical k-mer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrine {

// The first 64-bit word of MurmurHash3_x64_128 of `len` bytes at `data` under `seed` (the value
// Mash keeps for k > 16 and sourmash keeps for every k). Pure; thread-safe.
std::uint64_t murmur3_x64_128_low(const void* data, std::size_t len, std::uint32_t seed);

}  // namespace kavrine
