// K-mer counting and the profile text on arbitrary bytes, k (1..32) from the first byte, against a
// std::map of windows encoded one by one.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "kmer.hpp"
#include "kmer_access.hpp"
#include "kmer_reference.hpp"
#include "profile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  // The first byte picks k, so byte 37 gives 1 + 37 % 32 = 6; the next bytes give the probe, and
  // all that follows is the sequence.
  const std::uint64_t k = 1 + input.byte() % 32;
  const std::uint64_t probe = input.integer<std::uint64_t>();  // a code to look up
  const std::string_view seq = input.rest();

  const kavrine::KmerEncoder encoder(k);
  FUZZ_CHECK(encoder.k() == k);
  const kavrine::KmerCounts counts = kavrine::count_kmers(encoder, seq);
  const std::map<std::uint64_t, std::uint64_t> want = kavrine::test::reference_kmer_counts(seq, k);

  FUZZ_CHECK(counts.size() == want.size());
  FUZZ_CHECK(counts.empty() == want.empty());
  // Entries are compared by position against the map's ascending order, so KmerCounts must list
  // its codes ascending, each code once.
  std::size_t i = 0;
  std::string text = "{";
  for (const auto& [code, count] : want) {
    FUZZ_CHECK(counts.codes()[i] == code);
    FUZZ_CHECK(counts.counts()[i] == count);
    FUZZ_CHECK(counts[i].code == code && counts[i].count == count);
    FUZZ_CHECK(kavrine::test::count_of(counts, code) == count);
    if (i != 0) text += ',';
    // The expected profile lists "code":count pairs in ascending code order, such as
    // {"5":2,"9":1}, and an empty count gives {}.
    text += '"' + std::to_string(code) + "\":" + std::to_string(count);
    ++i;
  }
  text += '}';
  // The probe is tried both raw and masked to the encoder's width; any code with no window must
  // report 0.
  for (const std::uint64_t code : {probe, probe & encoder.mask()}) {
    const auto found = want.find(code);
    FUZZ_CHECK(kavrine::test::count_of(counts, code) == (found == want.end() ? 0 : found->second));
  }

  const kavrine::ProfileText profile = kavrine::profile_json(counts);
  FUZZ_CHECK(profile.view() == text);
  return 0;
}
