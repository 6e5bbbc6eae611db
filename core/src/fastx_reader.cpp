/*
 * Turns FASTA or FASTQ text, fed in pieces of any size, into sink calls by running a state machine
 * over mode_. Everything that must survive a piece boundary (mode_, line_, record_open_, the name
 * so far, and the FASTQ sequence and quality byte counts) lives in the reader, so a header, line
 * or record may be split anywhere. The caller feeds pieces and then calls finish once.
 * resume_fasta_record, for a part that starts inside a record, is allowed only before the first
 * feed. FASTA sequence runs go to the sink whole, found 16 bytes at a time with SSE2; FASTQ goes
 * line by line.
 */
#include "fastx_reader.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "interrupt.hpp"

namespace kavrine {

namespace {

constexpr bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Printable ASCII is shown quoted; any other byte is shown as two hex digits, e.g. a tab gives
// "byte 0x09".
std::string describe(unsigned char c) {
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  static const char* const kHex = "0123456789abcdef";
  return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 15];
}

// Sequence bytes of [p, e), sequence space excluded.
std::uint64_t sequence_length(const unsigned char* p, const unsigned char* e) {
  std::uint64_t n = 0;
  for (; p < e; ++p) n += !is_sequence_space(*p);
  return n;
}

const unsigned char* line_end(const unsigned char* p, const unsigned char* end) {
  const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
  return nl == nullptr ? end : static_cast<const unsigned char*>(nl);
}

}  // namespace

// A '>' line met while a record is open closes that record first, so each begin_record to the sink
// is paired with an end_record.
void FastxReader::begin_record() {
  if (record_open_) end_record();
  record_open_ = true;
  name_.clear();
  sink_.begin_record();
}

void FastxReader::end_record() {
  record_open_ = false;
  // The exchange passes the name on and leaves name_ empty for the next record.
  sink_.end_record(std::exchange(name_, {}));
}

// The FASTQ counts restart for each record. The next mode depends only on the format fixed by the
// first record.
FastxReader::Mode FastxReader::end_header() {
  sequence_bytes_ = quality_bytes_ = 0;
  return format_ == TextFormat::kFasta ? Mode::kLineStart : Mode::kFastqLineStart;
}

FastxReader::Mode FastxReader::end_fastq_record() {
  end_record();
  return Mode::kExpectHeader;
}

std::optional<Error> FastxReader::fail(std::string message) {
  failed_ = true;
  return Error(std::move(message) + " at line " + std::to_string(line_));
}

// When the line does not end in this piece, p stops at the end and the caller keeps its mode, so
// the next piece goes on skipping the same line.
bool FastxReader::skip_line(const unsigned char*& p, const unsigned char* end) {
  p = line_end(p, end);
  if (p == end) return false;
  ++p;
  ++line_;
  return true;
}

// FASTA sequence lines from p: every line up to one that may start a record (one that begins
// with '>', a blank or a line feed, left to kLineStart) goes to the sink in one piece, line feeds
// included (the sink drops them).
const unsigned char* FastxReader::fasta_sequence(const unsigned char* p, const unsigned char* end) {
  // The sequence lines end at a line feed followed by '>', another line feed or blank space (a
  // line that may start a header, or an empty one), or at the end of the piece. Lines are short
  // (60-80 bytes), so the line feeds and the bytes after them are compared 16 at a time rather
  // than each line's end searched for on its own.
  const unsigned char* q = p;
  const __m128i lf = _mm_set1_epi8('\n'), gt = _mm_set1_epi8('>'), space = _mm_set1_epi8(' ');
  // The signed compares 0x08 < b < 0x0e pick out tab through carriage return, line feed included,
  // which also covers an empty line. Bytes of 0x80 and above compare as negative and never match.
  const __m128i below_blank = _mm_set1_epi8(0x08), above_blank = _mm_set1_epi8(0x0e);  // 0x09..0x0d
  // The second load reads q + 1 through q + 16, so at least 17 bytes must remain. With exactly 17
  // left, it reads the piece's last byte.
  for (; end - q > 16; q += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const unsigned feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    if (feeds == 0) continue;
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));  // the next bytes
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, gt), _mm_cmpeq_epi8(w, space)),
                     _mm_and_si128(_mm_cmpgt_epi8(w, below_blank), _mm_cmplt_epi8(w, above_blank)));
    // Bit i is set when q[i] is a line feed and q[i + 1] may start a record. For ends = 0b1000, q
    // moves 4 bytes, just past that line feed.
    const unsigned ends = feeds & static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (ends != 0) {
      q += std::countr_zero(ends) + 1;
      mode_ = Mode::kLineStart;
      return sequence_lines(p, q);
    }
  }
  // In the tail, a line feed that is the piece's last byte also returns to kLineStart, since the
  // next byte is not known yet. Without such a line feed, mode_ stays kSequence and the next piece
  // continues the run.
  for (;;) {
    q = line_end(q, end);
    if (q == end) break;
    ++q;  // past the line feed
    if (q == end || *q == '>' || *q == '\n' || is_blank(*q)) {
      mode_ = Mode::kLineStart;
      break;
    }
  }
  return sequence_lines(p, q);
}

