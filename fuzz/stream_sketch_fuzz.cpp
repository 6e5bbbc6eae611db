// The streaming FASTA/FASTQ sketcher on arbitrary text, with k, num_hashes, min_count, per-record
// sketches, the hash, a screen table and the piece sizes taken from the input. The text fed in
// pieces (some empty, the sketches drained after each piece or at the end) must give exactly what
// it gives fed in one piece: sketches, names, lengths, record and protein counts, screen counts,
// error. Both must equal a plain reference: the text read line by line by the rules of
// stream_sketch.hpp, each record's canonical k-mers from the windows of kmer_reference.hpp hashed one
// by one, counted per value in a std::map, the smallest kept. FASTA text that the reference reader of
// the core tests reads the same way (ASCII, no vertical tab) must also give that reader's records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fasta_reference.hpp"
#include "fuzz_support.hpp"
#include "kmer_reference.hpp"
#include "murmur3.hpp"
#include "sketch.hpp"
#include "stream_sketch.hpp"

namespace {

using kavrine::StreamedSketch;
using kavrine::StreamOptions;
using kavrine::TextFormat;

// ---- the plain reference of the text rules ---------------------------------------------------

// Skipped at the start of a line and between FASTQ records.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
// Dropped inside a sequence line (a vertical tab there is a sequence byte that breaks k-mers).
bool is_dropped(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

// A header's name: its text after the '>' or '@' up to the first blank.
std::string name_of(std::string_view header) {
  std::size_t n = 0;
  while (n < header.size() && !is_blank(header[n])) ++n;
  return std::string(header.substr(0, n));
}

std::string describe(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f) return std::string("'") + c + "'";
  const char* const hex = "0123456789abcdef";
  return std::string("byte 0x") + hex[b >> 4] + hex[b & 15];
}

struct RefRecord {
  std::string name;
  std::string seq;  // the sequence bytes, dropped white space removed
};

struct RefText {
  std::string error;  // empty when the text is accepted
  TextFormat format = TextFormat::kUnknown;
  std::vector<RefRecord> records;
};

struct Line {
  std::string_view bytes;  // without its '\n'
  bool ended;              // a '\n' closed it
};

void read_fasta(const std::vector<Line>& lines, std::size_t first, RefText& out) {
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::string_view rest = skip_blanks(lines[i].bytes);
    if (rest.empty()) continue;
    if (rest.front() == '>') {
      out.records.push_back({name_of(rest.substr(1)), {}});
      continue;
    }
    for (const char c : rest) {
      if (!is_dropped(c)) out.records.back().seq += c;
    }
  }
}

// kseq's layout: '@' line, sequence lines up to a line starting with '+', quality lines until they
// hold as many bytes ('\r' not counted) as the sequence.
void read_fastq(const std::vector<Line>& lines, std::size_t first, const std::string& at_end,
                RefText& out) {
  enum class Next { kHeader, kSequenceOrPlus, kQuality } next = Next::kHeader;
  std::uint64_t quality = 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    const Line& line = lines[i];
    switch (next) {
      case Next::kHeader: {
        const std::string_view rest = skip_blanks(line.bytes);
        if (rest.empty()) continue;
        if (rest.front() != '@') {
          out.error = "malformed FASTQ: expected '@' to start a record, found " +
                      describe(rest.front()) + " at line " + std::to_string(i + 1);
          return;
        }
        out.records.push_back({name_of(rest.substr(1)), {}});
        quality = 0;
        next = Next::kSequenceOrPlus;
        break;
      }
      case Next::kSequenceOrPlus:
        if (!line.bytes.empty() && line.bytes.front() == '+') {
          if (!line.ended) break;  // a '+' line cut short: the record is not complete
          next = out.records.back().seq.empty() ? Next::kHeader : Next::kQuality;
        } else {
          for (const char c : line.bytes) {
            if (!is_dropped(c)) out.records.back().seq += c;
          }
        }
        break;
      case Next::kQuality:
        quality += line.bytes.size() -
                   static_cast<std::size_t>(std::count(line.bytes.begin(), line.bytes.end(), '\r'));
        if (quality >= out.records.back().seq.size()) next = Next::kHeader;
        break;
    }
  }
  if (next != Next::kHeader) {
    out.error = "malformed FASTQ: the last record ends before its quality is complete" + at_end;
  }
}

