#include "json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace kavrine {

namespace {

// Bytes that a JSON string cannot hold as they are: the quotation mark, the backslash and the
// control characters below 0x20.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// How many characters the escaped form of `text` takes, quotes excluded.
std::size_t escaped_size(std::string_view text) {
  std::size_t size = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!kNeedsEscape[c]) {
      size += 1;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      size += 2;
    } else {
      size += 6;
    }
  }
  return size;
}

char* copy_text(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run_start = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

char* write_json_number(char* out, double value) {
  if (std::isnan(value) || std::isinf(value)) return copy_text(out, "null");
  if (value == 0.0) return copy_text(out, std::signbit(value) ? "-0.0" : "0.0");
  char* const limit = out + kMaxJsonNumberChars;

  // The decimal exponent E of the shortest digits is -5..15 exactly when 1e-5 <= |value| < 1e16
  // (both bounds compared as doubles): 1e16 is a double, so nothing below it has shortest digits
  // reaching it, and every double at or above the double nearest 1e-5 has digits at or above 1e-5.
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    // Plain notation: std::to_chars in fixed form writes the same shortest digits, with the
    // leading "0.000" below one and the trailing zeros of an integral value; only the ".0" of an
    // integral value is ours. At most 24 characters ("-0.000012345678901234567").
    const auto [end, ec] = std::to_chars(out, limit, value, std::chars_format::fixed);
    if (ec != std::errc()) return copy_text(out, "null");  // cannot happen: the room is exact
    if (std::memchr(out, '.', static_cast<std::size_t>(end - out)) != nullptr) return end;
    return copy_text(end, ".0");
  }

  // Exponent notation: std::to_chars writes d[.ddd]e(+|-)xx[x] with at least two exponent digits;
  // the exponent is written without leading zero ("1e-06" -> "1e-6").
  const auto [end, ec] = std::to_chars(out, limit, value, std::chars_format::scientific);
  if (ec != std::errc()) return copy_text(out, "null");  // cannot happen: the room is exact
  char* first_exponent_digit = end - 1;
  while (first_exponent_digit[-1] != '+' && first_exponent_digit[-1] != '-') --first_exponent_digit;
  if (*first_exponent_digit != '0') return end;
  std::memmove(first_exponent_digit, first_exponent_digit + 1,
               static_cast<std::size_t>(end - first_exponent_digit - 1));
  return end - 1;
}

void append_json_number(std::string& out, double value) {
  char buffer[kMaxJsonNumberChars];
  const char* end = write_json_number(buffer, value);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

std::string labelled_matrix_json(const LabelledMatrix& matrix) {
  const std::vector<double>& data = matrix.matrix.data();

  // Reserve the whole text once: the labels exactly, each number at its longest plus a comma.
  // Pages that the shorter numbers leave unwritten are never touched.
  constexpr std::size_t kPerNumber = kMaxJsonNumberChars + 1;
  if (data.size() > std::numeric_limits<std::size_t>::max() / 2 / kPerNumber) {
    throw std::length_error("JSON text too long");
  }
  std::size_t room = 64 + data.size() * kPerNumber;
  for (const std::string& label : matrix.labels) room += escaped_size(label) + 3;
  std::string out;
  out.reserve(room);

  out.append("{\"labels\":[");
  for (std::size_t i = 0; i < matrix.labels.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_json_string(out, matrix.labels[i]);
  }
  out.append("],\"matrix\":{\"n\":");
  char n_text[24];
  const auto [n_end, n_ec] = std::to_chars(n_text, n_text + sizeof n_text, matrix.matrix.n());
  (void)n_ec;  // 20 digits at most
  out.append(n_text, static_cast<std::size_t>(n_end - n_text));
  out.append(",\"data\":[");
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_json_number(out, data[i]);
  }
  out.append("]}}");
  return out;
}

}  // namespace kavrine
