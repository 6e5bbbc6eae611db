#include "msh_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace kavrine {

namespace {

// -- the encoding --------------------------------------------------------------------------------

// Pointer kinds (the low two bits of a pointer word).
constexpr std::uint64_t kStructKind = 0, kListKind = 1, kFarKind = 2;
// List element sizes (bits 32-34 of a list pointer).
constexpr unsigned kBytes = 2, kFourBytes = 4, kEightBytes = 5, kComposite = 7;
constexpr unsigned kElementBits[8] = {0, 1, 8, 16, 32, 64, 64, 0};
// Offsets are signed 30-bit word counts; a single-segment message we write stays below this.
constexpr std::uint64_t kMaxWords = std::uint64_t{1} << 29;
// The segments a message may have (Cap'n Proto's own stream reader allows 512).
constexpr std::uint64_t kMaxSegments = 1024;

// The fields Mash reads (MinHash.capnp, laid out by the schema compiler in field-number order).
namespace root {
constexpr unsigned kKmerSize = 0, kMinHashesPerWindow = 8, kHashSeed = 20;  // byte offsets
constexpr unsigned kConcatenatedBit = 96, kNoncanonicalBit = 97, kPreserveCaseBit = 98;
constexpr std::uint32_t kHashSeedDefault = 42;  // stored XOR its default
constexpr unsigned kReferenceListOld = 0, kLocusList = 1, kAlphabet = 2, kReferenceList = 3;
constexpr std::uint16_t kDataWords = 3, kPointers = 4;
}  // namespace root
namespace reference {
constexpr unsigned kLength = 0, kLength64 = 8;  // byte offsets
constexpr unsigned kName = 2, kComment = 3, kHashes32 = 4, kHashes64 = 5;
constexpr std::uint16_t kDataWords = 2, kPointers = 7;
}  // namespace reference
constexpr unsigned kLociDataWords = 3;  // Locus: sequence, position, hash32, hash64

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint32_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The signed word offset of a struct or list pointer (bits 2-31).
std::int64_t pointer_offset(std::uint64_t w) {
  return static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(w))) >> 2;
}

// -- reading -------------------------------------------------------------------------------------

// A failure of the message, turned into the one Error of read_msh.
struct BadMessage {
  std::string text;
};

[[noreturn]] void fail(std::string text) { throw BadMessage{std::move(text)}; }

struct Segment {
  const unsigned char* at;
  std::uint64_t words;
};

// A struct's sections, checked to lie inside its segment.
struct StructView {
  const Segment* segment = nullptr;  // null: a null pointer, every field at its default
  std::uint64_t data = 0;            // word index of the data section
  std::uint64_t data_words = 0;
  std::uint64_t pointers = 0;  // word index of the pointer section
  std::uint64_t pointer_count = 0;

  std::uint32_t u32(unsigned byte) const {
    if (segment == nullptr || byte + 4 > 8 * data_words) return 0;
    return load32(segment->at + 8 * data + byte);
  }
  std::uint64_t u64(unsigned byte) const {
    if (segment == nullptr || byte + 8 > 8 * data_words) return 0;
    return load64(segment->at + 8 * data + byte);
  }
  bool bit(unsigned index) const {
    if (segment == nullptr || index / 8 >= 8 * data_words) return false;
    return (segment->at[8 * data + index / 8] >> (index % 8)) & 1;
  }
};

// A list's elements, checked to lie inside their segment.
struct ListView {
  const Segment* segment = nullptr;
  std::uint64_t start = 0;  // word index of the first element
  std::uint64_t count = 0;
  unsigned element_size = 0;
  std::uint64_t element_data_words = 0, element_pointers = 0;  // composite lists

  const unsigned char* bytes() const { return segment->at + 8 * start; }
  StructView element(std::uint64_t i) const {
    const std::uint64_t at = start + i * (element_data_words + element_pointers);
    return {segment, at, element_data_words, at + element_data_words, element_pointers};
  }
};

class MessageReader {
 public:
  MessageReader(const unsigned char* data, std::size_t size) { read_segment_table(data, size); }

  StructView root() {
    if (words_of(0) == 0) fail("not a Mash sketch file (the message is empty)");
    StructView root = read_struct(&segments_[0], 0, "the root");
    if (root.segment == nullptr) fail("not a Mash sketch file (the message is empty)");
    return root;
  }

