// The DistanceMatrix class: a heap type over a labelled condensed matrix, read-only from Python.
#include "distance_matrix.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "errors.hpp"
#include "json.hpp"

namespace kavrine::py {

namespace {

// The limited API keeps object layouts opaque, but the object header itself is a complete type in
// the headers the module is built against; an instance adds one pointer to the C++ state, which
// PyType_GenericAlloc zero-fills, so a half-built instance holds nullptr.
struct DistanceMatrixObject {
  PyObject_HEAD
  LabelledMatrix* matrix;
};

std::atomic<PyObject*> g_type{nullptr};

// ---------------------------------------------------------------------------------------------
// Receiver check and small helpers.

// The attribute `name` of `obj` as a new str, or nullptr with no exception pending.
PyObject* str_attribute(PyObject* obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj, name);
  if (value == nullptr || !PyUnicode_Check(value)) {
    Py_XDECREF(value);
    PyErr_Clear();
    return nullptr;
  }
  return value;
}

// The C++ state of `self`, or nullptr with TypeError set when `self` is not a DistanceMatrix.
// Attribute access through the class already guarantees the receiver; this guards direct calls.
const LabelledMatrix* receiver(PyObject* self) {
  PyObject* type = g_type.load(std::memory_order_acquire);
  PyTypeObject* actual = Py_TYPE(self);
  if (type != nullptr &&
      (reinterpret_cast<PyObject*>(actual) == type ||
       PyType_IsSubtype(actual, reinterpret_cast<PyTypeObject*>(type)))) {
    const LabelledMatrix* m = reinterpret_cast<DistanceMatrixObject*>(self)->matrix;
    if (m != nullptr) return m;
  }
  PyObject* qualname = str_attribute(reinterpret_cast<PyObject*>(actual), "__qualname__");
  if (qualname != nullptr) {
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'DistanceMatrix'", qualname);
    Py_DECREF(qualname);
  } else {
    PyErr_SetString(PyExc_TypeError,
                    "'<failed to extract type name>' object cannot be converted to 'DistanceMatrix'");
  }
  return nullptr;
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
  const LabelledMatrix* m = receiver(self);
  if (m == nullptr) return nullptr;
  std::string text;
  if (!run_core(false, [&] {
        text = "DistanceMatrix(n=" + std::to_string(m->labels.size()) + ")";
      })) {
    return nullptr;
  }
  return new_str(text);
}

// ---------------------------------------------------------------------------------------------
// Getters.

PyObject* DistanceMatrix_labels(PyObject* self, void*) {
  const LabelledMatrix* m = receiver(self);
  if (m == nullptr) return nullptr;
  const std::vector<std::string>& labels = m->labels;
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
  const LabelledMatrix* m = receiver(self);
  if (m == nullptr) return nullptr;
  PyObject* n = PyLong_FromUnsignedLongLong(m->labels.size());
  if (n == nullptr) result_creation_failed();
  return n;
}

// ---------------------------------------------------------------------------------------------
// NumPy access.

// The three entries of NumPy's C-API table that the module uses, by their published positions.
constexpr int kPyArrayTypeIndex = 2;
constexpr int kPyArrayDescrFromTypeIndex = 45;
constexpr int kPyArrayNewFromDescrIndex = 94;
constexpr int kNpyDouble = 12;

using DescrFromTypeFn = PyObject* (*)(int);
// (subtype, descr [stolen], nd, dims, strides, data, flags, obj)
using NewFromDescrFn = PyObject* (*)(PyTypeObject*, PyObject*, int, const Py_ssize_t*,
                                     const Py_ssize_t*, void*, int, PyObject*);

// The table, remembered once per process; the first stored pointer stays in use.
std::atomic<void**> g_numpy_api{nullptr};

// "ClassName: message" for the pending exception (cleared), or the class name alone when the
// message is empty.
std::string render_pending_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = "<unknown error>";
  if (type != nullptr) {
    PyObject* name = str_attribute(type, "__name__");
    PyObject* message = value != nullptr ? PyObject_Str(value) : nullptr;
    if (message == nullptr) PyErr_Clear();
    PyObject* utf8_name = name != nullptr ? PyUnicode_AsUTF8String(name) : nullptr;
    PyObject* utf8_message = message != nullptr ? PyUnicode_AsUTF8String(message) : nullptr;
    if (utf8_name == nullptr || utf8_message == nullptr) PyErr_Clear();
    if (utf8_name != nullptr) {
      text = PyBytes_AsString(utf8_name);
      if (utf8_message != nullptr && PyBytes_Size(utf8_message) > 0) {
        text += ": ";
        text += PyBytes_AsString(utf8_message);
      }
    }
    Py_XDECREF(utf8_name);
    Py_XDECREF(utf8_message);
    Py_XDECREF(name);
    Py_XDECREF(message);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

// The major version of the installed NumPy, from numpy.__version__; -1 with an exception set.
long numpy_major_version() {
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (numpy == nullptr) return -1;
  PyObject* version = PyObject_GetAttrString(numpy, "__version__");
  Py_DECREF(numpy);
  if (version == nullptr) return -1;
  PyObject* utf8 = PyUnicode_Check(version) ? PyUnicode_AsUTF8String(version) : nullptr;
  Py_DECREF(version);
  if (utf8 == nullptr) {
    if (PyErr_Occurred() == nullptr) {
      PyErr_SetString(PyExc_TypeError, "numpy.__version__ is not a str");
    }
    return -1;
  }
  const char* text = PyBytes_AsString(utf8);
  long major = -1;
  if (text != nullptr && *text >= '0' && *text <= '9') {
    major = 0;
    for (; *text >= '0' && *text <= '9' && major < 1000; ++text) major = major * 10 + (*text - '0');
  }
  Py_DECREF(utf8);
  if (major < 0) PyErr_SetString(PyExc_ValueError, "unrecognised numpy.__version__");
  return major;
}

// The table from the `_ARRAY_API` capsule of NumPy's multiarray module, or nullptr with an
// exception set.
void** fetch_numpy_api() {
  const long major = numpy_major_version();
  if (major < 0) return nullptr;
  PyObject* multiarray =
      PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray");
  if (multiarray == nullptr) return nullptr;
  PyObject* capsule = PyObject_GetAttrString(multiarray, "_ARRAY_API");
  Py_DECREF(multiarray);
  if (capsule == nullptr) return nullptr;
  void* table = nullptr;
  const char* name = PyCapsule_GetName(capsule);  // NULL is a valid name; errors are caught below
  if (!PyErr_Occurred()) table = PyCapsule_GetPointer(capsule, name);
  // The multiarray module keeps the capsule, and the table with it, alive for good.
  Py_DECREF(capsule);
  if (table == nullptr) {
    if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_ValueError, "_ARRAY_API is NULL");
    return nullptr;
  }
  return static_cast<void**>(table);
}

// The remembered table, fetching it on first use; nullptr with the internal failure raised.
void** numpy_api() {
  void** table = g_numpy_api.load(std::memory_order_acquire);
  if (table != nullptr) return table;
  // Importing may run Python code and let other threads in: several may fetch at once, and the
  // first to store wins. Nothing is stored on failure, so a later call tries again.
  table = fetch_numpy_api();
  if (table == nullptr) {
    const std::string text = "Failed to access NumPy array API capsule: " + render_pending_error();
    // Reported and raised like every internal failure of the core.
    run_core(false, [&] { internal_failure(text); });
    return nullptr;
  }
  void** expected = nullptr;
  if (!g_numpy_api.compare_exchange_strong(expected, table, std::memory_order_acq_rel)) {
    table = expected;
  }
  return table;
}

// The data pointer of a NumPy array. Python.h does not describe NumPy's array object, and the
// buffer protocol (PyObject_GetBuffer) joined the limited API only in 3.11, so the pointer is read
// the way NumPy's own PyArray_DATA does: PyArrayObject_fields begins with the object header
// followed by `char* data`, a layout that is part of NumPy's published ABI in 1.x and 2.x.
char* numpy_array_data(PyObject* array) {
  char* data;
  static_assert(sizeof data == sizeof(void*));
  std::memcpy(&data, reinterpret_cast<char*>(array) + sizeof(PyObject), sizeof data);
  return data;
}

PyObject* DistanceMatrix_to_numpy(PyObject* self, PyObject*) {
  const LabelledMatrix* m = receiver(self);
  if (m == nullptr) return nullptr;
  void** api = numpy_api();
  if (api == nullptr) return nullptr;
  auto* array_type = static_cast<PyTypeObject*>(api[kPyArrayTypeIndex]);
  auto descr_from_type = reinterpret_cast<DescrFromTypeFn>(api[kPyArrayDescrFromTypeIndex]);
  auto new_from_descr = reinterpret_cast<NewFromDescrFn>(api[kPyArrayNewFromDescrIndex]);

  const std::uint64_t n = m->matrix.n();
  PyObject* descr = descr_from_type(kNpyDouble);
  if (descr == nullptr) {
    result_creation_failed();
    return nullptr;
  }
  // Shapes beyond Py_ssize_t are refused by NumPy itself ("array is too big").
  const Py_ssize_t side = n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX
                                                                         : static_cast<Py_ssize_t>(n);
  const Py_ssize_t dims[2] = {side, side};
  // NumPy takes the descriptor reference, on failure too; it allocates fresh C-contiguous,
  // writeable, native-order memory that the array owns.
  PyObject* array = new_from_descr(array_type, descr, 2, dims, nullptr, nullptr, 0, nullptr);
  if (array == nullptr) {
    // Memory NumPy cannot obtain for the array stays a MemoryError (NumPy raises its own
    // subclass), as for the bytes of jaccard_matrix_bytes; any other failure is a binding failure.
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) result_creation_failed();
    return nullptr;
  }
  // The rows are written straight into the array: no second n*n buffer.
  m->matrix.write_full_matrix(reinterpret_cast<double*>(numpy_array_data(array)));
  return array;
}

PyObject* DistanceMatrix_to_json(PyObject* self, PyObject*) {
  const LabelledMatrix* m = receiver(self);
  if (m == nullptr) return nullptr;
  std::string text;
  if (!run_core(false, [&] { text = labelled_matrix_json(*m); })) return nullptr;
  return new_str(text);
}

// ---------------------------------------------------------------------------------------------
// The type.

template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyGetSetDef kGetters[] = {
    {"labels", DistanceMatrix_labels, nullptr,
     "List of sequence identifiers, in row/column order.", nullptr},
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
