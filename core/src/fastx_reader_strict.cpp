// The reader's strict mode: kavrine's FASTA contract over a text held whole in memory.
#include "fastx_reader.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#include "interrupt.hpp"
#include "memory.hpp"

namespace kavrine {

namespace {

using Byte = unsigned char;

constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kReadingHeader = "reading FASTA header";
constexpr const char* kReadingSequence = "reading FASTA sequence";

Error read_failure(const char* context) { return Error(kInvalidUtf8).with_context(context); }

// ---------------------------------------------------------------------------------------------
// Character classes

// The five bytes that split a header and are removed from sequence lines. Not vertical tab.
constexpr bool is_ascii_space(Byte c) {
  return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D;
}

// Length of the Unicode White_Space character that starts at p (p < e), or 0. The list:
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000, matched on their UTF-8 bytes.
std::size_t space_at(const Byte* p, const Byte* e) {
  const Byte b = p[0];
  if (b == 0x20 || (b >= 0x09 && b <= 0x0D)) return 1;
  if (b < 0xC2) return 0;
  if (b == 0xC2) return e - p >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  if (e - p < 3) return 0;
  switch (b) {
    case 0xE1:  // U+1680
      return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:
      if (p[1] == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        const Byte c = p[2];
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:                                      // U+3000
      return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    default: return 0;
  }
}

// Length of the Unicode White_Space character that ends at e (b < e), or 0. Exact on valid
// UTF-8: no suffix of one whitespace encoding is another whitespace encoding.
std::size_t space_before(const Byte* b, const Byte* e) {
  const Byte c = e[-1];
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  if (e - b >= 2 && e[-2] == 0xC2 && (c == 0x85 || c == 0xA0)) return 2;
  if (e - b >= 3 && space_at(e - 3, e) == 3) return 3;
  return 0;
}

std::string_view trim(std::string_view s) {
  const Byte* b = reinterpret_cast<const Byte*>(s.data());
  const Byte* e = b + s.size();
  while (b < e) {
    const std::size_t w = space_at(b, e);
    if (w == 0) break;
    b += w;
  }
  while (b < e) {
    const std::size_t w = space_before(b, e);
    if (w == 0) break;
    e -= w;
  }
  return {reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b)};
}

// ---------------------------------------------------------------------------------------------
// UTF-8

// Length of the valid multi-byte character starting at p (p[0] >= 0x80), or 0 when it is invalid
// or cut off by e.
std::size_t multibyte_at(const Byte* p, const Byte* e) {
  const Byte b = p[0];
  const std::ptrdiff_t left = e - p;
  auto cont = [](Byte c) { return (c & 0xC0) == 0x80; };
  if (b < 0xC2) return 0;  // a continuation byte, or the lead of an overlong 2-byte form
  if (b < 0xE0) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (b < 0xF0) {
    // E0 needs A0..BF next (no overlongs), ED needs 80..9F (no surrogates).
    const Byte lo = b == 0xE0 ? 0xA0 : 0x80;
    const Byte hi = b == 0xED ? 0x9F : 0xBF;
    return left >= 3 && p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b < 0xF5) {
    // F0 needs 90..BF next (no overlongs), F4 needs 80..8F (nothing above U+10FFFF).
    const Byte lo = b == 0xF0 ? 0x90 : 0x80;
    const Byte hi = b == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// Offset of the first byte >= 0x80 in [p, e), or e - p. SSE2, 64 then 16 bytes per step.
std::size_t ascii_run(const Byte* p, const Byte* e) {
  const Byte* q = p;
  while (e - q >= 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    q += 64;
  }
  while (e - q >= 16) {
    const int m = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
    if (m != 0)
      return static_cast<std::size_t>(q - p) +
             static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(m)));
    q += 16;
  }
  while (q < e && *q < 0x80) ++q;
  return static_cast<std::size_t>(q - p);
}

std::size_t valid_prefix(const Byte* p, const Byte* e) {
  const Byte* q = p;
  while (q < e) {
    q += ascii_run(q, e);
    if (q == e) break;
    const std::size_t w = multibyte_at(q, e);
    if (w == 0) break;
    q += w;
  }
  return static_cast<std::size_t>(q - p);
}

// ---------------------------------------------------------------------------------------------
// Lines

// The line starting at `start` (up to and including its line feed) and the start of the next.
std::pair<std::string_view, std::size_t> line_at(std::string_view bytes, std::size_t start) {
  const void* lf = std::memchr(bytes.data() + start, '\n', bytes.size() - start);
  const std::size_t end =
      lf == nullptr ? bytes.size()
                    : static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1;
  return {bytes.substr(start, end - start), end};
}

// Start of the first line at or after `from` (a line start) whose trimmed text begins with '>',
// or bytes.size(). Finds each '>' with memchr and walks back over whitespace to its line start;
// every byte is walked over at most once per '>' that directly follows it, so this is linear.
// Only lines of valid UTF-8 are judged exactly; the callers validate what they accept.
std::size_t find_header_line(std::string_view bytes, std::size_t from) {
  const Byte* base = reinterpret_cast<const Byte*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t q = from;
  while (q < n) {
    const void* hit = std::memchr(base + q, '>', n - q);
    if (hit == nullptr) break;
    const std::size_t gt = static_cast<std::size_t>(static_cast<const Byte*>(hit) - base);
    std::size_t i = gt;
    for (;;) {
      if (i == from || base[i - 1] == '\n') return i;
      const std::size_t w = space_before(base + from, base + i);
      if (w == 0) break;
      i -= w;
    }
    q = gt + 1;
  }
  return n;
}

// `id` from a trimmed header line: the text after '>' up to its first ASCII whitespace byte, or,
// when there is none, that whole text trimmed of Unicode whitespace.
std::string header_id(std::string_view header) {
  const std::string_view text = header.substr(1);
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (is_ascii_space(static_cast<Byte>(text[p]))) return std::string(text.substr(0, p));
  }
  return std::string(trim(text));
}

// ---------------------------------------------------------------------------------------------
// Sequence cleaning

// Cleans the whole run of sequence lines [p, e) at once: drops every ASCII whitespace byte and
// upper-cases a-z, writing to `out`, which has room for e - p bytes. That equals trimming and
// cleaning line by line as long as no line can end in whitespace other than those five bytes, so
// the run must hold no byte >= 0x80 and no vertical tab: returns nullptr as soon as it sees one
// (then nothing written counts). Otherwise returns the end of what was written; an all-ASCII run
// is valid UTF-8, so no line of it needs another check.
//
// Each step loads 16 bytes. No store passes out + (e - p): the output position never runs ahead
// of the input position, and no step stores further ahead of its output position than it has
// loaded ahead of its input position.
char* clean_run(const Byte* p, const Byte* e, char* out) {
  const __m128i k_space = _mm_set1_epi8(0x20);
  const __m128i k_tab_minus_1 = _mm_set1_epi8(0x08);  // 0x09..0x0D are > 0x08 and < 0x0E
  const __m128i k_cr_plus_1 = _mm_set1_epi8(0x0E);
  const __m128i k_vtab = _mm_set1_epi8(0x0B);
  const __m128i k_a_minus_1 = _mm_set1_epi8(0x60);  // 'a'..'z' are > 0x60 and < 0x7B
  const __m128i k_z_plus_1 = _mm_set1_epi8(0x7B);
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes >= 0x80 set the sign bit; the signed compares below are exact for the rest.
    if ((_mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, k_vtab))) != 0) return nullptr;
    const __m128i ctrl = _mm_and_si128(_mm_cmpgt_epi8(v, k_tab_minus_1), _mm_cmplt_epi8(v, k_cr_plus_1));
    const __m128i space = _mm_or_si128(ctrl, _mm_cmpeq_epi8(v, k_space));
    const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(v, k_a_minus_1), _mm_cmplt_epi8(v, k_z_plus_1));
    // Upper-casing clears bit 5 of a-z only.
    const __m128i up = _mm_xor_si128(v, _mm_and_si128(lower, k_space));
    const unsigned drop = static_cast<unsigned>(_mm_movemask_epi8(space));
    if (drop == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), up);
      out += 16;
    } else if ((drop & (drop - 1)) == 0 && e - p >= 33) {
      // One byte to drop (typically the line feed of a sequence line), at j: store the 16
      // bytes, then the 16 input bytes after j, upper-cased, over out[j..]. What that second
      // store puts at out + 15 and beyond comes from the next step's input; the next step
      // checks those bytes and writes them again from out + 15.
      const unsigned j = static_cast<unsigned>(__builtin_ctz(drop));
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 1));
      const __m128i w_lower =
          _mm_and_si128(_mm_cmpgt_epi8(w, k_a_minus_1), _mm_cmplt_epi8(w, k_z_plus_1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), up);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                       _mm_xor_si128(w, _mm_and_si128(w_lower, k_space)));
      out += 15;
    } else {
      // Several bytes to drop, or too near the end for the second load: write every byte,
      // advance past the kept ones only.
      alignas(16) char tmp[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(tmp), up);
      for (unsigned j = 0; j < 16; ++j) {
        *out = tmp[j];
        out += ((drop >> j) & 1U) ^ 1U;
      }
    }
    p += 16;
  }
  for (; p < e; ++p) {
    const Byte c = *p;
    if (c >= 0x80 || c == 0x0B) return nullptr;
    if (is_ascii_space(c)) continue;
    *out++ = c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : static_cast<char>(c);
  }
  return out;
}

