// Failure types shared by the whole core.
//
// Two channels, never mixed:
//  - `Error`: an expected failure of the input (today only FASTA text that is not UTF-8). Core
//    functions return it inside a `Result<T>`; it carries a chain of context messages.
//  - internal failure: a violated precondition ("k must be in [1, 32], got 0", "capacity overflow").
//    `internal_failure` writes a report to standard error and throws `InternalFailure`, which
//    abandons the whole call; the binding layer catches it and raises the Python exception.
// `ScoreRangeError` is thrown when an exact result does not fit the 32-bit range the caller
// receives; the binding layer turns it into OverflowError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kavrine {

// Where an internal failure was detected. std::source_location where the standard library provides
// it; clang before 15 lacks the builtin that libstdc++'s version needs, so there the same members
// come from the older __builtin_FILE/LINE/COLUMN, which also take the caller's position when used
// as default arguments.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE(),
                                          std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.column_ = column;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
#endif

// A message with the contexts laid over it. `chain()` is outermost first.
class Error {
 public:
  explicit Error(std::string root) { chain_.push_back(std::move(root)); }

  // Lays `outer` over this error: it becomes the outermost message.
  Error with_context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

// Either a value or an `Error`.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& value() const& { return std::get<0>(state_); }
  Error& error() & { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }
  const Error& error() const& { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Thrown by `internal_failure` only; `what()` is the failure's text.
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown when an exactly computed score leaves the signed 32-bit range.
class ScoreRangeError : public std::overflow_error {
 public:
  using std::overflow_error::overflow_error;
};

// Writes "kavrine: internal failure at FILE:LINE:COLUMN: TEXT" to standard error, FILE relative to
// the project root. The one writer of that report: `internal_failure` uses it, and so does the
// binding for the failures it detects itself. Safe on any thread; touches nothing but stderr.
void report_internal_failure(std::string_view text, SourceLocation where) noexcept;

// Reports the failure (above) and throws `InternalFailure(text)`. Safe on any thread.
[[noreturn]] void internal_failure(const std::string& text,
                                   SourceLocation where = SourceLocation::current());

// The largest list the core allocates, in bytes (2^63 - 8, the bound of an aligned array of
// 8-byte elements). `checked_bytes` returns count * elem_size, or fails with "capacity overflow"
// when that product exceeds the bound (overflow included).
inline constexpr std::uint64_t kMaxListBytes = (std::uint64_t{1} << 63) - 8;
std::size_t checked_bytes(std::uint64_t count, std::uint64_t elem_size,
                          SourceLocation where = SourceLocation::current());

// Reserves room for `count` elements in `v`, failing with "capacity overflow" beyond the bound.
template <class V>
void reserve_checked(V& v, std::uint64_t count, SourceLocation where = SourceLocation::current()) {
  checked_bytes(count, sizeof(typename V::value_type), where);
  v.reserve(static_cast<std::size_t>(count));
}

}  // namespace kavrine
