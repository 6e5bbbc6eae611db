// JSON writer: number layout, string escapes, and the labelled-matrix text.
#include "json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "matrix_access.hpp"

namespace kavrine {
namespace {

// Appends one double to an empty string so each number test compares the writer's whole output and
// nothing else.
std::string number_text(double value) {
  std::string out;
  append_json_number(out, value);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Numbers: a table of exact texts. The digit strings are those of Python's repr() of the same
// double (an independent implementation of the shortest round trip); the layout is the rule.

struct NumberCase {
  // Becomes the instantiated test's name suffix through the lambda at the end of the table, so it
  // must stay a valid identifier and be unique in the table.
  const char* name;
  double value;
  const char* text;
};

class JsonNumberTable : public ::testing::TestWithParam<NumberCase> {};

// Each row fixes the full text, so it checks the digits and the layout together: a point with at
// least one digit after it, exponent notation only at the extremes, and null for NaN and
// infinities.
TEST_P(JsonNumberTable, WritesExactText) {
  const NumberCase& c = GetParam();
  EXPECT_EQ(number_text(c.value), c.text);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// The rows pin both sides of each notation switch: 0.00001 (decimal exponent -5) stays plain while
// 0.000001 (-6) becomes "1e-6", and 1e15 stays plain while 1e16 becomes "1e+16".
INSTANTIATE_TEST_SUITE_P(
    Layout, JsonNumberTable,
    ::testing::Values(NumberCase{"zero", 0.0, "0.0"}, NumberCase{"negative_zero", -0.0, "-0.0"},
                      NumberCase{"nan", std::numeric_limits<double>::quiet_NaN(), "null"},
                      NumberCase{"negative_nan", -std::numeric_limits<double>::quiet_NaN(), "null"},
                      NumberCase{"infinity", kInf, "null"},
                      NumberCase{"negative_infinity", -kInf, "null"}, NumberCase{"one", 1.0, "1.0"},
                      NumberCase{"negative_one", -1.0, "-1.0"}, NumberCase{"hundred", 100.0, "100.0"},
                      NumberCase{"half", 0.5, "0.5"}, NumberCase{"quarter", 0.25, "0.25"},
                      NumberCase{"tenth", 0.1, "0.1"}, NumberCase{"twelve_and_a_half", 12.5, "12.5"},
                      NumberCase{"six_digits_three_decimals", 123456.789, "123456.789"},
                      NumberCase{"e_minus_4_plain", 0.000123, "0.000123"},
                      NumberCase{"e_minus_5_plain", 0.00001, "0.00001"},
                      NumberCase{"e_minus_5_long", 1.2345e-5, "0.000012345"},
                      NumberCase{"negative_e_minus_5", -0.00001, "-0.00001"},
                      NumberCase{"e_minus_6_exponent", 0.000001, "1e-6"},
                      NumberCase{"e_minus_7_exponent", 0.0000002, "2e-7"},
                      NumberCase{"e_minus_7_two_digits", 2.5e-7, "2.5e-7"},
                      NumberCase{"negative_e_minus_7", -1e-7, "-1e-7"},
                      NumberCase{"e_15_plain", 1e15, "1000000000000000.0"},
                      NumberCase{"two_to_the_53", 9007199254740992.0, "9007199254740992.0"},
                      NumberCase{"e_15_fraction", 1234567890123456.8, "1234567890123456.8"},
                      NumberCase{"e_16_exponent", 1e16, "1e+16"},
                      NumberCase{"e_17_two_digits", 1.5e17, "1.5e+17"},
                      NumberCase{"smallest_subnormal", 5e-324, "5e-324"},
                      NumberCase{"smallest_normal", 2.2250738585072014e-308, "2.2250738585072014e-308"},
                      NumberCase{"negative_smallest_normal", -2.2250738585072014e-308,
                                 "-2.2250738585072014e-308"},
                      NumberCase{"largest", 1.7976931348623157e+308, "1.7976931348623157e+308"},
                      NumberCase{"third", 1.0 / 3.0, "0.3333333333333333"},
                      NumberCase{"two_thirds", 2.0 / 3.0, "0.6666666666666666"},
                      NumberCase{"one_minus_two_thirds", 1.0 - 2.0 / 3.0, "0.33333333333333337"},
                      NumberCase{"mash_j_half", 0.019307862290864973, "0.019307862290864973"},
                      NumberCase{"point_one_plus_point_two", 0.1 + 0.2, "0.30000000000000004"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// Numbers: differential check against a reference built without std::to_chars. The reference
// digits come from the classic shortest-repr loop: for precision 1..17, format with printf's %e
// (correctly rounded) and keep the first precision whose text reads back to the same double.

struct Decomposed {
  bool negative = false;
  std::string digits;  // significant digits, no leading or trailing zeros
  int exponent = 0;    // value = 0.d1d2... x 10^(exponent + 1), i.e. d1.d2... x 10^exponent
};

// Finds the fewest significant digits that read back to the same double and splits them into sign,
// digits and decimal exponent, the same shape decompose_text produces. For example, 0.1 already
// reads back at precision 0 as "1e-01", giving digits "1" and exponent -1.
Decomposed reference_digits(double value) {
  char text[64];
  // Precision p in %e gives p + 1 significant digits, so this tries 1 to 17 digits; 17 digits
  // always reads back to the same double, so the last text tried is exact.
  for (int precision = 0; precision <= 16; ++precision) {
    std::snprintf(text, sizeof text, "%.*e", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  Decomposed d;
  const char* p = text;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  // %e always writes an 'e', so this copies the mantissa digits without the point and stops at the
  // exponent.
  for (; *p != 'e'; ++p) {
    if (*p != '.') d.digits.push_back(*p);
  }
  // atoi accepts the sign and leading zero that %e writes, so "-01" becomes -1.
  d.exponent = std::atoi(p + 1);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Reads our text back into sign, significant digits and exponent, independently of the layout
// chosen. Also reports which notation was used.
Decomposed decompose_text(const std::string& text, bool& exponent_notation) {
  Decomposed d;
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::string all;  // every mantissa digit, in order
  int point = -1;   // digits before the point
  exponent_notation = false;
  int written_exponent = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      point = static_cast<int>(all.size());
    } else if (c == 'e') {
      exponent_notation = true;
      written_exponent = std::atoi(text.c_str() + i + 1);
      break;
    } else {
      all.push_back(c);
    }
  }
  // A text with no point, such as "1e-6", has every mantissa digit before the point: all = "1",
  // point 1, exponent 1 - 0 - 1 - 6 = -6.
  if (point < 0) point = static_cast<int>(all.size());
  // Strip leading zeros (moving the point) and trailing zeros.
  std::size_t lead = 0;
  while (lead + 1 < all.size() && all[lead] == '0') ++lead;
  // Each stripped leading zero moves the first significant digit one place to the right of the
  // point, so the exponent drops by one per zero.
  d.exponent = point - static_cast<int>(lead) - 1 + written_exponent;
  d.digits = all.substr(lead);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Checks one finite nonzero value four ways: the length bound, an exact read-back, the digits
// against the reference, and the shape of the chosen notation.
void check_against_reference(double value) {
  const std::string text = number_text(value);
  SCOPED_TRACE(text);
  // kMaxJsonNumberChars is the bound that write_json_number's callers size their buffers by; the
  // test near the end of the number section expects the longest case to hit it exactly.
  ASSERT_LE(text.size(), kMaxJsonNumberChars);

  // Reads back to exactly the same double.
  char* end = nullptr;
  const double back = std::strtod(text.c_str(), &end);
  // The whole text must parse as one number, with nothing left over.
  ASSERT_EQ(end, text.c_str() + text.size());
  // Compares the bits rather than using ==, so a change of sign on zero or a changed payload would
  // also fail.
  ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0);

  bool exponent_notation = false;
  const Decomposed ours = decompose_text(text, exponent_notation);
  const Decomposed ref = reference_digits(value);
  EXPECT_EQ(ours.negative, ref.negative);
  EXPECT_EQ(ours.digits, ref.digits);
  EXPECT_EQ(ours.exponent, ref.exponent);
  // The notation rule: exponent form exactly when the decimal exponent is below -5 or above 15, so
  // 0.00001 (exponent -5) and 1e15 (exponent 15) stay plain.
  EXPECT_EQ(exponent_notation, ref.exponent < -5 || ref.exponent > 15);

  if (exponent_notation) {
    // d1[.d2..dL]e(+|-)E: no trailing zero in the mantissa, an explicit sign, no leading zero.
    const std::size_t e = text.find('e');
    ASSERT_NE(e, std::string::npos);
    // The exponent always carries a sign and no leading zero, and the mantissa ends neither in a
    // zero nor in a bare point.
    EXPECT_TRUE(text[e + 1] == '+' || text[e + 1] == '-');
    EXPECT_NE(text[e + 2], '0');
    EXPECT_NE(text[e - 1], '0');
    EXPECT_NE(text[e - 1], '.');
  } else {
    // Plain: always a point with at least one digit on each side, and no redundant zero.
    const std::size_t point = text.find('.');
    ASSERT_NE(point, std::string::npos);
    ASSERT_LT(point + 1, text.size());
    // A trailing zero is allowed only as the ".0" that marks a whole number, as in "100.0".
    const bool integral = text.compare(point, std::string::npos, ".0") == 0;
    if (!integral) {
      EXPECT_NE(text.back(), '0');
    }
  }
}

TEST(JsonNumberDifferential, RandomBitPatterns) {
  // The fixed seed makes every run check the same 20000 bit patterns.
  std::mt19937_64 rng(20240917);
  int checked = 0;
  while (checked < 20000) {
    const std::uint64_t bits = rng();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // Non-finite values are written as null, which strtod cannot read back, and zeros are pinned
    // in the exact table, so only finite nonzero patterns count towards the total.
    if (!std::isfinite(value) || value == 0.0) continue;
    check_against_reference(value);
    // Stops at the first failure so a systematic error is reported once instead of for every
    // value.
    if (HasFatalFailure() || HasFailure()) return;
    ++checked;
  }
}

TEST(JsonNumberDifferential, RandomDistancesAndLayoutBoundaries) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 20000; ++i) {
    check_against_reference(unit(rng));
    if (HasFailure()) return;
  }
  // Values scattered around every power of ten where the notation may switch.
  for (int e = -9; e <= 19; ++e) {
    const double base = std::pow(10.0, e);
    for (const double f : {1.0, 0.999999, 1.000001, 9.99, 5.5, 1.25}) {
      check_against_reference(base * f);
      check_against_reference(-base * f);
      check_against_reference(std::nextafter(base * f, 0.0));
      check_against_reference(std::nextafter(base * f, kInf));
      if (HasFailure()) return;
    }
  }
  // Subnormals and the extremes.
  for (const double v : {5e-324, 1e-323, 2.5e-308, std::numeric_limits<double>::denorm_min() * 12345,
                         std::numeric_limits<double>::max(), std::numeric_limits<double>::min()}) {
    check_against_reference(v);
  }
}

TEST(JsonNumber, WriteReturnsEndOfText) {
  // Eight spare bytes filled with 'x' show whether the writer touches anything past the returned
  // end.
  char buffer[kMaxJsonNumberChars + 8];
  std::memset(buffer, 'x', sizeof buffer);
  const char* end = write_json_number(buffer, -2.2250738585072014e-308);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(end - buffer)), "-2.2250738585072014e-308");
  EXPECT_EQ(static_cast<std::size_t>(end - buffer), kMaxJsonNumberChars);
  // The writer also adds no terminating NUL; the byte at the returned end is still the fill byte.
  EXPECT_EQ(*end, 'x');  // nothing written past the end
}

TEST(JsonNumber, AppendsAfterExistingText) {
  std::string out = "[";
  append_json_number(out, 0.25);
  out.push_back(',');
  // The writer appends to existing text without clearing it or adding separators.
  append_json_number(out, 1e-6);
  EXPECT_EQ(out, "[0.25,1e-6");
}

// ---------------------------------------------------------------------------------------------
// Strings.

struct StringCase {
  const char* name;
  std::string input;
  std::string text;
};

class JsonStringTable : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStringTable, WritesExactText) {
  std::string out;
  append_json_string(out, GetParam().input);
  EXPECT_EQ(out, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, JsonStringTable,
    ::testing::Values(
        StringCase{"empty", "", R"("")"}, StringCase{"plain", "seq_1", R"("seq_1")"},
        StringCase{"quotation_mark", "a\"b", R"("a\"b")"}, StringCase{"backslash", "a\\b", R"("a\\b")"},
        StringCase{"backspace", "\b", R"("\b")"}, StringCase{"tab", "\t", R"("\t")"},
        StringCase{"line_feed", "\n", R"("\n")"}, StringCase{"form_feed", "\f", R"("\f")"},
        StringCase{"carriage_return", "\r", R"("\r")"},
        StringCase{"nul", std::string(1, '\0'), R"("\u0000")"},
        StringCase{"byte_01", "\x01", R"("\u0001")"}, StringCase{"byte_0b", "\x0b", R"("\u000b")"},
        StringCase{"byte_1f", "\x1f", R"("\u001f")"}, StringCase{"delete_unchanged", "\x7f", "\"\x7f\""},
        StringCase{"solidus_unchanged", "a/b", R"("a/b")"},
        StringCase{"e_acute_unchanged", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        StringCase{"space_unchanged", "a b", R"("a b")"},
        StringCase{"mixed", "\"x\\\x01\xc3\xa9\n",
                   R"("\"x\\\u0001)"
                   "\xc3\xa9"
                   R"(\n")"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A small JSON string decoder, written from the JSON grammar, used as the reference: every
// single byte, and random byte strings, must decode back to the input.
std::optional<std::string> decode_json_string(const std::string& text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A raw quote or control byte between the delimiters means the writer failed to escape it.
    if (c == '"' || c < 0x20) return std::nullopt;  // must have been escaped
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // The escaped character must come before the closing quote; a backslash directly before it is
    // rejected.
    if (++i + 1 >= text.size()) return std::nullopt;
    switch (text[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Needs four hex digits before the closing quote: with the 'u' at i, positions i+1 to i+4
        // hold the digits and i+5 is at most the quote.
        if (i + 5 >= text.size()) return std::nullopt;
        const std::string hex = text.substr(i + 1, 4);
        for (const char h : hex) {
          if (!std::isxdigit(static_cast<unsigned char>(h))) return std::nullopt;
        }
        const long code = std::strtol(hex.c_str(), nullptr, 16);
        // Larger codes would not fit in one byte, and the writer's escapes only cover bytes below
        // 0x20.
        if (code >= 0x80) return std::nullopt;  // we only ever escape ASCII
        out.push_back(static_cast<char>(code));
        i += 4;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

TEST(JsonString, EveryByteRoundTripsAndOnlyRequiredBytesAreEscaped) {
  for (int b = 0; b < 256; ++b) {
    const std::string input(1, static_cast<char>(b));
    std::string out;
    append_json_string(out, input);
    SCOPED_TRACE(b);
    EXPECT_EQ(decode_json_string(out), input);
    const bool must_escape = b < 0x20 || b == '"' || b == '\\';
    EXPECT_EQ(out.size() > 3, must_escape);
    if (must_escape && out.size() == 8) {
      // \u00xx uses lower-case hex digits only.
      for (const char h : out.substr(3, 4)) EXPECT_FALSE(h >= 'A' && h <= 'F');
    }
  }
}

TEST(JsonString, RandomStringsRoundTrip) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 40);
  for (int t = 0; t < 2000; ++t) {
    // Lengths include zero, and bytes include NUL, so empty and embedded-NUL strings are
    // exercised.
    std::string input(static_cast<std::size_t>(length(rng)), '\0');
    for (char& c : input) c = static_cast<char>(byte(rng));
    std::string out = "prefix";
    append_json_string(out, input);
    // The writer must leave the existing text untouched and append the quoted string after it.
    ASSERT_EQ(out.substr(0, 6), "prefix");
    ASSERT_EQ(decode_json_string(out.substr(6)), input);
  }
}

// ---------------------------------------------------------------------------------------------
// The labelled matrix text.

LabelledMatrix make_matrix(std::vector<std::string> labels, const std::vector<double>& upper) {
  LabelledMatrix m;
  // Sizes the matrix from the labels before they are moved out at the next line; swapping the two
  // lines would build an empty matrix.
  m.matrix = CondensedMatrix(labels.size());
  m.labels = std::move(labels);
  // The condensed triangle holds n(n-1)/2 values, so 2, 3 and 4 labels need 1, 3 and 6 values.
  EXPECT_EQ(m.matrix.data().size(), upper.size());
  m.matrix.data() = upper;
  return m;
}

struct MatrixCase {
  const char* name;
  std::vector<std::string> labels;
  std::vector<double> upper;
  std::string text;
};

class LabelledMatrixJsonTable : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(LabelledMatrixJsonTable, WritesExactText) {
  const MatrixCase& c = GetParam();
  EXPECT_EQ(labelled_matrix_json(make_matrix(c.labels, c.upper)), c.text);
}

// Pins the compact layout and key order, and shows the edge cases: no labels or one label gives an
// empty data array, labels are escaped like any string, -0.0 keeps its sign and NaN becomes null.
INSTANTIATE_TEST_SUITE_P(
    Texts, LabelledMatrixJsonTable,
    ::testing::Values(
        MatrixCase{"two", {"a", "b"}, {0.5}, R"({"labels":["a","b"],"matrix":{"n":2,"data":[0.5]}})"},
        MatrixCase{"three",
                   {"x", "y", "z"},
                   {0.25, 1.0, 0.0},
                   R"({"labels":["x","y","z"],"matrix":{"n":3,"data":[0.25,1.0,0.0]}})"},
        MatrixCase{"one", {"a"}, {}, R"({"labels":["a"],"matrix":{"n":1,"data":[]}})"},
        MatrixCase{"none", {}, {}, R"({"labels":[],"matrix":{"n":0,"data":[]}})"},
        MatrixCase{"duplicate_and_empty_labels",
                   {"s", "s", ""},
                   {0.00001, 1e-6, 2e-7},
                   R"({"labels":["s","s",""],"matrix":{"n":3,"data":[0.00001,1e-6,2e-7]}})"},
        MatrixCase{"escaped_labels",
                   {"q\"", "b\\", "c\x01", "\xc3\xa9"},
                   {0.0, 1.0, 0.5, 0.25, -0.0, std::numeric_limits<double>::quiet_NaN()},
                   "{\"labels\":[\"q\\\"\",\"b\\\\\",\"c\\u0001\",\"\xc3\xa9\"],\"matrix\":{\"n\":4,"
                   "\"data\":[0.0,1.0,0.5,0.25,-0.0,null]}}"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Structure over a larger matrix: the data array lists the condensed triangle in order, each
// value in the number layout, separated by single commas.
TEST(LabelledMatrixJson, DataListsTheTriangleInStoredOrder) {
  const std::uint64_t n = 40;
  std::vector<std::string> labels;
  // Labels "r0" to "r39" contain no spaces, so any space in the output would come from the writer.
  for (std::uint64_t i = 0; i < n; ++i) labels.push_back(std::to_string(i).insert(0, 1, 'r'));
  LabelledMatrix m;
  m.matrix = CondensedMatrix(n);
  m.labels = labels;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::string expected_data;
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = i + 1; j < n; ++j) {
      // Scales unit values by 10 to the power -20 to 9, so the data mixes plain and exponent
      // notation.
      const double v = unit(rng) * std::pow(10.0, static_cast<double>(rng() % 30) - 20.0);
      // Filling with i outer and j inner visits pairs in the same order as expected_data is built,
      // so the comparison checks the stored order.
      test::set_value(m.matrix, j, i, v);
      if (!expected_data.empty()) expected_data.push_back(',');
      expected_data += number_text(v);
    }
  }
  const std::string text = labelled_matrix_json(m);
  const std::string prefix = "\"data\":[";
  const std::size_t start = text.find(prefix);
  ASSERT_NE(start, std::string::npos);
  // "data" must be the last key: its array runs to the end of the text, closed by the array,
  // matrix and outer brackets.
  EXPECT_EQ(text.substr(start + prefix.size()), expected_data + "]}}");
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // n is written as the label count before the data.
  EXPECT_NE(text.find(R"("matrix":{"n":40,)"), std::string::npos);
}

}  // namespace
}  // namespace kavrine
