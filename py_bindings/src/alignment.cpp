// Placeholder until the entry points of this file are written.
#include "entry_points.hpp"
namespace kavrine::py {
PyObject* align_local(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "align_local"); return nullptr; }
PyObject* align_global(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "align_global"); return nullptr; }
}  // namespace kavrine::py
