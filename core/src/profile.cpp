#include "profile.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "interrupt.hpp"

namespace kavrine {

namespace {

static_assert(std::endian::native == std::endian::little, "digit words are stored little-endian");

constexpr std::uint64_t kPow10[20] = {1ULL,
                                      10ULL,
                                      100ULL,
                                      1000ULL,
                                      10000ULL,
                                      100000ULL,
                                      1000000ULL,
                                      10000000ULL,
                                      100000000ULL,
                                      1000000000ULL,
                                      10000000000ULL,
                                      100000000000ULL,
                                      1000000000000ULL,
                                      10000000000000ULL,
                                      100000000000000ULL,
                                      1000000000000000ULL,
                                      10000000000000000ULL,
                                      100000000000000000ULL,
                                      1000000000000000000ULL,
                                      10000000000000000000ULL};

// Number of decimal digits of v (1 for 0). floor(bit length * log10(2)) is the digit count or
// one less; one comparison settles it.
std::size_t decimal_digits(std::uint64_t v) {
  const auto bits = static_cast<unsigned>(std::bit_width(v | 1));
  const unsigned t = (bits * 1233) >> 12;
  return t + (v >= kPow10[t] ? 1 : 0);
}

// The eight decimal digits of x < 10^8 (with leading zeros) as ASCII in one word, the most
// significant digit in the lowest byte, so that a little-endian store writes them in order.
// Each step splits every lane in two with a multiply-shift division that is exact for the lane's
// range (x / 100 = x * 10486 >> 20 for x < 10^4, x / 10 = x * 103 >> 10 for x < 100); the
// lanes are wide enough that no product reaches the next lane.
std::uint64_t eight_digits(std::uint32_t x) {
  std::uint64_t z = (x / 10000) | (std::uint64_t{x % 10000} << 32);  // two lanes of 4 digits
  std::uint64_t q = ((z * 10486) >> 20) & 0x0000007F0000007FULL;
  z = q | ((z - q * 100) << 16);  // four lanes of 2 digits
  q = ((z * 103) >> 10) & 0x000F000F000F000FULL;
  z = q | ((z - q * 10) << 8);  // eight lanes of 1 digit
  return z | 0x3030303030303030ULL;
}

// The `digits` (1..8) last digits of x, stored at out as a whole word.
void store_leading(char* out, std::uint32_t x, std::size_t digits) {
  const std::uint64_t word = eight_digits(x) >> (8 * (8 - digits));
  std::memcpy(out, &word, 8);
}

void store_eight(char* out, std::uint32_t x) {
  const std::uint64_t word = eight_digits(x);
  std::memcpy(out, &word, 8);
}

// Writes v in plain decimal at out and returns the end. Stores whole words: up to 7 bytes past
// the end are overwritten with digits, so the buffer needs kSlack bytes beyond the text.
constexpr std::size_t kSlack = 8;
constexpr std::uint64_t kE8 = 100000000ULL;

char* write_decimal(char* out, std::uint64_t v) {
  if (v < 10) {
    *out = static_cast<char>('0' + v);
    return out + 1;
  }
  const std::size_t digits = decimal_digits(v);
  if (digits <= 8) {
    store_leading(out, static_cast<std::uint32_t>(v), digits);
  } else if (digits <= 16) {
    store_leading(out, static_cast<std::uint32_t>(v / kE8), digits - 8);
    store_eight(out + digits - 8, static_cast<std::uint32_t>(v % kE8));
  } else {
    const std::uint64_t low16 = v % (kE8 * kE8);
    store_leading(out, static_cast<std::uint32_t>(v / (kE8 * kE8)), digits - 16);
    store_eight(out + digits - 16, static_cast<std::uint32_t>(low16 / kE8));
    store_eight(out + digits - 8, static_cast<std::uint32_t>(low16 % kE8));
  }
  return out + digits;
}

}  // namespace

// Writes the text as entries arrive, into a buffer that grows by doubling (in place, for a large
// text: see GrowableBlock).
class ProfileWriter final : public KmerCountSink {
 public:
  ProfileWriter() {
    reserve(128);
    *out() = '{';
    text_.size_ = 1;
  }

  void take(std::span<const KmerEntry> entries) override {
    if (entries.empty()) return;
    interruption_point(static_cast<std::int64_t>(16 * entries.size()));  // about the bytes written
    reserve(text_.size_ + entries.size() * kLongestEntry + kSlack);
    char* out = this->out();
    const KmerEntry* e = entries.data();
    const KmerEntry* const end = e + entries.size();
    if (first_) {
      out = write_entry(out, *e++);
      first_ = false;
    }
    for (; e != end; ++e) {
      *out++ = ',';
      out = write_entry(out, *e);
    }
    text_.size_ = static_cast<std::size_t>(out - static_cast<char*>(text_.buffer_.data()));
  }

  ProfileText finish() && {
    reserve(text_.size_ + 1);
    *out() = '}';
    ++text_.size_;
    return std::move(text_);
  }

 private:
  // ',"' code '":' count: 1 + 1 + 20 + 2 + 20 bytes at most.
  static constexpr std::size_t kLongestEntry = 44;

  static char* write_entry(char* out, const KmerEntry& e) {
    *out++ = '"';
    out = write_decimal(out, e.code);
    *out++ = '"';
    *out++ = ':';
    return write_decimal(out, e.count);
  }

  char* out() { return static_cast<char*>(text_.buffer_.data()) + text_.size_; }
  void reserve(std::size_t bytes) {
    if (bytes > text_.buffer_.capacity())
      text_.buffer_.reserve(std::max(bytes, 2 * text_.buffer_.capacity()));
  }

  ProfileText text_;
  bool first_ = true;
};

ProfileText profile_json(const KmerCounts& counts) {
  ProfileWriter writer;
  constexpr std::size_t kBatch = 1024;
  KmerEntry batch[kBatch];
  for (std::size_t at = 0; at < counts.size(); at += kBatch) {
    const std::size_t n = std::min(kBatch, counts.size() - at);
    for (std::size_t i = 0; i < n; ++i) batch[i] = counts[at + i];
    writer.take({batch, n});
  }
  return std::move(writer).finish();
}

ProfileText profile_json(const KmerEncoder& encoder, std::string_view seq) {
  ProfileWriter writer;
  count_kmers_into(encoder, seq, writer);
  return std::move(writer).finish();
}

}  // namespace kavrine
