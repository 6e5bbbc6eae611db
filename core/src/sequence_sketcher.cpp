#include "sequence_sketcher.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "bottom_k.hpp"
#include "cpu_dispatch.hpp"
#include "interrupt.hpp"
#include "murmur3.hpp"

namespace kavrine {

namespace {

std::uint64_t splitmix64_next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Classes of the bytes of a sequence line: a base code 0..3 (kBaseCode), a byte that breaks the
// k-mer window, or sequence space (is_sequence_space), which is dropped.
constexpr std::uint8_t kBreak = kNoBase;
constexpr std::uint8_t kDrop = 5;
constexpr std::array<std::uint8_t, 256> kSequenceClass = [] {
  std::array<std::uint8_t, 256> t = kBaseCode;
  for (unsigned c = 0; c < 256; ++c) {
    if (is_sequence_space(static_cast<unsigned char>(c))) t[c] = kDrop;
  }
  return t;
}();

// Letters that are no IUPAC nucleotide code: a record made mostly of them is protein.
constexpr std::array<std::uint8_t, 256> kProteinOnly = [] {
  std::array<std::uint8_t, 256> t{};
  for (const char c : std::string_view("EFIJLOPQZ")) {
    t[static_cast<unsigned char>(c)] = 1;
    t[static_cast<unsigned char>(c + ('a' - 'A'))] = 1;
  }
  return t;
}();

// Occurrences of the candidate hash values, for the multiplicity filter: only values at or below
// the selector's cutoff are counted, and entries above it are dropped whenever the table is
// rebuilt, so the table holds the values that could still enter the sketch (the kept ones and those
// seen fewer than min_count times below the cutoff), not every k-mer of the input.
class CandidateCounter {
 public:
  // No table for min_count 1 (every value passes; add is never called): a sketcher is made per
  // input, and small inputs should not pay for clearing a table they do not use.
  explicit CandidateCounter(std::uint64_t min_count) : min_count_(min_count) {
    if (min_count > 1) resize(1 << 12);
  }

  // Counts one occurrence of `value`; true exactly when its count reaches min_count.
  bool add(std::uint64_t value, std::uint64_t cutoff) {
    std::size_t i = slot_of(value);
    for (;;) {
      Entry& e = table_[i];
      if (e.count == 0) {
        e = {value, 1};
        if (++size_ * 2 > table_.size()) rebuild(cutoff);
        return min_count_ == 1;
      }
      if (e.value == value) {
        if (e.count < min_count_) ++e.count;
        return e.count == min_count_ && !std::exchange(e.reported, true);
      }
      i = (i + 1) & (table_.size() - 1);
    }
  }

  void clear() {
    std::fill(table_.begin(), table_.end(), Entry{});
    size_ = 0;
  }

 private:
  struct Entry {
    std::uint64_t value = 0;
    std::uint64_t count = 0;  // 0: empty slot
    bool reported = false;
  };

  std::size_t slot_of(std::uint64_t value) const {
    // Murmur values for small k use only 32 bits: mix before taking the top bits.
    return static_cast<std::size_t>((value * 0x9e3779b97f4a7c15ULL) >> shift_);
  }

  void resize(std::size_t slots) {
    table_.assign(slots, Entry{});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    size_ = 0;
  }

  // Drops the entries above the cutoff; grows when the survivors still fill a quarter.
  void rebuild(std::uint64_t cutoff) {
    std::vector<Entry> old;
    old.swap(table_);
    std::size_t survivors = 0;
    for (const Entry& e : old) survivors += e.count != 0 && e.value <= cutoff;
    std::size_t slots = old.size();
    while (survivors * 4 > slots) slots *= 2;
    resize(slots);
    for (const Entry& e : old) {
      if (e.count == 0 || e.value > cutoff) continue;
      std::size_t i = slot_of(e.value);
      while (table_[i].count != 0) i = (i + 1) & (table_.size() - 1);
      table_[i] = e;
      ++size_;
    }
  }

  std::uint64_t min_count_;
  std::vector<Entry> table_;
  std::size_t size_ = 0;
  unsigned shift_ = 52;
};

// The values met last, one per slot chosen by the value's multiplicative hash: a value equal to its
// slot's was added to the selection already, and adding it again cannot change it. Long records of
// few distinct k-mers (repeats, low complexity), whose values never fill the sketch and so are never
// filtered by the cutoff, thus reach the selector about once per distinct value. Each slot carries
// the sketch it was written in, so emptying the cache is one increment.
class RecentValues {
 public:
  static constexpr unsigned kBits = 14;
  static constexpr std::size_t kSlots = std::size_t{1} << kBits;

