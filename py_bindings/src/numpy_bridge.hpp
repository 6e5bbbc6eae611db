// NumPy's C API, reached at run time (NumPy is not a build dependency): the table of the
// `_ARRAY_API` capsule of NumPy's multiarray module, remembered once per process, and the three
// entries used, at their published positions. Lives in the binder so that every module shares the
// one remembered table.
#pragma once

#include "python.hpp"

namespace kavrine::py {

// A new C-contiguous, writeable, native-order float64 array of shape (rows, cols) owning fresh
// memory, its first element at `*data`. Lock held. nullptr with an exception set: the internal
// failure "Failed to access NumPy array API capsule: <Python error>" when the table cannot be had
// (nothing remembered; a later call tries again); NumPy's MemoryError when the array's memory
// cannot be obtained; the internal failure "Python API call failed" for any other failure.
// Shapes beyond what NumPy can hold are refused by NumPy itself.
PyObject* new_float64_array(Py_ssize_t rows, Py_ssize_t cols, double** data);

}  // namespace kavrine::py
