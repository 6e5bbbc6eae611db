// The Hamming kernel on arbitrary byte pairs at any alignment, against a plain loop.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "hamming.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::size_t shift = input.byte() % 64;  // the second buffer starts this far after the half
  const std::string_view rest = input.rest();
  const std::size_t n = rest.size() > shift ? (rest.size() - shift) / 2 : 0;
  const auto* a = reinterpret_cast<const unsigned char*>(rest.data());
  const unsigned char* b = a + n + shift;
  std::uint64_t want = 0;
  for (std::size_t i = 0; i < n; ++i) want += a[i] != b[i];
  FUZZ_CHECK(kavrine::hamming_distance(a, b, n) == want);
  FUZZ_CHECK(kavrine::hamming_distance(b, a, n) == want);
  FUZZ_CHECK(kavrine::hamming_distance(a, a, n) == 0);
  // Every prefix length crosses the 32-byte block edge somewhere.
  const std::size_t cut = n == 0 ? 0 : static_cast<std::size_t>(a[0]) % (n + 1);
  std::uint64_t want_cut = 0;
  for (std::size_t i = 0; i < cut; ++i) want_cut += a[i] != b[i];
  FUZZ_CHECK(kavrine::hamming_distance(a, b, cut) == want_cut);
  return 0;
}
