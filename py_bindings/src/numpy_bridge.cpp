#include "numpy_bridge.hpp"

#include <atomic>
#include <bit>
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
constexpr int kNpyUlong = 8;       // npy_uint64 on LP64 platforms
constexpr int kNpyUlonglong = 10;  // the same width there
constexpr int kNpyArrayWriteable = 0x0400;

using DescrFromTypeFn = PyObject* (*)(int);
// (subtype, descr [stolen], nd, dims, strides, data, flags, obj)
using NewFromDescrFn = PyObject* (*)(PyTypeObject*, PyObject*, int, const Py_ssize_t*, const Py_ssize_t*,
                                     void*, int, PyObject*);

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

// The fields of an array that the views below read, at the positions of NumPy's published
// PyArrayObject_fields (object header, data, nd, dimensions, strides, base, descr, flags): the
// layout NumPy's own inline accessors (PyArray_NDIM, PyArray_DIMS, ...) compile against in 1.x
// and 2.x. The descriptor's type number sits after its header, typeobj and four chars in both
// majors (PyArray_Descr and _PyArray_DescrNumPy2 differ only after it).
struct ArrayFields {
  char* data;
  int nd;
  const Py_ssize_t* dimensions;
  const Py_ssize_t* strides;
  PyObject* base;
  PyObject* descr;
  int flags;
};

struct DescrFields {
  PyTypeObject* typeobj;
  char kind, type, byteorder, former_flags;
  int type_num;
};

// The fields of `obj` when it is a NumPy array (of any subclass); false otherwise, with an
// exception set only when NumPy's table cannot be had.
bool array_fields(PyObject* obj, ArrayFields& fields, int& type_num, bool& native_order) {
  void** api = numpy_api();
  if (api == nullptr) return false;
  auto* array_type = static_cast<PyTypeObject*>(api[kPyArrayTypeIndex]);
  if (Py_TYPE(obj) != array_type && PyType_IsSubtype(Py_TYPE(obj), array_type) == 0) return false;
  std::memcpy(&fields, reinterpret_cast<char*>(obj) + sizeof(PyObject), sizeof fields);
  DescrFields descr;
  std::memcpy(&descr, reinterpret_cast<char*>(fields.descr) + sizeof(PyObject), sizeof descr);
  type_num = descr.type_num;
  // '=' native, '|' not applicable; '<' only where little-endian is native.
  native_order = descr.byteorder == '=' || descr.byteorder == '|' ||
                 (descr.byteorder == '<' && std::endian::native == std::endian::little);
  return true;
}

// Whether the array's elements of `size` bytes lie one after another in C order.
bool c_contiguous(const ArrayFields& f, Py_ssize_t size) {
  Py_ssize_t step = size;
  for (int i = f.nd - 1; i >= 0; --i) {
    if (f.dimensions[i] > 1 && f.strides[i] != step) return false;
    step *= f.dimensions[i];
  }
  return reinterpret_cast<std::uintptr_t>(f.data) % static_cast<std::uintptr_t>(size) == 0;
}

// TypeError "argument '<param>': <text>" unless another exception is pending; false.
bool refuse_array(const char* param, const std::string& text) {
  if (PyErr_Occurred() == nullptr) {
    const std::string message = "argument '" + std::string(param) + "': " + text;
    PyErr_SetString(PyExc_TypeError, message.c_str());
  }
  return false;
}

}  // namespace

bool view_u64_array(PyObject* obj, const char* param, std::span<const std::uint64_t>& out) {
  ArrayFields f{};
  int type_num = 0;
  bool native = false;
  if (!array_fields(obj, f, type_num, native) || f.nd != 1 ||
      (type_num != kNpyUlong && type_num != kNpyUlonglong) || !native || !c_contiguous(f, 8)) {
    return refuse_array(param, "expected a contiguous one-dimensional uint64 array");
  }
  out = {reinterpret_cast<const std::uint64_t*>(f.data), static_cast<std::size_t>(f.dimensions[0])};
  return true;
}

bool view_f64_array_out(PyObject* obj, const char* param, std::uint64_t count, double*& out) {
  ArrayFields f{};
  int type_num = 0;
  bool native = false;
  std::uint64_t elements = 1;
  const bool array = array_fields(obj, f, type_num, native);
  for (int i = 0; array && i < f.nd; ++i) elements *= static_cast<std::uint64_t>(f.dimensions[i]);
  if (!array || type_num != kNpyDouble || !native || (f.flags & kNpyArrayWriteable) == 0 ||
      !c_contiguous(f, 8) || elements != count) {
    return refuse_array(param, "expected a writeable contiguous float64 array of " +
                                   std::to_string(count) + " elements");
  }
  out = reinterpret_cast<double*>(f.data);
  return true;
}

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
