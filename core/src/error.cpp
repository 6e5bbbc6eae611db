/*
 * Writes the internal-failure report to standard error and throws InternalFailure after it, and
 * checks the byte size of a planned allocation against kMaxListBytes before any list is reserved.
 */
#include "error.hpp"

#include <cstdio>
#include <string_view>

namespace kavrine {

namespace {

// Source paths in reports are relative to the project root when the build tells us the root.
std::string_view relative_path(std::string_view path) {
#ifdef KAVRINE_SOURCE_ROOT
  constexpr std::string_view root = KAVRINE_SOURCE_ROOT;
  // Only a path that begins with the root loses that prefix; any other path is reported whole.
  if (path.substr(0, root.size()) == root) path.remove_prefix(root.size());
#endif
  return path;
}

}  // namespace

void report_internal_failure(std::string_view text, SourceLocation where) noexcept {
  const std::string_view file = relative_path(where.file_name());
  std::fprintf(stderr, "kavrine: internal failure at %.*s:%u:%u: %.*s\n", static_cast<int>(file.size()),
               file.data(), static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
               static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

void internal_failure(const std::string& text, SourceLocation where) {
  report_internal_failure(text, where);
  throw InternalFailure(text);
}

std::size_t checked_bytes(std::uint64_t count, std::uint64_t elem_size, SourceLocation where) {
  // Comparing count with the bound divided by elem_size never forms an overflowing product: for
  // elem_size 8 the limit is 2^60 - 1, so a count of 2^60 fails. An elem_size of 0 gives 0 bytes.
  if (elem_size != 0 && count > kMaxListBytes / elem_size) internal_failure("capacity overflow", where);
  return static_cast<std::size_t>(count * elem_size);
}

}  // namespace kavrine
