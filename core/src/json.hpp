// Compact JSON text: string escapes, the number layout of distances, and the labelled matrix.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "matrix.hpp"

namespace kavrine {

// The most characters `write_json_number` writes for one double ("-2.2250738585072014e-308").
inline constexpr std::size_t kMaxJsonNumberChars = 24;

// Appends `text` as a JSON string: a quotation mark, the bytes, a quotation mark. Only these bytes
// are escaped: '"' -> \", '\\' -> \\, 0x08 0x09 0x0A 0x0C 0x0D -> \b \t \n \f \r, every other
// byte below 0x20 -> \u00xx (lower-case hex). Everything else (0x7F, '/', bytes >= 0x80) is copied
// unchanged, so valid UTF-8 stays valid UTF-8. Thread-safe (touches only `out`).
void append_json_string(std::string& out, std::string_view text);

// Writes one double at `out` (room for kMaxJsonNumberChars) and returns the end of what it wrote:
//  - NaN and infinities: null; zero: 0.0, negative zero: -0.0;
//  - otherwise the shortest digits d1..dL that read back to the same double (closest one on ties)
//    with decimal exponent E (|v| = d1.d2..dL x 10^E), laid out plainly for -5 <= E <= 15
//    ("1.0", "123456.789", "0.00001", "1000000000000000.0") and in exponent notation otherwise
//    ("1e-6", "2.5e-7", "1e+16", "5e-324"). A negative value starts with '-'.
char* write_json_number(char* out, double value);

// Appends `value` laid out as `write_json_number` does.
void append_json_number(std::string& out, double value);

// The whole compact JSON text of a labelled matrix:
// {"labels":[...],"matrix":{"n":N,"data":[...]}} with the labels in order and the stored strict
// upper triangle row by row; no whitespace anywhere. Throws std::bad_alloc / std::length_error
// when the text cannot be held in memory. Reads `matrix` only; thread-safe.
std::string labelled_matrix_json(const LabelledMatrix& matrix);

}  // namespace kavrine