  // The struct behind pointer `index` of `s` (a null view for a null or absent pointer).
  StructView struct_at(const StructView& s, unsigned index, const char* what) {
    if (s.segment == nullptr || index >= s.pointer_count) return {};
    return read_struct(s.segment, s.pointers + index, what);
  }

  // The list behind pointer `index` of `s`, whose elements must be of `element_size` (an empty
  // list for a null or absent pointer).
  ListView list_at(const StructView& s, unsigned index, unsigned element_size, const char* what) {
    if (s.segment == nullptr || index >= s.pointer_count) return {};
    return read_list(s.segment, s.pointers + index, element_size, what);
  }

  // The text behind pointer `index` of `s`, without its NUL (nothing for a null pointer).
  std::optional<std::string_view> text_at(const StructView& s, unsigned index, const std::string& what) {
    const ListView list = list_at(s, index, kBytes, what.c_str());
    if (list.segment == nullptr) return std::nullopt;
    if (list.count == 0 || list.bytes()[list.count - 1] != 0) {
      fail("corrupt: " + what + " is not NUL-terminated");
    }
    return std::string_view(reinterpret_cast<const char*>(list.bytes()), list.count - 1);
  }

 private:
  std::uint64_t words_of(std::size_t segment) const { return segments_[segment].words; }

