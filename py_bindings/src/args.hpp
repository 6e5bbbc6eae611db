// Argument binding and conversion shared by every module function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "python.hpp"

namespace kavrine::py {

// One function's parameter list: `display` is the name followed by "()", `params` the ordered
// parameter names, the first `required` of which must be given.
struct Signature {
  const char* display;
  const char* const* params;
  Py_ssize_t count;
  Py_ssize_t required;
};

// Releases each non-null reference of `slots[0..count)` (lock held).
void release_references(PyObject* const* slots, std::size_t count) noexcept;

// One call's arguments bound to its N parameters: a strong reference per given parameter, nullptr
// for one not given. Python code that runs later in the call (an argument's __index__, another
// thread while the lock is released, a signal handler) may drop the caller's references, for
// instance by emptying the keyword dict; the holder keeps every argument, and so the buffers viewed
// through it, alive until it goes. Declare it first in an entry point so that it outlives the
// core work and the result building; it is released, with the lock held, when it goes.
template <std::size_t N>
class BoundArguments {
 public:
  BoundArguments() = default;
  BoundArguments(const BoundArguments&) = delete;
  BoundArguments& operator=(const BoundArguments&) = delete;
  ~BoundArguments() { release_references(slots_, N); }

  // The argument of parameter `i` (a reference owned by the holder), or nullptr when not given.
  PyObject* operator[](std::size_t i) const noexcept { return slots_[i]; }

  PyObject** slots() noexcept { return slots_; }

 private:
  PyObject* slots_[N] = {};
};

namespace detail {
// Binds into `slots[0..sig.count)` (each a new reference, nullptr when not given); the references
// taken are the caller's to release, on failure too.
bool bind_arguments_into(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);
}  // namespace detail

// Binds the positional tuple and the optional keyword dict into `bound`, whose N is `sig.count`.
// Returns false with TypeError set on failure; the references already taken stay with `bound`.
template <std::size_t N>
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, BoundArguments<N>& bound) {
  return detail::bind_arguments_into(sig, args, kwargs, bound.slots());
}

// Each conversion returns false with the Python exception set. A TypeError of exactly that class
// is re-raised as "argument '<param>': <message>"; other classes pass unchanged.

// `bytes` or a subclass: a view of its buffer (valid while the object is referenced, for example
// by the call's BoundArguments).
bool convert_bytes(PyObject* obj, const char* param, std::string_view& out);
// int or __index__ -> 0..2^64-1; leaves `out` unchanged when `obj` is nullptr (the default).
bool convert_u64(PyObject* obj, const char* param, std::uint64_t& out);
// int or __index__ -> -2^31..2^31-1; leaves `out` unchanged when `obj` is nullptr.
bool convert_i32(PyObject* obj, const char* param, std::int32_t& out);
// float, int or __float__ -> double; leaves `out` unchanged when `obj` is nullptr.
bool convert_f64(PyObject* obj, const char* param, double& out);
// Any object's truth value; leaves `out` unchanged when `obj` is nullptr.
bool convert_bool(PyObject* obj, const char* param, bool& out);
// str, bytes or os.PathLike -> the file system's bytes of the path (os.fsencode).
bool convert_path(PyObject* obj, const char* param, std::string& out);

}  // namespace kavrine::py
