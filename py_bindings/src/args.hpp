// Argument binding and conversion shared by every module function.
#pragma once

#include <cstdint>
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

// Binds the positional tuple and the optional keyword dict into `slots` (one per parameter,
// borrowed references, nullptr when not given). Returns false with TypeError set on failure.
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

// Each conversion returns false with the Python exception set. A TypeError of exactly that class
// is re-raised as "argument '<param>': <message>"; other classes pass unchanged.

// `bytes` or a subclass: a view of its buffer (valid while the object is referenced).
bool convert_bytes(PyObject* obj, const char* param, std::string_view& out);
// int or __index__ -> 0..2^64-1; leaves `out` unchanged when `obj` is nullptr (the default).
bool convert_u64(PyObject* obj, const char* param, std::uint64_t& out);
// int or __index__ -> -2^31..2^31-1; leaves `out` unchanged when `obj` is nullptr.
bool convert_i32(PyObject* obj, const char* param, std::int32_t& out);

}  // namespace kavrine::py