  void read_segment_table(const unsigned char* data, std::size_t size) {
    if (size < 8) fail("not a Mash sketch file (" + std::to_string(size) + " bytes)");
    const std::uint64_t count = std::uint64_t{load32(data)} + 1;
    if (count > kMaxSegments) {
      fail("not a Mash sketch file (a Cap'n Proto message of " + std::to_string(count) +
           " segments; at most " + std::to_string(kMaxSegments) + " are read)");
    }
    const std::uint64_t table = (4 + 4 * count + 7) / 8 * 8;
    if (table > size) {
      fail("truncated: the segment table needs " + std::to_string(table) + " bytes, the file has " +
           std::to_string(size));
    }
    std::uint64_t at = table;
    segments_.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t words = load32(data + 4 + 4 * i);
      if (words > (size - at) / 8) {
        fail("truncated: segment " + std::to_string(i) + " ends at byte " +
             std::to_string(at + 8 * words) + ", the file has " + std::to_string(size));
      }
      segments_.push_back({data + at, words});
      at += 8 * words;
      budget_ += words;
    }
  }

  // Counts `words` against what the message may read: its own size. Pointers that share data
  // (which no writer of Mash files makes) would otherwise make a small file read as a huge one.
  void charge(std::uint64_t words) {
    if (words > budget_) {
      fail("corrupt: the message reads more than its own size (pointers share data)");
    }
    budget_ -= words;
  }

  struct Target {
    const Segment* segment = nullptr;  // null: a null pointer
    std::uint64_t content = 0;         // word index of the object (a composite list's tag)
    std::uint64_t tag = 0;             // the pointer word that describes it
  };

  // Where the pointer at word `at` of `segment` leads, through a far pointer if it is one.
  Target resolve(const Segment* segment, std::uint64_t at, const char* what) {
    std::uint64_t w = load64(segment->at + 8 * at);
    if (w == 0) return {};
    const std::string where = what;
    switch (w & 3) {
      case kStructKind:
      case kListKind: return {segment, target_of(segment, at, w, where), w};
      case kFarKind: {
        const bool double_far = (w >> 2) & 1;
        const std::uint64_t pad = (w >> 3) & (kMaxWords - 1);
        const Segment* landing = segment_of(w >> 32, where);
        if (pad + (double_far ? 2 : 1) > landing->words) {
          fail("corrupt: the far pointer of " + where + " lands outside its segment");
        }
        const std::uint64_t first = load64(landing->at + 8 * pad);
        if (!double_far) {
          if ((first & 3) != kStructKind && (first & 3) != kListKind) {
            fail("corrupt: the far pointer of " + where + " lands on another far pointer");
          }
          return {landing, target_of(landing, pad, first, where), first};
        }
        const std::uint64_t tag = load64(landing->at + 8 * (pad + 1));
        if ((first & 3) != kFarKind || ((first >> 2) & 1) != 0 ||
            ((tag & 3) != kStructKind && (tag & 3) != kListKind)) {
          fail("corrupt: the double-far pointer of " + where + " has a bad landing pad");
        }
        const Segment* object = segment_of(first >> 32, where);
        const std::uint64_t content = (first >> 3) & (kMaxWords - 1);
        if (content > object->words) fail("corrupt: " + where + " lies outside its segment");
        return {object, content, tag};
      }
      default: fail("corrupt: " + where + " is a capability pointer");
    }
  }

  const Segment* segment_of(std::uint64_t id, const std::string& where) const {
    if (id >= segments_.size()) {
      fail("corrupt: the far pointer of " + where + " names segment " + std::to_string(id) + " of " +
           std::to_string(segments_.size()));
    }
    return &segments_[static_cast<std::size_t>(id)];
  }

  static std::uint64_t target_of(const Segment* segment, std::uint64_t at, std::uint64_t w,
                                 const std::string& where) {
    const std::int64_t target = static_cast<std::int64_t>(at) + 1 + pointer_offset(w);
    if (target < 0 || static_cast<std::uint64_t>(target) > segment->words) {
      fail("corrupt: " + where + " points outside its segment");
    }
    return static_cast<std::uint64_t>(target);
  }

  StructView read_struct(const Segment* segment, std::uint64_t at, const char* what) {
    const Target t = resolve(segment, at, what);
    if (t.segment == nullptr) return {};
    if ((t.tag & 3) != kStructKind) fail(std::string("corrupt: ") + what + " is not a struct");
    const std::uint64_t data_words = (t.tag >> 32) & 0xffff;
    const std::uint64_t pointers = t.tag >> 48;
    if (data_words + pointers > t.segment->words - t.content) {
      fail(std::string("corrupt: ") + what + " lies outside its segment");
    }
    charge(data_words + pointers);
    return {t.segment, t.content, data_words, t.content + data_words, pointers};
  }

  ListView read_list(const Segment* segment, std::uint64_t at, unsigned element_size, const char* what) {
    const Target t = resolve(segment, at, what);
    if (t.segment == nullptr) return {};
    if ((t.tag & 3) != kListKind) fail(std::string("corrupt: ") + what + " is not a list");
    const unsigned size = static_cast<unsigned>((t.tag >> 32) & 7);
    const std::uint64_t n = t.tag >> 35;
    if (size != element_size) {
      fail(std::string("corrupt: ") + what + " is a list of element size " + std::to_string(size) +
           ", not " + std::to_string(element_size));
    }
    const std::uint64_t room = t.segment->words - t.content;
    ListView list;
    list.segment = t.segment;
    list.element_size = size;
    if (size == kComposite) {
      // n is the word count of the elements, after a tag word shaped like a struct pointer whose
      // offset field is the element count.
      if (room < 1 || n > room - 1) fail(std::string("corrupt: ") + what + " lies outside its segment");
      const std::uint64_t tag = load64(t.segment->at + 8 * t.content);
      if ((tag & 3) != kStructKind) fail(std::string("corrupt: ") + what + " has a bad list tag");
      list.count = (tag >> 2) & ((std::uint64_t{1} << 30) - 1);
      list.element_data_words = (tag >> 32) & 0xffff;
      list.element_pointers = tag >> 48;
      const std::uint64_t per = list.element_data_words + list.element_pointers;
      if (list.count * per > n) {
        fail(std::string("corrupt: ") + what + " holds more elements than its words");
      }
      // Elements of no size still cost a word each: a small file cannot claim a huge list.
      charge(1 + n + (per == 0 ? list.count : 0));
      list.start = t.content + 1;
      return list;
    }
    const std::uint64_t words = (n * kElementBits[size] + 63) / 64;
    if (words > room) fail(std::string("corrupt: ") + what + " lies outside its segment");
    charge(words);
    list.start = t.content;
    list.count = n;
    return list;
  }

  std::vector<Segment> segments_;
  std::uint64_t budget_ = 0;
};

// Mash's choice of hash width: 64 bits when alphabet_size^k exceeds 2^32.
bool uses_64bit_hashes(const std::string& alphabet, std::uint32_t k) {
  bool seen[256] = {};
  unsigned letters = 0;
  for (unsigned char c : alphabet) {
    if (!seen[c]) ++letters;
    seen[c] = true;
  }
  return std::pow(double(letters), double(k)) > std::pow(2.0, 32.0);
}

