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
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' ||
               c == '\r') {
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

char* fill_zeros(char* out, int count) {
  for (int i = 0; i < count; ++i) *out++ = '0';
  return out;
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

  // The shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx[x].
  char sci[40];
  const auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  if (ec != std::errc()) return copy_text(out, "null");  // cannot happen: the buffer is ample

  const char* p = sci;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[20];
  int length = 0;  // L, the number of significant digits
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // the exponent's sign
  int exponent = 0;  // E
  for (; p != sci_end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  const std::string_view d(digits, static_cast<std::size_t>(length));
  if (exponent >= -5 && exponent <= 15) {
    if (length - 1 <= exponent) {
      // Integral value: the digits, the zeros up to the decimal point, then ".0".
      out = copy_text(out, d);
      out = fill_zeros(out, exponent - length + 1);
      return copy_text(out, ".0");
    }
    if (exponent >= 0) {
      // The point falls inside the digits.
      out = copy_text(out, d.substr(0, static_cast<std::size_t>(exponent) + 1));
      *out++ = '.';
      return copy_text(out, d.substr(static_cast<std::size_t>(exponent) + 1));
    }
    // Below one: "0." then the leading zeros, then the digits.
    out = copy_text(out, "0.");
    out = fill_zeros(out, -exponent - 1);
    return copy_text(out, d);
  }

  // Exponent notation: d1[.d2..dL]e(+|-)|E|.
  *out++ = d[0];
  if (length > 1) {
    *out++ = '.';
    out = copy_text(out, d.substr(1));
  }
  *out++ = 'e';
  *out++ = negative_exponent ? '-' : '+';
  const auto [exp_end, exp_ec] = std::to_chars(out, out + 4, negative_exponent ? -exponent : exponent);
  (void)exp_ec;  // at most three digits: |E| <= 324
  return exp_end;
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
