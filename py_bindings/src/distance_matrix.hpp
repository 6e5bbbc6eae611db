// The DistanceMatrix class.
#pragma once

#include "matrix.hpp"
#include "python.hpp"

namespace kavrine::py {

// The type object, created on first use and kept for the life of the process.
// Borrowed reference, or nullptr with an exception set.
PyObject* distance_matrix_type();

// A new DistanceMatrix taking over `matrix` (lock held). On failure `matrix` is released and
// nullptr is returned with the exception set.
PyObject* DistanceMatrix_create(LabelledMatrix&& matrix);

}  // namespace kavrine::py