MshSketches read_message(const unsigned char* data, std::size_t size) {
  MessageReader message(data, size);
  const StructView r = message.root();
  MshSketches out;
  MshParams& p = out.params;
  p.k = r.u32(root::kKmerSize);
  p.sketch_size = r.u32(root::kMinHashesPerWindow);
  p.seed = r.u32(root::kHashSeed) ^ root::kHashSeedDefault;
  p.canonical = !r.bit(root::kNoncanonicalBit);
  p.preserve_case = r.bit(root::kPreserveCaseBit);
  if (const auto alphabet = message.text_at(r, root::kAlphabet, "the alphabet")) p.alphabet = *alphabet;
  // Mash's rule: the list under the newer field when it holds references, else the older one.
  const StructView newer = message.struct_at(r, root::kReferenceList, "the reference list");
  ListView references = message.list_at(newer, 0, kComposite, "the references");
  if (references.count == 0) {
    const StructView older = message.struct_at(r, root::kReferenceListOld, "the reference list");
    references = message.list_at(older, 0, kComposite, "the references");
  }
  const bool wide = uses_64bit_hashes(p.alphabet, p.k);
  out.wide_hashes = wide;
  const std::uint64_t n = references.count;
  out.lengths.reserve(n);
  out.hashes_at.reserve(n);
  out.hash_offsets.reserve(n + 1);
  out.name_offsets.reserve(n + 1);
  out.comment_offsets.reserve(n + 1);
  out.hash_offsets.push_back(0);
  out.name_offsets.push_back(0);
  out.comment_offsets.push_back(0);
  for (std::uint64_t i = 0; i < n; ++i) {
    const StructView s = references.element(i);
    const std::string which = "sketch " + std::to_string(i);
    out.names.append(message.text_at(s, reference::kName, "the name of " + which).value_or(""));
    out.comments.append(message.text_at(s, reference::kComment, "the comment of " + which).value_or(""));
    const std::uint64_t length64 = s.u64(reference::kLength64);
    out.lengths.push_back(length64 != 0 ? length64 : s.u32(reference::kLength));
    const std::string what = "the hashes of " + which;
    const ListView hashes = wide ? message.list_at(s, reference::kHashes64, kEightBytes, what.c_str())
                                 : message.list_at(s, reference::kHashes32, kFourBytes, what.c_str());
    const std::uint64_t kept = std::min<std::uint64_t>(hashes.count, p.sketch_size);
    out.hashes_at.push_back(kept == 0 ? 0 : static_cast<std::uint64_t>(hashes.bytes() - data));
    out.hash_offsets.push_back(out.hash_offsets.back() + kept);
    out.name_offsets.push_back(out.names.size());
    out.comment_offsets.push_back(out.comments.size());
  }
  return out;
}

// -- writing -------------------------------------------------------------------------------------

std::uint64_t struct_pointer(std::uint64_t from, std::uint64_t to, std::uint64_t data_words,
                             std::uint64_t pointers) {
  const auto offset = static_cast<std::uint32_t>((to - from - 1) << 2);
  return offset | kStructKind | data_words << 32 | pointers << 48;
}

std::uint64_t list_pointer(std::uint64_t from, std::uint64_t to, unsigned element_size,
                           std::uint64_t count) {
  const auto offset = static_cast<std::uint32_t>((to - from - 1) << 2);
  return offset | kListKind | (element_size | count << 3) << 32;
}

std::string_view slice(std::string_view text, const std::uint64_t* offsets, std::uint64_t i) {
  if (offsets == nullptr) return {};
  return text.substr(offsets[i], offsets[i + 1] - offsets[i]);
}

// Word positions of the message's objects, in the order they are written.
struct Plan {
  std::uint64_t references = 0;  // the composite list's tag
  std::uint64_t payload = 0;     // the first name
  std::uint64_t locus_list = 0;
  std::uint64_t alphabet = 0;
  std::uint64_t words = 0;  // the segment
};

constexpr std::uint64_t kReferenceWords = reference::kDataWords + reference::kPointers;