RefText reference_read(std::string_view text) {
  std::vector<Line> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(pos), false});
      break;
    }
    lines.push_back({text.substr(pos, nl - pos), true});
    pos = nl + 1;
  }
  const std::string at_end =
      " at line " + std::to_string(1 + std::count(text.begin(), text.end(), '\n'));
  RefText out;
  // The first byte that is not white space decides the format.
  std::size_t first = 0;
  while (first < lines.size() && skip_blanks(lines[first].bytes).empty()) ++first;
  if (first == lines.size()) {
    out.error = "no FASTA or FASTQ record";
    return out;
  }
  const char c = skip_blanks(lines[first].bytes).front();
  if (c == '>') {
    out.format = TextFormat::kFasta;
    read_fasta(lines, first, out);
  } else if (c == '@') {
    out.format = TextFormat::kFastq;
    read_fastq(lines, first, at_end, out);
  } else {
    out.error = "not FASTA or FASTQ: the text starts with " + describe(c) + " at line " +
                std::to_string(first + 1);
  }
  return out;
}

// The value kept for a canonical code: kmer_hash of the code, or MurmurHash3 of its upper-case text
// (low 32 bits for k <= 16).
std::uint64_t reference_hash(const StreamOptions& o, std::uint64_t code) {
  if (o.hashing.kind == kavrine::HashKind::kKavrine) return kavrine::kmer_hash(code, o.hashing.keys);
  std::string text;
  for (std::uint64_t i = 0; i < o.k; ++i) text += "ACGT"[(code >> (2 * (o.k - 1 - i))) & 3];
  const std::uint64_t h = kavrine::murmur3_x64_128_low(text.data(), text.size(), o.hashing.murmur_seed);
  return o.k <= 16 ? (h & 0xffffffffULL) : h;
}

std::uint64_t protein_letters(std::string_view seq) {
  std::uint64_t n = 0;
  for (const char c : seq) n += std::string_view("EFIJLOPQZefijlopqz").find(c) != std::string_view::npos;
  return n;
}

// The value of every window of every record, record by record.
std::vector<std::vector<std::uint64_t>> window_values(const StreamOptions& o,
                                                      const std::vector<RefRecord>& records) {
  std::vector<std::vector<std::uint64_t>> values;
  for (const RefRecord& r : records) {
    values.emplace_back();
    for (const std::uint64_t code : kavrine::test::reference_canonical_codes(r.seq, o.k)) {
      values.back().push_back(reference_hash(o, code));
    }
  }
  return values;
}

// Occurrences of each value among the windows of the records [first, last).
std::map<std::uint64_t, std::uint64_t> value_counts(
    const std::vector<std::vector<std::uint64_t>>& values, std::size_t first, std::size_t last) {
  std::map<std::uint64_t, std::uint64_t> counts;
  for (std::size_t r = first; r < last; ++r) {
    for (const std::uint64_t v : values[r]) ++counts[v];
  }
  return counts;
}

// The sketch of the records [first, last): values seen at least min_count times, the smallest
// num_hashes of them.
StreamedSketch reference_sketch(const StreamOptions& o, const std::vector<RefRecord>& records,
                                const std::vector<std::vector<std::uint64_t>>& values, std::size_t first,
                                std::size_t last) {
  StreamedSketch s;
  if (o.per_record) s.name = records[first].name;
  s.records = last - first;
  for (std::size_t r = first; r < last; ++r) {
    // As Mash counts: printable bytes, and a record with fewer than k (no k-mer) adds nothing.
    const auto printable =
        static_cast<std::uint64_t>(std::count_if(records[r].seq.begin(), records[r].seq.end(),
                                                 [](char c) { return c > 0x20 && c < 0x7f; }));
    if (printable >= o.k) s.length += printable;
    s.protein_letters += protein_letters(records[r].seq);
  }
  for (const auto& [value, count] : value_counts(values, first, last)) {
    if (s.hashes.size() == o.num_hashes) break;
    if (count >= o.min_count) s.hashes.push_back(value);
  }
  return s;
}

