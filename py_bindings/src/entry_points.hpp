// The seven module functions (METH_VARARGS | METH_KEYWORDS), one file per role.
#pragma once

#include "python.hpp"

namespace kavrine::py {

PyObject* jaccard_matrix(PyObject* self, PyObject* args, PyObject* kwargs);  // matrix_functions.cpp
PyObject* mash_matrix(PyObject* self, PyObject* args, PyObject* kwargs);     // matrix_functions.cpp
PyObject* jaccard_matrix_bytes(PyObject* self, PyObject* args,
                               PyObject* kwargs);                               // matrix_functions.cpp
PyObject* kmer_profile_json(PyObject* self, PyObject* args, PyObject* kwargs);  // profile.cpp
PyObject* align_local(PyObject* self, PyObject* args, PyObject* kwargs);        // alignment.cpp
PyObject* align_global(PyObject* self, PyObject* args, PyObject* kwargs);       // alignment.cpp
PyObject* hamming(PyObject* self, PyObject* args, PyObject* kwargs);            // hamming.cpp

}  // namespace kavrine::py
