// A plain FASTA reader for the tests and the fuzz targets, written straight from the reading rules
// and sharing nothing with the library's reader: split into lines, decode each line's UTF-8
// character by character, trim Unicode White_Space by code point, then apply the header and
// sequence rules. Slow and obvious on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrine::test {

// One decoded character: its code point and its length in bytes.
struct ReferenceDecoded {
  std::uint32_t code_point;
  std::size_t length;
};

// The character at the front of `s` under the strict UTF-8 rules (shortest form only, no
// surrogates, nothing above U+10FFFF), or nothing when the front is not a whole valid character.
inline std::optional<ReferenceDecoded> reference_decode_utf8(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t length;
  std::uint32_t cp;
  std::uint32_t smallest;
  if (lead < 0x80) return ReferenceDecoded{lead, 1};
  if ((lead >> 5) == 0x6) {
    length = 2, cp = lead & 0x1Fu, smallest = 0x80;
  } else if ((lead >> 4) == 0xE) {
    length = 3, cp = lead & 0x0Fu, smallest = 0x800;
  } else if ((lead >> 3) == 0x1E) {
    length = 4, cp = lead & 0x07u, smallest = 0x10000;
  } else {
    return std::nullopt;  // a continuation byte or 0xF8..0xFF in lead position
  }
  if (s.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b >> 6) != 0x2) return std::nullopt;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return ReferenceDecoded{cp, length};
}

// Length of the longest prefix made of whole valid characters.
inline std::size_t reference_utf8_valid_prefix(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto d = reference_decode_utf8(s.substr(pos));
    if (!d) break;
    pos += d->length;
  }
  return pos;
}

// The Unicode White_Space property.
inline bool reference_is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Space, tab, line feed, form feed, carriage return; not vertical tab.
inline bool reference_is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// `s` (valid UTF-8) without the Unicode whitespace at both ends: whole characters are dropped
// from the front, then from the back (found by stepping over continuation bytes).
inline std::string_view reference_trim(std::string_view s) {
  while (!s.empty()) {
    const ReferenceDecoded d = *reference_decode_utf8(s);
    if (!reference_is_unicode_space(d.code_point)) break;
    s.remove_prefix(d.length);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!reference_is_unicode_space(reference_decode_utf8(s.substr(start))->code_point)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

struct ReferenceRecord {
  std::string id;
  std::string seq;
};

// Either the records, or the failure's context chain (outermost first).
struct ReferenceFasta {
  std::vector<ReferenceRecord> records;
  std::vector<std::string> failure;
};

inline ReferenceFasta reference_parse_fasta(std::string_view bytes) {
  // Lines: up to and including each line feed, and the remainder when not empty.
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t lf = bytes.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
    lines.push_back(bytes.substr(pos, end - pos));
    pos = end;
  }
  ReferenceFasta out;
  bool in_record = false;  // a header line has been seen
  for (const std::string_view line : lines) {
    if (reference_utf8_valid_prefix(line) != line.size()) {
      out.records.clear();
      out.failure = {in_record ? "reading FASTA sequence" : "reading FASTA header",
                     "stream did not contain valid UTF-8"};
      return out;
    }
    const std::string_view trimmed = reference_trim(line);
    if (trimmed.empty()) continue;
    if (trimmed[0] == '>') {
      const std::string_view text = trimmed.substr(1);
      std::size_t p = 0;
      while (p < text.size() && !reference_is_ascii_space(text[p])) ++p;
      const std::string_view id = p < text.size() ? text.substr(0, p) : reference_trim(text);
      out.records.push_back({std::string(id), {}});
      in_record = true;
      continue;
    }
    if (!in_record) continue;  // text before the first header
    for (const char c : trimmed) {
      if (reference_is_ascii_space(c)) continue;
      out.records.back().seq += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return out;
}

}  // namespace kavrine::test
