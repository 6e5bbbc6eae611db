// The FASTA reader on arbitrary bytes, against the plain reference reader: the same records or the
// same failure chain (also for the records found as text and cleaned in pieces), ids and sequences free of ASCII whitespace, sequences free of a-z, and the
// UTF-8 prefix scan equal to a character-by-character decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fasta_reference.hpp"
#include "fuzz_support.hpp"
#include "fastx_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(kavrine::utf8_valid_prefix(bytes) == kavrine::test::reference_utf8_valid_prefix(bytes));

  const kavrine::Result<std::vector<kavrine::FastaRecord>> got = kavrine::read_strict_fasta(bytes);
  const kavrine::test::ReferenceFasta want = kavrine::test::reference_parse_fasta(bytes);
  // The records found as text, each sequence cleaned in pieces of a size taken from the input.
  const kavrine::Result<std::vector<kavrine::FastaRecordText>> indexed =
      kavrine::index_strict_fasta(bytes);
  if (!want.failure.empty()) {
    FUZZ_CHECK(!got.ok());
    FUZZ_CHECK(got.error().chain() == want.failure);
    FUZZ_CHECK(!indexed.ok());
    FUZZ_CHECK(indexed.error().chain() == want.failure);
    return 0;
  }
  FUZZ_CHECK(got.ok());
  FUZZ_CHECK(indexed.ok());
  const std::vector<kavrine::FastaRecord>& records = got.value();
  FUZZ_CHECK(records.size() == want.records.size());
  FUZZ_CHECK(indexed.value().size() == want.records.size());
  std::string buffer;
  for (std::size_t r = 0; r < records.size(); ++r) {
    FUZZ_CHECK(records[r].id == want.records[r].id);
    FUZZ_CHECK(records[r].seq == want.records[r].seq);
    FUZZ_CHECK(indexed.value()[r].id == want.records[r].id);
    kavrine::StrictSequence pieces(indexed.value()[r].lines, buffer, 1 + size % 97);
    std::string seq;
    for (std::string_view piece = pieces.next(); !piece.empty(); piece = pieces.next()) seq += piece;
    FUZZ_CHECK(seq == want.records[r].seq);
    for (const char c : records[r].id) FUZZ_CHECK(!kavrine::test::reference_is_ascii_space(c));
    for (const char c : records[r].seq) {
      FUZZ_CHECK(!kavrine::test::reference_is_ascii_space(c) && !(c >= 'a' && c <= 'z'));
    }
    // An id is a piece of one valid line, cut at whole characters.
    FUZZ_CHECK(kavrine::test::reference_utf8_valid_prefix(records[r].id) == records[r].id.size());
  }
  return 0;
}