constexpr std::size_t kLargeSequence = std::size_t{4} << 20;

// Whether [p, e) is valid UTF-8, validated in blocks with an interruption point after each. A block
// may end inside a character: the next one starts at that character.
bool valid_in_blocks(const Byte* p, const Byte* e) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  while (p < e) {
    const Byte* const block_end = e - p > static_cast<std::ptrdiff_t>(kBlock) ? p + kBlock : e;
    const std::size_t valid = valid_prefix(p, block_end);
    p += valid;
    // Stopped early: a bad byte, unless the block only cut a character short (fewer than 4 bytes
    // left before a block end that is not the end of the text).
    if (p < block_end && (block_end == e || block_end - p >= 4)) return false;
    interruption_point(static_cast<std::int64_t>(valid));
  }
  return true;
}

// The same pass for one whole line (a header line, or a line ending a run).
bool valid_line(std::string_view line) {
  const Byte* p = reinterpret_cast<const Byte*>(line.data());
  return valid_in_blocks(p, p + line.size());
}

// Appends the cleaned bytes of [p, e) (part of one trimmed line) at out: ASCII whitespace dropped,
// a-z upper-cased, every other byte unchanged.
char* clean_bytes(const Byte* p, const Byte* e, char* out) {
  for (; p < e; ++p) {
    const Byte c = *p;
    if (is_ascii_space(c)) continue;
    *out++ = c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : static_cast<char>(c);
  }
  return out;
}

}  // namespace