  // True when `value` is its slot's in the current sketch; otherwise it becomes its slot's.
  bool seen_again(std::uint64_t value) {
    Slot& slot = slots_[static_cast<std::size_t>((value * 0x9e3779b97f4a7c15ULL) >> (64 - kBits))];
    if (slot.value == value && slot.sketch == sketch_) return true;
    slot = {value, sketch_};
    return false;
  }

  // Empties every slot.
  void clear() {
    if (++sketch_ != 0) return;
    // Wrapped: no slot may keep a number equal to a later sketch's.
    std::fill(slots_.begin(), slots_.end(), Slot{});
    sketch_ = 1;
  }

 private:
  struct Slot {
    std::uint64_t value = 0;
    std::uint64_t sketch = 0;  // 0: never written
  };
  std::array<Slot, kSlots> slots_{};
  std::uint64_t sketch_ = 1;
};

// The same for canonical codes, which have a value that never occurs: ~0 is T repeated, whose
// reverse complement (A repeated, 0) is smaller. The slots are then bare codes, twice as many per
// cache line, and emptying the cache is a fill.
class RecentCodes {
 public:
  static constexpr unsigned kBits = 14;
  static constexpr std::size_t kSlots = std::size_t{1} << kBits;

  RecentCodes() { clear(); }
  void clear() { std::fill(slots_.begin(), slots_.end(), kNever); }

  // The slot of `code`, whose content is the code met last there.
  std::uint64_t& slot(std::uint64_t code) {
    return slots_[static_cast<std::size_t>((code * 0x9e3779b97f4a7c15ULL) >> (64 - kBits))];
  }

 private:
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  std::array<std::uint64_t, kSlots> slots_;
};

// Bases of one A/C/G/T run collected before they are made into k-mers: long enough that the lanes
// of the AVX2 engine seldom prime, short enough to stay in L1.
constexpr std::size_t kRunText = 16384;
// Windows hashed per call of the roll-hash-filter engine, and fewer while the sketch is young (the
// cutoff falls fast then, and is read once per slice).
constexpr std::size_t kSlice = 4096;
constexpr std::size_t kFirstSlice = 1024;

// Four bases of a code byte (first base in the top two bits) as four letters, first letter in the
// lowest byte, so that one little-endian store writes them in order.
constexpr std::array<std::uint32_t, 256> kFourLetters = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t word = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::uint32_t base = (b >> (6 - 2 * i)) & 3;
      word |= static_cast<std::uint32_t>("ACGT"[base]) << (8 * i);
    }
    t[b] = word;
  }
  return t;
}();

// The upper-case text of the k-mer with 2-bit code `code`, first base first, into out[0..32)
// (letters beyond k are filler).
void code_text(std::uint64_t code, std::uint64_t k, char* out) {
  const std::uint64_t top = code << (64 - 2 * k);  // the first base in the top two bits
  for (int j = 0; j < 8; ++j) {
    const std::uint32_t word = kFourLetters[(top >> (56 - 8 * j)) & 0xff];
    std::memcpy(out + 4 * j, &word, 4);
  }
}

}  // namespace

ScreenTable::ScreenTable(std::span<const std::uint64_t> hashes) : keys_(hashes.begin(), hashes.end()) {
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  if (keys_.size() >= kEmpty) internal_failure("too many reference hashes to screen");
  counts_.assign(keys_.size(), 0);
  std::size_t slots = 16;
  while (slots < 2 * keys_.size()) slots *= 2;
  index_.assign(slots, kEmpty);
  mask_ = slots - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
  for (std::uint32_t at = 0; at < keys_.size(); ++at) {
    std::size_t i = slot_of(keys_[at]);
    while (index_[i] != kEmpty) i = (i + 1) & mask_;
    index_[i] = at;
  }
}

HashKeys seeded_keys(std::uint64_t seed) {
  std::uint64_t state = seed;
  HashKeys keys;
  keys.k0 = splitmix64_next(state);
  keys.k1 = splitmix64_next(state);
  return keys;
}

std::uint64_t hash_canonical(const KmerHashing& hashing, std::uint64_t k, std::uint64_t code) {
  if (hashing.kind == HashKind::kKavrine) return kmer_hash(code, hashing.keys);
  char text[32];
  code_text(code, k, text);
  const std::uint64_t h = murmur3_x64_128_low(text, static_cast<std::size_t>(k), hashing.murmur_seed);
  return k <= 16 ? (h & 0xffffffffULL) : h;
}

