// Shared pieces of the libFuzzer targets: a check that stops the run with a message, and a reader
// that takes parameters from the front of the fuzzer's input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// A failed check aborts, so libFuzzer records the input as a crash.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace fuzz {

// Consumes the input from the front. Reads past the end give zeros and empty views, so every
// input, however short, is a valid case.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : bytes_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return b;
  }

  // A little-endian integer of sizeof(T) bytes (missing bytes are zero).
  template <class T>
  T integer() {
    unsigned char raw[sizeof(T)] = {};
    const std::size_t n = std::min(sizeof(T), bytes_.size());
    std::memcpy(raw, bytes_.data(), n);
    bytes_.remove_prefix(n);
    T value;
    std::memcpy(&value, raw, sizeof(T));
    return value;
  }

  // The next min(n, remaining) bytes.
  std::string_view take(std::size_t n) {
    const std::string_view out = bytes_.substr(0, n);
    bytes_.remove_prefix(out.size());
    return out;
  }

  std::string_view rest() const { return bytes_; }

 private:
  std::string_view bytes_;
};

}  // namespace fuzz