std::size_t utf8_valid_prefix(std::string_view bytes) {
  const Byte* p = reinterpret_cast<const Byte*>(bytes.data());
  return valid_prefix(p, p + bytes.size());
}

// ---------------------------------------------------------------------------------------------
// Records

// A run of sequence lines is valid UTF-8 exactly when each of its lines is (a line feed never
// occurs inside a multi-byte character), so each run is validated whole: a record fails exactly
// when one of its lines is not UTF-8, with the context of that line.
Result<std::optional<FastaRecordText>> StrictFastaReader::next() {
  const Byte* const base = reinterpret_cast<const Byte*>(text_.data());
  if (!header_) {
    if (started_) return std::optional<FastaRecordText>();
    started_ = true;
    // Every line before the first header line is skipped, but must still be UTF-8.
    const std::size_t first = find_header_line(text_, 0);
    if (!valid_in_blocks(base, base + first)) return read_failure(kReadingHeader);
    if (first == text_.size()) return std::optional<FastaRecordText>();
    const auto [line, next_line] = line_at(text_, first);
    if (!valid_line(line)) return read_failure(kReadingHeader);
    header_ = trim(line);
    pos_ = next_line;
  }
  // The run of sequence lines ends where the next header line begins.
  const std::size_t end = find_header_line(text_, pos_);
  if (!valid_in_blocks(base + pos_, base + end)) return read_failure(kReadingSequence);
  std::optional<FastaRecordText> record(
      FastaRecordText{header_id(*header_), text_.substr(pos_, end - pos_)});
  header_.reset();
  if (end < text_.size()) {
    const auto [line, next_line] = line_at(text_, end);
    if (!valid_line(line)) return read_failure(kReadingSequence);
    header_ = trim(line);
    pos_ = next_line;
  }
  return record;
}

