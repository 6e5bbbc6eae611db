// Placeholder until the entry points of this file are written.
#include "entry_points.hpp"
namespace kavrine::py {
PyObject* jaccard_matrix(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "jaccard_matrix"); return nullptr; }
PyObject* mash_matrix(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "mash_matrix"); return nullptr; }
PyObject* jaccard_matrix_bytes(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "jaccard_matrix_bytes"); return nullptr; }
}  // namespace kavrine::py
