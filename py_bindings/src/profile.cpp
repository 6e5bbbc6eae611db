// Placeholder until the entry points of this file are written.
#include "entry_points.hpp"
namespace kavrine::py {
PyObject* kmer_profile_json(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "kmer_profile_json"); return nullptr; }
}  // namespace kavrine::py