// ---- the sketcher under test --------------------------------------------------------------------

// Piece sizes from a SplitMix64 stream: mostly tiny, some large, now and then empty.
class PieceSizes {
 public:
  PieceSizes(std::uint64_t seed, std::uint8_t mode) : state_(seed), mode_(mode % 4) {}
  std::size_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    if (z % 16 == 0) return 0;
    z >>= 4;
    switch (mode_) {
      case 0: return 1 + z % 3;
      case 1: return 1 + z % 64;
      case 2: return 1 + (z >> 4) % (std::size_t{1} << (z % 14));  // up to 8 KiB, log-uniform-ish
      default: return 1 + z % 7 + (z % 5 == 0 ? 1000 : 0);
    }
  }

 private:
  std::uint64_t state_;
  std::uint8_t mode_;
};

struct Outcome {
  std::vector<std::string> error;  // the failure's chain, empty when accepted
  std::vector<StreamedSketch> sketches;
  std::vector<std::uint64_t> screen_keys, screen_counts;
  TextFormat format = TextFormat::kUnknown;
  std::uint64_t bytes_read = 0;
};

// Feeds `text` in one piece (`pieces` null) or in pieces, then finishes; stops at the first error.
Outcome stream(const StreamOptions& options, const std::vector<std::uint64_t>* screen_values,
               std::string_view text, PieceSizes* pieces, bool drain) {
  std::unique_ptr<kavrine::ScreenTable> screen;
  StreamOptions o = options;
  if (screen_values != nullptr) {
    screen = std::make_unique<kavrine::ScreenTable>(*screen_values);
    o.screen = screen.get();
  }
  kavrine::StreamSketcher sketcher(o);
  Outcome out;
  const auto collect = [&] {
    for (StreamedSketch& s : sketcher.take()) out.sketches.push_back(std::move(s));
  };
  std::optional<kavrine::Error> error;
  for (std::size_t at = 0; !error && at < text.size();) {
    const std::size_t n = pieces == nullptr ? text.size() : std::min(pieces->next(), text.size() - at);
    error = sketcher.feed(text.substr(at, n));
    at += n;
    if (drain) collect();
  }
  if (!error) error = sketcher.finish();
  collect();
  if (error) out.error = error->chain();
  if (screen != nullptr) {
    out.screen_keys.assign(screen->keys().begin(), screen->keys().end());
    out.screen_counts.assign(screen->counts().begin(), screen->counts().end());
  }
  out.format = sketcher.format();
  out.bytes_read = sketcher.bytes_read();
  return out;
}

void check_same_sketch(const StreamedSketch& got, const StreamedSketch& want) {
  FUZZ_CHECK(got.name == want.name);
  FUZZ_CHECK(got.length == want.length);
  FUZZ_CHECK(got.records == want.records);
  FUZZ_CHECK(got.protein_letters == want.protein_letters);
  FUZZ_CHECK(got.hashes == want.hashes);
}

void check_same_sketches(const std::vector<StreamedSketch>& got,
                         const std::vector<StreamedSketch>& want) {
  FUZZ_CHECK(got.size() == want.size());
  for (std::size_t i = 0; i < got.size(); ++i) check_same_sketch(got[i], want[i]);
}