struct SequenceSketcher::State {
  explicit State(const StreamOptions& o)
      : options(o),
        encoder(o.k),
        selector(o.num_hashes, selected, selector_scratch),
        counter(o.min_count),
        murmur(static_cast<std::size_t>(o.k), o.hashing.murmur_seed) {
    if (o.num_hashes == 0) internal_failure("num_hashes must be >= 1");
    if (o.min_count == 0) internal_failure("min_count must be >= 1");
    top = static_cast<unsigned>(2 * (o.k - 1));
    if (o.hashing.kind == HashKind::kMurmur3) {
      // Windows are hashed in place, reading past the run's end into the (defined) padding.
      std::memset(run_text.get(), 0, kRunText + 32);
      run_reverse.reset(new unsigned char[kRunText + 32]());
    }
  }

  // -- k-mers -------------------------------------------------------------------------------

  // Values above this can enter neither the sketch nor the screen counts.
  std::uint64_t filter_cutoff() const {
    const std::uint64_t screen_max = options.screen != nullptr ? options.screen->max() : 0;
    return std::max(selector.cutoff(), screen_max);
  }

  // Hash values that passed filter_cutoff(), in any order: the screen counts, the multiplicity
  // filter and the selector each depend on the multiset only.
  void take_survivors(const std::uint64_t* survivors, std::size_t n) {
    ScreenTable* const screen = options.screen;
    const std::uint64_t screen_max = screen != nullptr ? screen->max() : 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t h = survivors[i];
      if (screen != nullptr && h <= screen_max) screen->count(h);
      if (h > selector.cutoff()) continue;  // a flush may have lowered it meanwhile
      if (options.min_count > 1) {
        if (counter.add(h, selector.cutoff())) selector.add(h);
      } else if (!repeats_possible() || !recent_values().seen_again(h)) {
        selector.add(h);
      }
    }
  }

  // The k-mers of the bases collected in `run_text` (one unbroken A/C/G/T run); the last k - 1
  // bases stay, to make windows with the bases that follow.
  void process_run() {
    const std::size_t k = static_cast<std::size_t>(options.k);
    if (run_fill >= k) {
      if (options.hashing.kind == HashKind::kKavrine) {
        hash_run_kavrine();
      } else {
        hash_run_murmur3();
      }
    }
    const std::size_t keep = std::min(run_fill, k - 1);
    std::memmove(run_text.get(), run_text.get() + run_fill - keep, keep);
    run_fill = keep;
  }

  // Ends the current run: no window spans what comes next.
  void break_run() {
    process_run();
    run_fill = 0;
  }

  // kavrine hash: the windows of the run text hashed and filtered in one pass, in slices so that
  // the cutoff tightens between them.
  void hash_run_kavrine() {
    const std::size_t k = static_cast<std::size_t>(options.k);
    std::size_t first = 0;  // first window of the slice
    const std::size_t windows = run_fill - k + 1;
    if (repeats_likely()) {
      hash_run_by_code(windows);
      return;
    }
    while (first < windows) {
      const std::size_t slice = std::min(windows - first, slice_length());
      const std::size_t n = roll_hash_filter(isa, run_text.get() + first, slice + k - 1,
                                             static_cast<unsigned>(k), options.hashing.keys,
                                             filter_cutoff(), run_survivors.get());
      take_survivors(run_survivors.get(), n);
      first += slice;
      hashed += slice;
    }
  }

  // A sketch without ceiling whose selection is still not full after twice as many windows as it
  // keeps values (and a few thousand) holds few distinct k-mers
  // (repeats, low complexity): there a window's code is mostly one met a moment ago. Only then
  // are windows made into codes first, so that those are dropped before they are hashed; dropping
  // a code already met in this sketch never changes the selection.
  // Whether values are worth checking against the recent ones: in a pass under a ceiling (whose
  // caller counts the values held), or once the sketch is long.
  bool repeats_possible() const {
    return record_ceiling != BottomK::kNoCeiling || hashed >= 2 * options.num_hashes + 4096;
  }

  // The caches are made when first used: most sketches never need them.
  RecentValues& recent_values() {
    if (recent == nullptr) recent = std::make_unique<RecentValues>();
    return *recent;
  }
  RecentCodes& recent_code_cache() {
    if (recent_codes == nullptr) {
      recent_codes = std::make_unique<RecentCodes>();
      run_codes.reset(new std::uint64_t[kSlice]);
    }
    return *recent_codes;
  }

  bool repeats_likely() const {
    return hashed >= 2 * options.num_hashes + 4096 && options.min_count == 1 &&
           options.screen == nullptr && record_ceiling == BottomK::kNoCeiling &&
           selector.kept().size() < options.num_hashes;
  }

  void hash_run_by_code(std::size_t windows) {
    // Two short loops: the rolling loop collects the codes not met a moment ago into a block that
    // stays in L1, the filter hashes a whole block at a time. The run holds only A/C/G/T, so the
    // roll needs no test for breaks. Here most codes are repeats, so the test for a new one is a
    // well-predicted branch (cheaper than writing every code and advancing past the new ones).
    const std::size_t k = static_cast<std::size_t>(options.k);
    const std::uint64_t mask = k == 32 ? ~std::uint64_t{0} : (std::uint64_t{1} << (2 * k)) - 1;
    const unsigned shift = top;
    RecentCodes& recent_code = recent_code_cache();
    std::uint64_t* const codes = run_codes.get();
    const unsigned char* const text = run_text.get();
    std::uint64_t f = 0, r = 0;
    for (std::size_t i = 0; i + 1 < k; ++i) {
      const std::uint64_t c = kBaseCode[text[i]];
      f = (f << 2) | c;
      r = (r >> 2) | ((3 - c) << shift);
    }
    for (std::size_t first = 0; first < windows; first += kSlice) {
      const std::size_t end = std::min(windows, first + kSlice);
      std::size_t n = 0;
      for (std::size_t w = first; w < end; ++w) {
        const std::uint64_t c = kBaseCode[text[w + k - 1]];
        f = ((f << 2) | c) & mask;
        r = (r >> 2) | ((3 - c) << shift);
        const std::uint64_t code = f < r ? f : r;
        std::uint64_t& slot = recent_code.slot(code);
        if (slot != code) {
          slot = code;
          codes[n++] = code;
        }
      }
      const std::size_t kept =
          hash_and_filter(isa, codes, n, options.hashing.keys, filter_cutoff(), run_survivors.get());
      take_survivors(run_survivors.get(), kept);
    }
    hashed += windows;
  }

  // Appends A/C/G/T bases [p, e) to the current run, making k-mers whenever the run text is full.
  void add_bases(const unsigned char* p, const unsigned char* e) {
    while (p < e) {
      const std::size_t take = std::min(static_cast<std::size_t>(e - p), kRunText - run_fill);
      std::memcpy(run_text.get() + run_fill, p, take);
      run_fill += take;
      p += take;
      if (run_fill == kRunText) process_run();
    }
  }

  // Sequence text [p, e) (sequence bytes and sequence space): runs of bases go through the fast
  // roller, the bytes between them one at a time.
  void consume(const unsigned char* p, const unsigned char* e) {
    while (p < e) {
      const std::size_t clean = bases_run(p, e);
      if (clean != 0) {
        add_bases(p, p + clean);
        record_bytes += clean;
        p += clean;
        if (p == e) break;
      }
      const std::uint8_t c = kSequenceClass[*p];
      if (c == kBreak) {
        break_run();
        // Mash's count: printable bytes only (a control byte or one above 0x7e is not counted).
        record_bytes += *p > 0x20 && *p < 0x7f;
        protein += kProteinOnly[*p];
      }
      ++p;  // white space: dropped
    }
  }

  // Length of the prefix of [p, e) made only of A, C, G and T in either case, 16 bytes a step.
  static std::size_t bases_run(const unsigned char* p, const unsigned char* e) {
    const unsigned char* q = p;
    const __m128i fold = _mm_set1_epi8(0x20);  // clearing bit 5 maps a, c, g, t (only) onto A, C, G, T
    const __m128i a = _mm_set1_epi8('A'), c = _mm_set1_epi8('C'), g = _mm_set1_epi8('G'),
                  t = _mm_set1_epi8('T');
    while (e - q >= 16) {
      const __m128i v = _mm_andnot_si128(fold, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
      const __m128i ok = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, c)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, g), _mm_cmpeq_epi8(v, t)));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(ok));
      if (mask != 0xffffu)
        return static_cast<std::size_t>(q - p) + static_cast<unsigned>(std::countr_one(mask));
      q += 16;
    }
    while (q < e && kSequenceClass[*q] < kBreak) ++q;
    return static_cast<std::size_t>(q - p);
  }

  // murmur3: the hash of each window's canonical text, read in place: the run text upper-cased
  // (forward windows) or its reverse complement (reverse windows), whichever is smaller (the
  // 2-bit codes, rolled alongside, order k-mers as their texts do: A < C < G < T).
  void hash_run_murmur3() {
    const std::size_t k = static_cast<std::size_t>(options.k);
    const std::size_t n = run_fill;
    unsigned char* const text = run_text.get();
    unsigned char* const reverse = run_reverse.get();
    // Clearing bit 5 maps a, c, g, t onto A, C, G, T. A (0x41) <-> T (0x54) differ by 0x15,
    // C (0x43) <-> G (0x47) by 0x04 = 0x15 ^ 0x11; bit 1 tells which (computed, not branched on:
    // bases come at random). Eight bases per word: each byte's bit 1 times 0x11 stays in its byte,
    // and the word's bytes reversed are the reverse complement's.
    constexpr std::uint64_t kBytes = 0x0101010101010101ULL;
    std::size_t at = 0;
    for (; at + 8 <= n; at += 8) {
      std::uint64_t c;
      std::memcpy(&c, text + at, 8);
      c &= 0xdf * kBytes;
      std::memcpy(text + at, &c, 8);
      const std::uint64_t complement = c ^ (0x15 * kBytes) ^ (((c >> 1) & kBytes) * 0x11);
      const std::uint64_t reversed = __builtin_bswap64(complement);
      std::memcpy(reverse + (n - 8 - at), &reversed, 8);
    }
    for (; at < n; ++at) {
      const unsigned char c = text[at] & 0xdf;
      text[at] = c;
      reverse[n - 1 - at] = static_cast<unsigned char>(c ^ 0x15 ^ (((c >> 1) & 1) * 0x11));
    }
    const std::uint64_t mask = k == 32 ? ~std::uint64_t{0} : (std::uint64_t{1} << (2 * k)) - 1;
    const bool low32 = k <= 16;  // Mash keeps 32-bit hashes for k <= 16
    std::uint64_t f = 0, r = 0;
    for (std::size_t i = 0; i + 1 < k; ++i) {
      const std::uint64_t c = kSequenceClass[text[i]];
      f = (f << 2) | c;
      r = (r >> 2) | ((3 - c) << top);
    }
    const std::size_t windows = n - k + 1;
    std::uint64_t* const survivors = run_survivors.get();
    const unsigned char** const starts = run_windows.get();
    std::size_t first = 0;
    while (first < windows) {
      const std::size_t slice = std::min(windows - first, slice_length());
      const std::uint64_t cutoff = filter_cutoff();
      // Which text each window hashes first (the rolling codes are a chain from window to
      // window), then the hashes, which depend on nothing but their text.
      for (std::size_t w = first; w < first + slice; ++w) {
        const std::uint64_t c = kSequenceClass[text[w + k - 1]];
        f = (f << 2) | c;
        r = (r >> 2) | ((3 - c) << top);
        starts[w - first] = (f & mask) <= r ? text + w : reverse + (n - k - w);
      }
      const std::size_t kept = murmur.hash_below(starts, slice, cutoff, low32, survivors);
      take_survivors(survivors, kept);
      first += slice;
      hashed += slice;
    }
  }

  // Windows hashed between two reads of the cutoff. The cutoff after n values lets about
  // num_hashes * slice / n of the next slice through: slices as long as what came before keep
  // that near num_hashes until they reach kSlice.
  std::size_t slice_length() const { return std::clamp<std::size_t>(hashed, kFirstSlice, kSlice); }

  // -- records ------------------------------------------------------------------------------

  // The multiplicity filter of FASTA text, once its format is known (before any k-mer).
  void set_format(TextFormat f) {
    format = f;
    if (f == TextFormat::kFasta && !options.min_count_in_fasta && options.min_count > 1) {
      options.min_count = 1;
      counter = CandidateCounter(1);
    }
  }

  void begin_record() {
    break_run();
    ++records;
  }

  void end_record(std::string name) {
    break_run();
    close_record();
    if (options.per_record) emit(std::move(name));
  }

  // The ended record's bytes: into the length when it has k of them (Mash skips shorter records),
  // or into the head or tail when the text was cut inside it.
  void close_record() {
    const std::uint64_t bytes = std::exchange(record_bytes, 0);
    if (in_head) {
      head_length += bytes;
      head_ended = !open_tail;
      in_head = false;
    } else if (open_tail) {
      tail_length += bytes;
    } else if (bytes >= options.k) {
      length += bytes;
    }
  }

  void emit(std::string sketch_name) {
    StreamedSketch s;
    s.name = std::move(sketch_name);
    s.length = std::exchange(length, 0);
    s.records = std::exchange(records, 0);
    s.protein_letters = std::exchange(protein, 0);
    s.min_count = options.min_count;
    s.format = format;
    s.head_length = std::exchange(head_length, 0);
    s.head_ended = std::exchange(head_ended, false);
    s.tail_length = std::exchange(tail_length, 0);
    selector.finish();
    s.hashes = std::exchange(selected, {});
    selector.restart();
    hashed = 0;
    if (recent != nullptr) recent->clear();
    if (recent_codes != nullptr) recent_codes->clear();
    record_ceiling = BottomK::kNoCeiling;
    if (options.min_count > 1) counter.clear();
    done.push_back(std::move(s));
  }

  // Ends the input: the joined sketch, unless sketches are per record.
  void finish() {
    if (!options.per_record) {
      break_run();
      emit(std::string());
    }
  }

  StreamOptions options;
  KmerEncoder encoder;                                    // checks k first
  std::vector<std::uint64_t> selected, selector_scratch;  // the selector's (declared before it)
  BottomK selector;
  CandidateCounter counter;
  Murmur3FixedLength murmur;
  const InstructionSet isa = detected_instruction_set();
  unsigned top = 0;

  // k-mer state of the current record: the bases of the current A/C/G/T run not yet made into
  // k-mers, after (at most) the last k - 1 bases of the run before them, which end no window.
  // Not cleared for the kavrine hash (written before read); murmur3 reads 32 bytes from a
  // window's start, into the padding.
  std::unique_ptr<unsigned char[]> run_text{new unsigned char[kRunText + 32]};
  std::unique_ptr<unsigned char[]> run_reverse;  // murmur3: the run's reverse complement
  std::size_t run_fill = 0;
  std::unique_ptr<std::uint64_t[]> run_survivors{new std::uint64_t[kSlice]};
  std::unique_ptr<const unsigned char* []> run_windows { new const unsigned char*[kSlice] };  // murmur3
  std::size_t hashed = 0;                              // windows hashed into the current sketch
  std::unique_ptr<RecentValues> recent;                // values of the current sketch
  std::unique_ptr<RecentCodes> recent_codes;           // the same for codes
  std::unique_ptr<std::uint64_t[]> run_codes;          // with recent_codes
  std::uint64_t record_ceiling = BottomK::kNoCeiling;  // of the current sketch

  // what the current sketch has seen
  std::uint64_t length = 0, records = 0, protein = 0;
  std::uint64_t record_bytes = 0;  // of the current record
  TextFormat format = TextFormat::kUnknown;
  // a text cut inside records: the continued first record (in_head while it lasts) and the last
  std::uint64_t head_length = 0, tail_length = 0;
  bool in_head = false, head_ended = false, open_tail = false;

  std::vector<StreamedSketch> done;
};