Plan plan(const MshArrays& a) {
  Plan p;
  const std::uint64_t root_at = 1, list_struct_at = root_at + root::kDataWords + root::kPointers;
  p.references = list_struct_at + 1;
  p.payload = p.references + 1 + kReferenceWords * a.count;
  std::uint64_t at = p.payload;
  for (std::uint64_t i = 0; i < a.count; ++i) {
    at += msh_detail::text_words(a.name_offsets[i + 1] - a.name_offsets[i]);
    at += msh_detail::text_words(slice(a.comments, a.comment_offsets, i).size());
    at += msh_detail::hash_words(a.hash_offsets[i + 1] - a.hash_offsets[i], a.params.k);
  }
  p.locus_list = at;
  p.alphabet = at + 2;
  p.words = p.alphabet + msh_detail::text_words(a.params.alphabet.size());
  return p;
}

}  // namespace

Result<MshSketches> read_msh(const unsigned char* data, std::size_t size) {
  try {
    return read_message(data, size);
  } catch (BadMessage& bad) {
    return Error(std::move(bad.text));
  }
}

void copy_msh_hashes(const MshSketches& m, const unsigned char* data, unsigned char* out) {
  for (std::size_t i = 0; i < m.hashes_at.size(); ++i) {
    const unsigned char* from = data + m.hashes_at[i];
    unsigned char* to = out + 8 * m.hash_offsets[i];
    const std::uint64_t n = m.hash_offsets[i + 1] - m.hash_offsets[i];
    if (n == 0) continue;
    if (m.wide_hashes) {
      std::memcpy(to, from, 8 * n);
    } else {
      for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint64_t value = load32(from + 4 * j);
        std::memcpy(to + 8 * j, &value, 8);
      }
    }
  }
}

Result<std::uint64_t> msh_file_size(const MshArrays& a) {
  // Counts stay far from overflow: each is below 2^29 before it is added.
  if (a.count >= kMaxWords / kReferenceWords) {
    return Error(std::to_string(a.count) + " sketches: a Mash sketch file holds fewer than " +
                 std::to_string(kMaxWords / kReferenceWords));
  }
  if (!msh_hashes_are_64bit(a.params.k)) {
    const std::uint64_t total = a.hash_offsets[a.count];
    for (std::uint64_t i = 0; i < total; ++i) {
      if (a.hashes[i] >> 32 != 0) {
        return Error("hash value " + std::to_string(a.hashes[i]) +
                     " does not fit the 32 bits Mash keeps for k = " + std::to_string(a.params.k));
      }
    }
  }
  std::uint64_t words = 0;
  std::uint64_t largest = a.params.alphabet.size();
  for (std::uint64_t i = 0; i < a.count; ++i) {
    largest = std::max({largest, a.name_offsets[i + 1] - a.name_offsets[i],
                        slice(a.comments, a.comment_offsets, i).size(),
                        a.hash_offsets[i + 1] - a.hash_offsets[i]});
  }
  if (largest < kMaxWords) words = plan(a).words;
  if (largest >= kMaxWords || words >= kMaxWords) {
    return Error("too large for a Mash sketch file: one Cap'n Proto segment addresses at most " +
                 std::to_string(kMaxWords * 8) + " bytes");
  }
  return 8 + 8 * words;
}

std::string encode_msh(const MshArrays& arrays) {
  std::string out;
  write_msh(arrays, [&](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); });
  return out;
}