Result<std::vector<FastaRecordText>> index_strict_fasta(std::string_view text) {
  StrictFastaReader reader(text);
  std::vector<FastaRecordText> records;
  for (;;) {
    Result<std::optional<FastaRecordText>> next = reader.next();
    if (!next.ok()) return std::move(next).error();
    if (!next.value()) return records;
    records.push_back(std::move(*next.value()));
  }
}

std::string strict_sequence(std::string_view lines) {
  // Cleaned in one piece straight into the result (cleaning never writes past as many bytes as
  // it reads), then cut to what it kept.
  std::string seq;
  seq.reserve(lines.size());
  // Large sequences only: a smaller one rarely holds a whole huge page.
  if (seq.capacity() >= kLargeSequence) advise_huge_pages(seq.data(), seq.capacity());
  StrictSequence whole(lines, seq, lines.size());
  seq.resize(whole.next().size());
  return seq;
}

Result<std::vector<FastaRecord>> read_strict_fasta(std::string_view text, std::uint64_t limit) {
  StrictFastaReader reader(text);
  std::vector<FastaRecord> records;
  while (limit == 0 || records.size() < limit) {
    Result<std::optional<FastaRecordText>> next = reader.next();
    if (!next.ok()) return std::move(next).error();
    if (!next.value()) break;
    records.push_back({std::move(next.value()->id), strict_sequence(next.value()->lines)});
  }
  return records;
}

StrictSequence::StrictSequence(std::string_view lines, std::string& buffer, std::size_t piece)
    : lines_(lines), piece_(std::max<std::size_t>(piece, 1)) {
  buffer.resize(piece_);
  out_ = buffer.data();
}

std::string_view StrictSequence::next() {
  const Byte* const base = reinterpret_cast<const Byte*>(lines_.data());
  while (pos_ < lines_.size()) {
    const std::size_t len = std::min(piece_, lines_.size() - pos_);
    // Plain ASCII without vertical tabs cleans byte by byte whatever the line breaks (see
    // clean_run); anything else is cleaned with its lines trimmed.
    char* end = clean_run(base + pos_, base + pos_ + len, out_);
    if (end == nullptr) end = clean_by_line(pos_, pos_ + len, out_);
    pos_ += len;
    interruption_point(static_cast<std::int64_t>(len));
    if (end != out_) return {out_, static_cast<std::size_t>(end - out_)};
  }
  return {};
}

// Cleans the text [from, to) with every line it touches trimmed of Unicode White_Space. A line
// may begin before `from` or end after `to` (a piece cuts lines anywhere): its bounds and trimmed
// part are found once and kept for the next piece, so each line is searched for at most once.
char* StrictSequence::clean_by_line(std::size_t from, std::size_t to, char* out) {
  const Byte* const base = reinterpret_cast<const Byte*>(lines_.data());
  std::size_t q = from;
  while (q < to) {
    if (q < line_begin_ || q >= line_end_) {
      std::size_t begin = q;
      if (begin > 0 && base[begin - 1] != '\n') {
        const void* lf = memrchr(base, '\n', begin);
        begin = lf == nullptr ? 0 : static_cast<std::size_t>(static_cast<const Byte*>(lf) - base) + 1;
      }
      const std::size_t end = line_at(lines_, q).second;
      const std::string_view trimmed = trim(lines_.substr(begin, end - begin));
      line_begin_ = begin;
      line_end_ = end;
      trim_begin_ = static_cast<std::size_t>(reinterpret_cast<const Byte*>(trimmed.data()) - base);
      trim_end_ = trim_begin_ + trimmed.size();
    }
    const std::size_t a = std::max(q, trim_begin_);
    const std::size_t b = std::min(to, trim_end_);
    if (a < b) out = clean_bytes(base + a, base + b, out);
    q = std::min(to, line_end_);
  }
  return out;
}

}  // namespace kavrine