const unsigned char* FastxReader::sequence_lines(const unsigned char* p, const unsigned char* q) {
  sink_.sequence(p, q);
  interruption_point(q - p);
  return q;
}

std::optional<Error> FastxReader::feed(std::string_view piece) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* const end = p + piece.size();
  bytes_ += piece.size();
  while (p < end) {
    switch (mode_) {
      case Mode::kStart:
      case Mode::kExpectHeader: {
        const unsigned char c = *p;
        if (c == '\n') {
          ++line_;
          ++p;
        } else if (is_blank(c)) {
          ++p;
        } else if (mode_ == Mode::kStart && c == '>') {
          format_ = TextFormat::kFasta;
          sink_.text_format(format_);
          begin_record();
          mode_ = Mode::kHeader;
          ++p;
        } else if (c == '@' && format_ != TextFormat::kFasta) {
          if (format_ == TextFormat::kUnknown) sink_.text_format(TextFormat::kFastq);
          format_ = TextFormat::kFastq;
          begin_record();
          mode_ = Mode::kHeader;
          ++p;
        } else if (mode_ == Mode::kStart) {
          return fail(std::string("not FASTA or FASTQ: the text starts with ") + describe(c));
        } else {
          return fail(std::string("malformed FASTQ: expected '@' to start a record, found ") +
                      describe(c));
        }
        break;
      }
      case Mode::kHeader: {
        const auto* q = p;
        while (q < end && *q != '\n' && !is_blank(*q)) ++q;
        if (keep_names_) name_.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
        p = q;
        // When the piece ends inside the name, mode_ stays kHeader and the next piece appends to
        // name_.
        if (p < end) mode_ = *p == '\n' ? end_header() : Mode::kHeaderRest;
        if (p < end && *p == '\n') {
          ++line_;
          ++p;
        }
        break;
      }
      case Mode::kHeaderRest: {
        if (skip_line(p, end)) mode_ = end_header();
        break;
      }
      case Mode::kLineStart: {
        const unsigned char c = *p;
        if (c == '\n') {
          ++line_;
          ++p;
        } else if (is_blank(c)) {
          ++p;
        } else if (c == '>') {
          begin_record();
          mode_ = Mode::kHeader;
          ++p;
        } else {
          mode_ = Mode::kSequence;
        }
        break;
      }
      case Mode::kFastqLineStart: {
        // Any byte other than '+' at the start of a line, blanks included, starts another sequence
        // line of the same record.
        if (*p == '+') {
          mode_ = Mode::kPlus;
          ++p;
        } else {
          mode_ = Mode::kSequence;
        }
        break;
      }
      case Mode::kSequence: {
        if (format_ == TextFormat::kFasta) {
          p = fasta_sequence(p, end);
          break;
        }
        const auto* const e = line_end(p, end);
        sequence_bytes_ += sequence_length(p, e);
        sink_.sequence(p, e);
        interruption_point(e - p);
        p = e;
        if (p < end) {
          ++line_;
          ++p;
          mode_ = Mode::kFastqLineStart;
        }
        break;
      }
      case Mode::kPlus: {
        if (skip_line(p, end)) {
          // Right after '+', the counts already meet only for an empty sequence (0 >= 0), which
          // ends the record with no quality line.
          mode_ = quality_bytes_ >= sequence_bytes_ ? end_fastq_record() : Mode::kQuality;
        }
        break;
      }
      case Mode::kQuality: {
        const auto* const e = line_end(p, end);
        // Only carriage returns are left out, so a CRLF quality line "IIII\r" counts 4 and matches
        // the sequence "ACGT".
        quality_bytes_ +=
            static_cast<std::uint64_t>(e - p) - static_cast<std::uint64_t>(std::count(p, e, '\r'));
        p = e;
        if (p < end) {
          ++line_;
          ++p;
          // A record ends only once a line feed is seen. A last quality line without one is closed
          // by finish.
          if (quality_bytes_ >= sequence_bytes_) mode_ = end_fastq_record();
        }
        break;
      }
    }
  }
  return std::nullopt;
}

std::optional<Error> FastxReader::finish() {
  if (format_ == TextFormat::kUnknown) {
    failed_ = true;
    return Error("no FASTA or FASTQ record");
  }
  if (format_ == TextFormat::kFastq) {
    // The counts are added before the line feed is seen, so a final quality line cut short by the
    // end of input can still complete its record.
    if (mode_ == Mode::kQuality && quality_bytes_ >= sequence_bytes_) {
      mode_ = end_fastq_record();
    } else if (mode_ != Mode::kExpectHeader) {
      return fail("malformed FASTQ: the last record ends before its quality is complete");
    }
  } else if (record_open_) {
    end_record();
  }
  return std::nullopt;
}

void FastxReader::resume_fasta_record(bool at_line_start) {
  // Any byte fed, or any format already known, makes resuming a caller's bug. The record is opened
  // without begin_record or text_format, so the earlier reader's record simply continues.
  if (bytes_ != 0 || format_ != TextFormat::kUnknown) internal_failure("resume after the first feed");
  format_ = TextFormat::kFasta;
  record_open_ = true;
  mode_ = at_line_start ? Mode::kLineStart : Mode::kSequence;
}

}  // namespace kavrine