namespace msh_detail {

void WordWriter::word(std::uint64_t w) {
  if (used_ + 8 > sizeof buffer_) flush();
  std::memcpy(buffer_ + used_, &w, 8);
  used_ += 8;
}

void WordWriter::bytes(std::string_view bytes, std::uint64_t words) {
  std::uint64_t left = 8 * words;
  while (left > 0) {
    if (used_ == sizeof buffer_) flush();
    const std::size_t n = std::min<std::uint64_t>(left, sizeof buffer_ - used_);
    const std::size_t from_text = std::min(n, bytes.size());
    if (from_text != 0) std::memcpy(buffer_ + used_, bytes.data(), from_text);  // data() may be null
    std::memset(buffer_ + used_ + from_text, 0, n - from_text);
    bytes.remove_prefix(from_text);
    used_ += n;
    left -= n;
  }
}

void WordWriter::flush() {
  if (used_ != 0) fn_(sink_, buffer_, used_);
  used_ = 0;
}

void write_message(const MshArrays& a, WordWriter& out) {
  const Plan p = plan(a);
  const MshParams& params = a.params;
  const bool wide = msh_hashes_are_64bit(params.k);
  // The segment table: one segment of p.words words.
  out.word(p.words << 32);
  // The root pointer and the root struct (data: k, window size 0, sketch size, concatenated,
  // error 0, seed; pointers: the reference list under the field Mash picks for the seed, the locus
  // list, the alphabet).
  out.word(struct_pointer(0, 1, root::kDataWords, root::kPointers));
  out.word(params.k);
  std::uint64_t flags = std::uint64_t{1} << (root::kConcatenatedBit - 64);
  if (!params.canonical) flags |= std::uint64_t{1} << (root::kNoncanonicalBit - 64);
  if (params.preserve_case) flags |= std::uint64_t{1} << (root::kPreserveCaseBit - 64);
  out.word(params.sketch_size | flags);
  out.word(std::uint64_t{params.seed ^ root::kHashSeedDefault} << 32);
  const std::uint64_t pointers = 1 + root::kDataWords, list_struct = pointers + root::kPointers;
  const bool old_field = params.seed == 42;
  out.word(old_field ? struct_pointer(pointers + root::kReferenceListOld, list_struct, 0, 1) : 0);
  out.word(struct_pointer(pointers + root::kLocusList, p.locus_list, 0, 1));
  out.word(list_pointer(pointers + root::kAlphabet, p.alphabet, kBytes, params.alphabet.size() + 1));
  out.word(old_field ? 0 : struct_pointer(pointers + root::kReferenceList, list_struct, 0, 1));
  // The reference list: its one pointer, the composite list's tag, the references.
  out.word(list_pointer(list_struct, p.references, kComposite, kReferenceWords * a.count));
  out.word(a.count << 2 | std::uint64_t{reference::kDataWords} << 32 |
           std::uint64_t{reference::kPointers} << 48);
  std::uint64_t at = p.payload;
  for (std::uint64_t i = 0; i < a.count; ++i) {
    const std::uint64_t base = p.references + 1 + kReferenceWords * i;
    const std::uint64_t ptr = base + reference::kDataWords;
    const std::uint64_t name_bytes = a.name_offsets[i + 1] - a.name_offsets[i];
    const std::uint64_t comment_bytes = slice(a.comments, a.comment_offsets, i).size();
    const std::uint64_t hashes = a.hash_offsets[i + 1] - a.hash_offsets[i];
    out.word(0);             // length (32-bit): Mash writes length64 only
    out.word(a.lengths[i]);  // length64
    out.word(0);             // sequence
    out.word(0);             // quality
    out.word(list_pointer(ptr + reference::kName, at, kBytes, name_bytes + 1));
    at += text_words(name_bytes);
    out.word(list_pointer(ptr + reference::kComment, at, kBytes, comment_bytes + 1));
    at += text_words(comment_bytes);
    // An empty sketch has no hash list, as Mash writes it.
    const std::uint64_t list = hashes == 0 ? 0
                               : wide ? list_pointer(ptr + reference::kHashes64, at, kEightBytes, hashes)
                                      : list_pointer(ptr + reference::kHashes32, at, kFourBytes, hashes);
    out.word(wide ? 0 : list);
    out.word(wide ? list : 0);
    out.word(0);  // counts32
    at += hash_words(hashes, params.k);
  }
  for (std::uint64_t i = 0; i < a.count; ++i) {
    const std::string_view name = slice(a.names, a.name_offsets, i);
    const std::string_view comment = slice(a.comments, a.comment_offsets, i);
    out.bytes(name, text_words(name.size()));
    out.bytes(comment, text_words(comment.size()));
    const std::uint64_t* h = a.hashes + a.hash_offsets[i];
    const std::uint64_t hashes = a.hash_offsets[i + 1] - a.hash_offsets[i];
    if (wide) {
      for (std::uint64_t j = 0; j < hashes; ++j) out.word(h[j]);
    } else {
      for (std::uint64_t j = 0; j < hashes; j += 2)
        out.word(h[j] | (j + 1 < hashes ? h[j + 1] << 32 : 0));
    }
  }
  // The locus list (Mash's windowed sketches; empty): its pointer to a composite list of no
  // Locus, whose tag says the Locus layout.
  out.word(list_pointer(p.locus_list, p.locus_list + 1, kComposite, 0));
  out.word(std::uint64_t{kLociDataWords} << 32);
  out.bytes(params.alphabet, text_words(params.alphabet.size()));
}

}  // namespace msh_detail

}  // namespace kavrine