// Texts both readers read alike: ASCII (no other Unicode white space, no UTF-8 failure) without
// the vertical tab (white space to the core tests' reader, a sequence byte here).
bool both_readers_agree(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\v'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  StreamOptions o;
  o.k = 1 + input.byte() % 32;
  const std::uint8_t size_byte = input.byte();
  // Small sizes keep sketches full and the cutoff busy; 1000 and 2^32 keep every value of a short text.
  o.num_hashes = size_byte < 224 ? 1 + size_byte % 64 : size_byte < 240 ? 1000 : std::uint64_t{1} << 32;
  const std::uint8_t flags = input.byte();
  o.per_record = (flags & 1) != 0;
  o.hashing.kind = (flags & 2) != 0 ? kavrine::HashKind::kMurmur3 : kavrine::HashKind::kKavrine;
  o.min_count = 1 + ((flags >> 2) & 3);
  const bool with_screen = (flags & 16) != 0;
  const bool drain = (flags & 32) != 0;
  const std::uint8_t seed = input.byte();
  o.hashing.keys = kavrine::seeded_keys(seed);
  o.hashing.murmur_seed = seed * 0x01010101u;
  const std::uint64_t piece_seed = input.integer<std::uint32_t>();
  const std::string_view text = input.rest();

  const RefText ref = reference_read(text);
  const std::vector<std::vector<std::uint64_t>> values = window_values(o, ref.records);
  const std::map<std::uint64_t, std::uint64_t> all_counts = value_counts(values, 0, values.size());
  // Screen values, in no order and with a repeat: every other one of the smaller half of the
  // values of the text's windows (values between the sketch's cutoff and the largest screen value
  // are counted, not kept), 0, and now and then the largest value.
  std::vector<std::uint64_t> screen_values;
  if (with_screen) {
    std::size_t at = 0;
    for (const auto& entry : all_counts) {
      if (2 * at >= all_counts.size()) break;
      if (at++ % 2 == 0) screen_values.push_back(entry.first);
    }
    std::reverse(screen_values.begin(), screen_values.end());
    screen_values.push_back(0);
    if (!screen_values.empty()) screen_values.push_back(screen_values.front());
    if ((piece_seed & 1) != 0) screen_values.push_back(~std::uint64_t{0});
  }
  const std::vector<std::uint64_t>* screen = with_screen ? &screen_values : nullptr;

  const Outcome whole = stream(o, screen, text, nullptr, false);
  PieceSizes pieces(piece_seed, flags >> 6);
  const Outcome parts = stream(o, screen, text, &pieces, drain);

  // Pieces change nothing, whether the text is accepted or not.
  FUZZ_CHECK(parts.error == whole.error);
  FUZZ_CHECK(parts.format == whole.format);
  FUZZ_CHECK(parts.screen_counts == whole.screen_counts);
  check_same_sketches(parts.sketches, whole.sketches);

  // The reference.
  if (!ref.error.empty()) {
    FUZZ_CHECK(whole.error.size() == 1 && whole.error.front() == ref.error);
    return 0;
  }
  FUZZ_CHECK(whole.error.empty());
  FUZZ_CHECK(whole.bytes_read == text.size() && parts.bytes_read == text.size());
  FUZZ_CHECK(whole.format == ref.format);
  std::vector<StreamedSketch> want;
  if (o.per_record) {
    for (std::size_t r = 0; r < ref.records.size(); ++r) {
      want.push_back(reference_sketch(o, ref.records, values, r, r + 1));
    }
  } else {
    want.push_back(reference_sketch(o, ref.records, values, 0, ref.records.size()));
  }
  check_same_sketches(whole.sketches, want);
  if (with_screen) {
    // The table's keys are the values distinct and ascending; each counts its windows.
    std::vector<std::uint64_t> keys = screen_values;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    FUZZ_CHECK(whole.screen_keys == keys);
    FUZZ_CHECK(whole.screen_counts.size() == keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto found = all_counts.find(keys[i]);
      FUZZ_CHECK(whole.screen_counts[i] == (found == all_counts.end() ? 0 : found->second));
    }
  }

  // The core tests' FASTA reader gives the same records where both read alike.
  if (ref.format == TextFormat::kFasta && both_readers_agree(text)) {
    const kavrine::test::ReferenceFasta other = kavrine::test::reference_parse_fasta(text);
    FUZZ_CHECK(other.failure.empty());
    FUZZ_CHECK(other.records.size() == ref.records.size());
    for (std::size_t r = 0; r < ref.records.size(); ++r) {
      std::string upper = ref.records[r].seq;
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      FUZZ_CHECK(other.records[r].id == ref.records[r].name);
      FUZZ_CHECK(other.records[r].seq == upper);
    }
  }
  return 0;
}
