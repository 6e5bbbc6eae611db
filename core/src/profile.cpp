#include "profile.hpp"

#include <charconv>
#include <cstdint>

namespace kavrine {

namespace {

constexpr std::size_t kMaxDigits = 20;  // 2^64 - 1 has 20 decimal digits

std::size_t decimal_digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

ProfileText profile_json(const KmerCounts& counts) {
  // Room for the longest possible text: every code as long as the largest (the last one), every
  // count of the widest form. Pages of the buffer that are never written are never touched.
  const std::size_t code_digits = counts.empty() ? 0 : decimal_digits(counts.codes().back());
  const std::size_t per_entry = 4 + code_digits + kMaxDigits;  // "code":count,
  ProfileText text;
  text.buffer_ = detail::RawArray<char>(2 + per_entry * counts.size());
  char* out = text.buffer_.data();
  char* const end = out + text.buffer_.size();
  *out++ = '{';
  const auto codes = counts.codes();
  const auto values = counts.counts();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i != 0) *out++ = ',';
    *out++ = '"';
    out = std::to_chars(out, end, codes[i]).ptr;
    *out++ = '"';
    *out++ = ':';
    out = std::to_chars(out, end, values[i]).ptr;
  }
  *out++ = '}';
  text.size_ = static_cast<std::size_t>(out - text.buffer_.data());
  return text;
}

}  // namespace kavrine
