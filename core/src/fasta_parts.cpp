#include "fasta_parts.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace kavrine {

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

constexpr bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}
constexpr bool is_space_byte(unsigned char c) { return is_blank(c) || c == '\n'; }

// A text held in memory.
class MemoryText {
 public:
  explicit MemoryText(std::string_view text) : text_(text) {}
  std::uint64_t size() const { return text_.size(); }
  unsigned char byte(std::uint64_t at) const { return static_cast<unsigned char>(text_[at]); }
  // The first '\n' at or after `from`, or kNone.
  std::uint64_t find_newline(std::uint64_t from) const {
    if (from >= text_.size()) return kNone;
    const void* p = std::memchr(text_.data() + from, '\n', text_.size() - from);
    return p == nullptr ? kNone : static_cast<std::uint64_t>(static_cast<const char*>(p) - text_.data());
  }
  // The last '\n' in [lo, hi), or kNone.
  std::uint64_t rfind_newline(std::uint64_t lo, std::uint64_t hi) const {
    if (hi <= lo) return kNone;
    const void* p = ::memrchr(text_.data() + lo, '\n', hi - lo);
    return p == nullptr ? kNone : static_cast<std::uint64_t>(static_cast<const char*>(p) - text_.data());
  }

 private:
  std::string_view text_;
};

// Thrown inside the file planner only: the read that failed (errno, or 0 for a file that ended
// before the size it was planned for).
struct FileReadFailure {
  int error_number;
};

// A file read through pread, one block at a time (the planner mostly looks near the cuts).
class FileText {
 public:
  FileText(int fd, std::uint64_t size) : fd_(fd), size_(size), block_(new char[kBlock]) {}
  std::uint64_t size() const { return size_; }
  unsigned char byte(std::uint64_t at) {
    load(at / kBlock);
    return static_cast<unsigned char>(block_[at % kBlock]);
  }
  std::uint64_t find_newline(std::uint64_t from) {
    for (std::uint64_t at = from; at < size_;) {
      const std::uint64_t index = at / kBlock, end = std::min(size_, (index + 1) * kBlock);
      load(index);
      const char* base = block_.get() - index * kBlock;
      const void* p = std::memchr(base + at, '\n', end - at);
      if (p != nullptr) return static_cast<std::uint64_t>(static_cast<const char*>(p) - base);
      at = end;
    }
    return kNone;
  }
  std::uint64_t rfind_newline(std::uint64_t lo, std::uint64_t hi) {
    while (hi > lo) {
      const std::uint64_t index = (hi - 1) / kBlock, begin = std::max(lo, index * kBlock);
      load(index);
      const char* base = block_.get() - index * kBlock;
      const void* p = ::memrchr(base + begin, '\n', hi - begin);
      if (p != nullptr) return static_cast<std::uint64_t>(static_cast<const char*>(p) - base);
      hi = begin;
    }
    return kNone;
  }

 private:
  static constexpr std::uint64_t kBlock = std::uint64_t{64} << 10;

  void load(std::uint64_t index) {
    if (index == loaded_) return;
    const std::uint64_t start = index * kBlock, want = std::min(kBlock, size_ - start);
    std::uint64_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd_, block_.get() + got, want - got, static_cast<off_t>(start + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileReadFailure{errno};
      }
      if (n == 0) throw FileReadFailure{0};
      got += static_cast<std::uint64_t>(n);
    }
    loaded_ = index;
  }

  int fd_;
  std::uint64_t size_;
  std::unique_ptr<char[]> block_;
  std::uint64_t loaded_ = kNone;
};

// Whether the line starting at `ls` is a header line: its first non-blank byte is '>'.
template <class Text>
bool is_header_line(Text& text, std::uint64_t ls) {
  std::uint64_t i = ls;
  while (i < text.size() && is_blank(text.byte(i))) ++i;
  return i < text.size() && text.byte(i) == '>';
}

// The cut before the one being planned: where it lies, the start of its line, and its part's
// context (the record's last k - 1 sequence bytes before it).
struct PreviousCut {
  std::uint64_t at = 0;
  std::uint64_t line_start = 0;
  std::string context;
};

