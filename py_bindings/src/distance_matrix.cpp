// Placeholder until the DistanceMatrix class is written.
#include "distance_matrix.hpp"
namespace kavrine::py {
PyObject* distance_matrix_type() {
  static PyType_Slot slots[] = {{0, nullptr}};
  static PyType_Spec spec = {"builtins.DistanceMatrix", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, slots};
  static PyObject* type = PyType_FromSpec(&spec);
  return type;
}
PyObject* DistanceMatrix_create(LabelledMatrix&&) { PyErr_SetString(PyExc_NotImplementedError, "DistanceMatrix"); return nullptr; }
}  // namespace kavrine::py
