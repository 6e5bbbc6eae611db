// The DistanceMatrix class: a heap type over a labelled condensed matrix, read-only from Python.
#include "distance_matrix.hpp"

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "errors.hpp"
#include "json.hpp"
#include "numpy_bridge.hpp"

namespace kavrine::py {

namespace {

// The limited API keeps object layouts opaque, but the object header itself is a complete type in
// the headers the module is built against; an instance adds one pointer to the C++ state, which
// PyType_GenericAlloc zero-fills, so a half-built instance holds nullptr.
struct DistanceMatrixObject {
  PyObject_HEAD LabelledMatrix* matrix;
};

std::atomic<PyObject*> g_type{nullptr};

// ---------------------------------------------------------------------------------------------
// Receiver and small helpers.

// The C++ state of `self`. The receiver is trusted, as in CPython's Modules/xxlimited_35.c: the
// getters and methods are reached only through the class's descriptors and the repr slot only
// through the type, which check the receiver before calling in (the class cannot be subclassed),
// and an instance holds its state from the moment Python can see it.
const LabelledMatrix& state(PyObject* self) {
  return *reinterpret_cast<DistanceMatrixObject*>(self)->matrix;
}

// A new str from UTF-8 text; on failure the pending error is printed and the internal failure
// "Python API call failed" is raised.
PyObject* new_str(const std::string& text) {
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (s == nullptr) result_creation_failed();
  return s;
}

// ---------------------------------------------------------------------------------------------
// Type slots.

PyObject* DistanceMatrix_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* name = str_attribute(reinterpret_cast<PyObject*>(type), "__name__");
  if (name != nullptr) {
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
    Py_DECREF(name);
  } else {
    PyErr_SetString(PyExc_TypeError, "No constructor defined for <unknown>");
  }
  return nullptr;
}

void DistanceMatrix_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<DistanceMatrixObject*>(self)->matrix;
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  // Instances of a heap type hold a reference to it.
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

PyObject* DistanceMatrix_repr(PyObject* self) {
  const LabelledMatrix& m = state(self);
  std::string text;
  if (!run_core(false, [&] { text = "DistanceMatrix(n=" + std::to_string(m.labels.size()) + ")"; })) {
    return nullptr;
  }
  return new_str(text);
}

// ---------------------------------------------------------------------------------------------
// Getters.

PyObject* DistanceMatrix_labels(PyObject* self, void*) {
  const LabelledMatrix& m = state(self);
  const std::vector<std::string>& labels = m.labels;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(labels.size()));
  if (list == nullptr) {
    result_creation_failed();
    return nullptr;
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    PyObject* label =
        PyUnicode_FromStringAndSize(labels[i].data(), static_cast<Py_ssize_t>(labels[i].size()));
    if (label == nullptr) {
      Py_DECREF(list);
      result_creation_failed();
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), label);  // steals `label`
  }
  return list;
}

PyObject* DistanceMatrix_n(PyObject* self, void*) {
  const LabelledMatrix& m = state(self);
  PyObject* n = PyLong_FromUnsignedLongLong(m.labels.size());
  if (n == nullptr) result_creation_failed();
  return n;
}

// ---------------------------------------------------------------------------------------------
// Exports.

PyObject* DistanceMatrix_to_numpy(PyObject* self, PyObject*) {
  const LabelledMatrix& m = state(self);
  const std::uint64_t n = m.matrix.n();
  // Shapes beyond Py_ssize_t are refused by NumPy itself ("array is too big").
  const Py_ssize_t side = n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX
                                                                         : static_cast<Py_ssize_t>(n);
  double* data = nullptr;
  PyObject* array = new_float64_array(side, side, &data);
  if (array == nullptr) return nullptr;
  // The rows are written straight into the array: no second n*n buffer.
  m.matrix.write_full_matrix(data);
  return array;
}

PyObject* DistanceMatrix_to_json(PyObject* self, PyObject*) {
  const LabelledMatrix& m = state(self);
  std::string text;
  if (!run_core(false, [&] { text = labelled_matrix_json(m); })) return nullptr;
  return new_str(text);
}

// ---------------------------------------------------------------------------------------------
// The type.

template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyGetSetDef kGetters[] = {
    {"labels", DistanceMatrix_labels, nullptr, "List of sequence identifiers, in row/column order.",
     nullptr},
    {"n", DistanceMatrix_n, nullptr, "Number of sequences.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    {"to_numpy", as_cfunction(DistanceMatrix_to_numpy), METH_NOARGS,
     "to_numpy($self)\n--\n\nFull n\u00d7n distance matrix as a numpy float64 array."},
    {"to_json", as_cfunction(DistanceMatrix_to_json), METH_NOARGS,
     "to_json($self)\n--\n\nSerialise to a JSON string (labels + upper-triangle values)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Labelled distance matrix returned to Python callers.")},
    {Py_tp_new, reinterpret_cast<void*>(DistanceMatrix_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(DistanceMatrix_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(DistanceMatrix_repr)},
    {Py_tp_getset, kGetters},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "builtins.DistanceMatrix",
    static_cast<int>(sizeof(DistanceMatrixObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

}  // namespace

PyObject* distance_matrix_type() {
  PyObject* type = g_type.load(std::memory_order_acquire);
  if (type != nullptr) return type;
  type = PyType_FromSpec(&kSpec);
  if (type == nullptr) return nullptr;
  PyObject* expected = nullptr;
  if (!g_type.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) {
    Py_DECREF(type);  // another caller published first; keep its type
    type = expected;
  }
  return type;  // the published reference is kept for the life of the process
}

PyObject* DistanceMatrix_create(LabelledMatrix&& matrix) {
  PyObject* type = distance_matrix_type();
  if (type == nullptr) {
    LabelledMatrix released = std::move(matrix);
    return nullptr;
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  PyObject* self = alloc(tp, 0);
  if (self == nullptr) {
    LabelledMatrix released = std::move(matrix);
    result_creation_failed();
    return nullptr;
  }
  // Moving the vectors cannot throw; only the small holder is allocated here.
  auto* state = new (std::nothrow) LabelledMatrix(std::move(matrix));
  if (state == nullptr) {
    Py_DECREF(self);  // dealloc sees a null state
    LabelledMatrix released = std::move(matrix);
    PyErr_NoMemory();
    return nullptr;
  }
  reinterpret_cast<DistanceMatrixObject*>(self)->matrix = state;
  return self;
}

}  // namespace kavrine::py
