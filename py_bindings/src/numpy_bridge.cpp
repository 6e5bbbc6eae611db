#include "numpy_bridge.hpp"

#include <atomic>
#include <cstring>
#include <string>

#include "errors.hpp"

namespace kavrine::py {

namespace {

// The three entries of NumPy's C-API table used here, by their published positions.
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
    binding_failure("Failed to access NumPy array API capsule: " + render_pending_error());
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
char* array_data(PyObject* array) {
  char* data;
  static_assert(sizeof data == sizeof(void*));
  std::memcpy(&data, reinterpret_cast<char*>(array) + sizeof(PyObject), sizeof data);
  return data;
}

}  // namespace

PyObject* new_float64_array(Py_ssize_t rows, Py_ssize_t cols, double** data) {
  void** api = numpy_api();
  if (api == nullptr) return nullptr;
  auto* array_type = static_cast<PyTypeObject*>(api[kPyArrayTypeIndex]);
  auto descr_from_type = reinterpret_cast<DescrFromTypeFn>(api[kPyArrayDescrFromTypeIndex]);
  auto new_from_descr = reinterpret_cast<NewFromDescrFn>(api[kPyArrayNewFromDescrIndex]);

  PyObject* descr = descr_from_type(kNpyDouble);
  if (descr == nullptr) {
    result_creation_failed();
    return nullptr;
  }
  const Py_ssize_t dims[2] = {rows, cols};
  // NumPy takes the descriptor reference, on failure too; it allocates fresh C-contiguous,
  // writeable, native-order memory that the array owns.
  PyObject* array = new_from_descr(array_type, descr, 2, dims, nullptr, nullptr, 0, nullptr);
  if (array == nullptr) {
    // Memory NumPy cannot obtain for the array stays a MemoryError (NumPy raises its own
    // subclass), as for the bytes of jaccard_matrix_bytes; any other failure is a binding failure.
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) result_creation_failed();
    return nullptr;
  }
  *data = reinterpret_cast<double*>(array_data(array));
  return array;
}

}  // namespace kavrine::py