SequenceSketcher::SequenceSketcher(const StreamOptions& options)
    : state_(std::make_unique<State>(options)) {}

SequenceSketcher::~SequenceSketcher() = default;

void SequenceSketcher::text_format(TextFormat format) { state_->set_format(format); }

void SequenceSketcher::begin_record() { state_->begin_record(); }

void SequenceSketcher::sequence(const unsigned char* p, const unsigned char* e) {
  state_->consume(p, e);
}

void SequenceSketcher::end_record(std::string name) { state_->end_record(std::move(name)); }

void SequenceSketcher::limit_next_record(std::uint64_t ceiling) {
  state_->selector.restart(ceiling);
  state_->record_ceiling = ceiling;
}

std::uint64_t SequenceSketcher::windows_hashed() const { return state_->hashed; }

std::uint64_t SequenceSketcher::values_held() const { return state_->selector.held(); }

void SequenceSketcher::finish() { state_->finish(); }

void SequenceSketcher::open_end() { state_->open_tail = true; }

void SequenceSketcher::resume(std::string_view context) {
  State& s = *state_;
  const std::uint64_t bytes = s.record_bytes, protein = s.protein;
  const auto* p = reinterpret_cast<const unsigned char*>(context.data());
  s.consume(p, p + context.size());
  s.record_bytes = bytes;
  s.protein = protein;
  s.format = TextFormat::kFasta;
  s.in_head = true;
}

std::vector<StreamedSketch> SequenceSketcher::take() { return std::exchange(state_->done, {}); }

}  // namespace kavrine