// The last k - 1 sequence bytes before `cut` in its record (white space dropped, stopping at the
// header line). `ls` is the start of the line holding `cut`, not a header line. Bytes before the
// previous cut are never read again: its context holds the ones that count, so the walk back is
// bounded by the distance between the cuts.
template <class Text>
std::string context_before(Text& text, std::uint64_t cut, std::uint64_t ls, std::uint64_t k,
                           const PreviousCut& previous) {
  std::string reversed;
  const std::uint64_t need = k - 1;
  std::uint64_t pos = cut, line = ls;
  while (reversed.size() < need) {
    const std::uint64_t lo = std::max(line, previous.at);
    for (; pos > lo && reversed.size() < need; --pos) {
      const unsigned char c = text.byte(pos - 1);
      if (!is_space_byte(c)) reversed.push_back(static_cast<char>(c));
    }
    if (reversed.size() == need) break;
    if (lo == previous.at) {
      // Reached the previous cut inside this record: its context holds what comes before.
      const std::string& before = previous.context;
      const std::size_t take = std::min<std::size_t>(before.size(), need - reversed.size());
      reversed.append(before.rbegin(), before.rbegin() + static_cast<std::ptrdiff_t>(take));
      break;
    }
    // Onto the previous line (across its '\n'), unless it is the record's header.
    const std::uint64_t nl = line - 1;
    const std::uint64_t r = text.rfind_newline(previous.at, nl);
    const std::uint64_t prev_line = r == kNone ? previous.line_start : r + 1;
    if (is_header_line(text, prev_line)) break;
    pos = nl;
    line = prev_line;
  }
  return std::string(reversed.rbegin(), reversed.rend());
}

template <class Text>
std::vector<FastaPart> plan(Text& text, std::uint64_t k, bool at_records, std::uint64_t part_size) {
  std::vector<FastaPart> parts;
  const std::uint64_t size = text.size();
  std::uint64_t first = 0;
  while (first < size && is_space_byte(text.byte(first))) ++first;
  const bool fasta = first < size && text.byte(first) == '>';
  part_size = std::max<std::uint64_t>(part_size, 1);
  FastaPart current;
  PreviousCut previous;
  while (fasta && size - current.start > part_size + part_size / 2) {
    std::uint64_t cut = current.start + part_size;
    FastaPart next;
    if (at_records) {
      // The next header line at or after the cut.
      std::uint64_t search = text.byte(cut - 1) == '\n' ? cut : text.find_newline(cut);
      while (search != kNone && search < size) {
        if (text.byte(search) == '\n') ++search;
        if (is_header_line(text, search)) break;
        search = text.find_newline(search);
      }
      if (search == kNone || search >= size) break;
      cut = search;
    } else {
      const std::uint64_t r = text.rfind_newline(previous.at, cut);
      const std::uint64_t ls = r == kNone ? previous.line_start : r + 1;
      std::uint64_t line_of_cut = ls;
      if (is_header_line(text, ls)) {
        const std::uint64_t nl = text.find_newline(cut);
        if (nl == kNone || nl + 1 >= size) break;
        cut = nl + 1;  // the new part starts with the record's first sequence line
        line_of_cut = cut;
      } else {
        next.context = context_before(text, cut, ls, k, previous);
        next.at_line_start = ls == cut;
      }
      next.inside_record = true;
      previous.at = cut;
      previous.line_start = line_of_cut;
      previous.context = next.context;
    }
    current.stop = cut;
    parts.push_back(std::move(current));
    current = std::move(next);
    current.start = cut;
  }
  current.stop = size;
  parts.push_back(std::move(current));
  return parts;
}

}  // namespace

std::vector<FastaPart> plan_fasta_parts(std::string_view text, std::uint64_t k, bool at_records,
                                        std::uint64_t part_size) {
  MemoryText memory(text);
  return plan(memory, k, at_records, part_size);
}

Result<std::vector<FastaPart>> plan_fasta_file_parts(int fd, std::uint64_t size, std::uint64_t k,
                                                     bool at_records, std::uint64_t part_size) {
  FileText file(fd, size);
  try {
    return plan(file, k, at_records, part_size);
  } catch (const FileReadFailure& failure) {
    if (failure.error_number == 0) return Error("the file became shorter while it was read");
    return Error(std::generic_category().message(failure.error_number));
  }
}

}  // namespace kavrine
