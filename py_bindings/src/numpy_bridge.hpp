// NumPy's C API, reached at run time (NumPy is not a build dependency): the table of the
// `_ARRAY_API` capsule of NumPy's multiarray module, remembered once per process, and the three
// entries used, at their published positions. Lives in the binder so that every module shares the
// one remembered table.
#pragma once

#include <cstdint>
#include <span>

#include "python.hpp"

namespace kavrine::py {

// A new C-contiguous, writeable, native-order float64 array of shape (rows, cols) owning fresh
// memory, its first element at `*data`. Lock held. nullptr with an exception set: the internal
// failure "Failed to access NumPy array API capsule: <Python error>" when the table cannot be had
// (nothing remembered; a later call tries again); NumPy's MemoryError when the array's memory
// cannot be obtained; the internal failure "Python API call failed" for any other failure.
// Shapes beyond what NumPy can hold are refused by NumPy itself.
PyObject* new_float64_array(Py_ssize_t rows, Py_ssize_t cols, double** data);

// The elements of `obj`, a one-dimensional contiguous NumPy array of native-order uint64 (or a
// subclass), viewed in place: valid while the array is referenced and not resized. Lock held.
// False with TypeError "argument '<param>': expected a contiguous one-dimensional uint64 array"
// for anything else (the internal failure when NumPy's table cannot be had).
bool view_u64_array(PyObject* obj, const char* param, std::span<const std::uint64_t>& out);

// The first element of `obj`, a writeable C-contiguous NumPy array of native-order float64 of
// any shape holding exactly `count` elements, written in place. Lock held. False with TypeError
// "argument '<param>': expected a writeable contiguous float64 array of N elements" otherwise.
bool view_f64_array_out(PyObject* obj, const char* param, std::uint64_t count, double*& out);

}  // namespace kavrine::py
