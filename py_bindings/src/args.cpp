/*
 * Binds a call's positional tuple and keyword dict onto the parameter slots of a Signature,
 * raising TypeErrors worded like CPython's own, then converts the bound objects to C++ values.
 * bind_arguments_into gives each slot its own reference before any check, so on failure the
 * caller's holder releases whatever was taken. Each conversion except convert_bytes and
 * convert_path treats nullptr as "not given" and leaves its output unchanged. They share
 * read_integer and name_the_parameter, which prefixes the parameter name to a plain TypeError.
 */
#include "args.hpp"

#include <string>

#include "errors.hpp"

namespace kavrine::py {

namespace {

// Raises TypeError with a message made by PyUnicode_FromFormat.
template <class... A>
void type_error(const char* format, A... values) {
  // If formatting fails, that error, not a TypeError, is left pending.
  PyObject* message = PyUnicode_FromFormat(format, values...);
  if (message == nullptr) return;
  PyErr_SetObject(PyExc_TypeError, message);
  Py_DECREF(message);
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string quoted_list(const char* const* names, Py_ssize_t count) {
  // Three names a, b, c give 'a', 'b', and 'c'. Two give 'a' and 'b', and one gives 'a'.
  std::string out;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (i > 0) out += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// A pending TypeError of exactly that class becomes "argument '<param>': <message>", keeping the
// old exception's __cause__. Every other pending exception is left as it is.
void name_the_parameter(const char* param) {
  ensure_exception_set();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // The class is compared exactly, so TypeError subclasses and every other class pass through
  // unchanged.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // Normalising makes value an exception instance, as %S and PyException_GetCause need.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* replacement = nullptr;
  // If building the replacement fails, the error from that failure is left pending and the old
  // exception is dropped.
  if (PyObject* message = PyUnicode_FromFormat("argument '%s': %S", param, value)) {
    replacement = PyObject_CallFunctionObjArgs(PyExc_TypeError, message, nullptr);
    Py_DECREF(message);
  }
  if (replacement != nullptr) {
    // PyException_GetCause returns a new reference, which PyException_SetCause steals.
    if (PyObject* cause = PyException_GetCause(value)) PyException_SetCause(replacement, cause);
    PyErr_SetObject(PyExc_TypeError, replacement);
    Py_DECREF(replacement);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

// bool is an int subclass, so True passes here and reads as 1.
bool is_int(PyObject* obj) { return (PyType_GetFlags(Py_TYPE(obj)) & Py_TPFLAGS_LONG_SUBCLASS) != 0; }

// The value of an int, or of an object's __index__, read by `read`; false with the error set.
template <class T, class Read>
bool read_integer(PyObject* obj, const char* param, T& out, Read read) {
  // Both branches yield a new reference. Objects without __index__, such as floats, get a
  // TypeError from PyNumber_Index.
  PyObject* number = is_int(obj) ? (Py_INCREF(obj), obj) : PyNumber_Index(obj);
  if (number == nullptr) {
    name_the_parameter(param);
    return false;
  }
  const T value = read(number);
  Py_DECREF(number);
  // -1 is both readers' error marker. For the unsigned reader it is 2^64-1, a valid value, so only
  // a pending error marks failure. A negative int gives OverflowError, which keeps its message.
  if (value == static_cast<T>(-1) && PyErr_Occurred() != nullptr) {
    name_the_parameter(param);
    return false;
  }
  out = value;
  return true;
}

}  // namespace

void release_references(PyObject* const* slots, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) Py_XDECREF(slots[i]);
}

namespace detail {

bool bind_arguments_into(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
  const Py_ssize_t m = sig.count;
  // A null args counts as an empty tuple.
  const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
  if (given < 0) {
    ensure_exception_set();
    return false;
  }
  // Every slot gets its own reference: the tuple and the dict are the caller's, and Python code
  // running later in the call may empty the dict.
  for (Py_ssize_t i = 0; i < m; ++i) {
    // PyTuple_GetItem lends the item, and the incref makes it the slot's own. The slots are filled
    // even when too many arguments follow, because the caller releases them either way.
    slots[i] = i < given ? PyTuple_GetItem(args, i) : nullptr;
    Py_XINCREF(slots[i]);
  }
  // With 3 parameters, all required, 4 arguments give "feed() takes 3 positional arguments but 4
  // were given".
  if (given > m) {
    const char* verb = given == 1 ? "was" : "were";
    if (sig.required == m) {
      type_error("%s takes %zd positional arguments but %zd %s given", sig.display, m, given, verb);
    } else {
      type_error("%s takes from %zd to %zd positional arguments but %zd %s given", sig.display,
                 sig.required, m, given, verb);
    }
    return false;
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t index = -1;
      // A key that is not a str, or not encodable as UTF-8, matches no (ASCII) parameter name.
      if (PyUnicode_Check(key)) {
        for (Py_ssize_t i = 0; i < m && index < 0; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) index = i;
        }
      }
      if (index < 0) {
        type_error("%s got an unexpected keyword argument '%S'", sig.display, key);
        return false;
      }
      // Dict keys are unique, so a clash can only be with a positional argument. feed(b"x", 0, 5,
      // start=1) fails here.
      if (slots[index] != nullptr) {
        type_error("%s got multiple values for argument '%s'", sig.display, sig.params[index]);
        return false;
      }
      Py_INCREF(value);
      slots[index] = value;
    }
  }
  // Only reached when fewer positionals than required were given. The missing names are listed in
  // parameter order; align_local(target=b"x") reports 'query'.
  if (given < sig.required) {
    const char* missing[16];
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < sig.required; ++i) {
      if (slots[i] == nullptr) missing[count++] = sig.params[i];
    }
    if (count > 0) {
      const std::string list = quoted_list(missing, count);
      type_error("%s missing %zd required positional %s: %s", sig.display, count,
                 count == 1 ? "argument" : "arguments", list.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace detail

bool convert_bytes(PyObject* obj, const char* param, std::string_view& out) {
  // Subclasses of bytes pass this flag test. The view points into the object's own buffer.
  if ((PyType_GetFlags(Py_TYPE(obj)) & Py_TPFLAGS_BYTES_SUBCLASS) != 0) {
    const char* data = PyBytes_AsString(obj);
    const Py_ssize_t size = PyBytes_Size(obj);
    if (data == nullptr || size < 0) {
      ensure_exception_set();
      return false;
    }
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
  }
  // The message names the argument's type by __qualname__, or by a fixed placeholder when that
  // cannot be read.
  PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__");
  if (qualname != nullptr && PyUnicode_Check(qualname)) {
    type_error("'%U' object cannot be converted to 'PyBytes'", qualname);
  } else {
    PyErr_Clear();
    type_error("'%s' object cannot be converted to 'PyBytes'", "<failed to extract type name>");
  }
  Py_XDECREF(qualname);
  name_the_parameter(param);
  return false;
}

bool convert_u64(PyObject* obj, const char* param, std::uint64_t& out) {
  if (obj == nullptr) return true;
  unsigned long long value = 0;
  // PyLong_AsUnsignedLongLong refuses negative values with OverflowError.
  if (!read_integer(obj, param, value, PyLong_AsUnsignedLongLong)) return false;
  out = value;
  return true;
}

bool convert_i32(PyObject* obj, const char* param, std::int32_t& out) {
  if (obj == nullptr) return true;
  long value = 0;
  if (!read_integer(obj, param, value, PyLong_AsLong)) return false;
  // PyLong_AsLong may accept values wider than 32 bits, so the range is checked after reading.
  // 2^31 raises an OverflowError that is not prefixed with the parameter name.
  if (value < INT32_MIN || value > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::int32_t>(value);
  return true;
}

bool convert_f64(PyObject* obj, const char* param, double& out) {
  if (obj == nullptr) return true;
  // -1.0 is also a real value, so only a pending error marks failure.
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    name_the_parameter(param);
    return false;
  }
  out = value;
  return true;
}

bool convert_bool(PyObject* obj, const char* param, bool& out) {
  if (obj == nullptr) return true;
  // PyObject_IsTrue returns -1 when the object's __bool__ or __len__ fails.
  const int truth = PyObject_IsTrue(obj);
  if (truth < 0) {
    name_the_parameter(param);
    return false;
  }
  out = truth != 0;
  return true;
}

bool convert_path(PyObject* obj, const char* param, std::string& out) {
  PyObject* encoded = nullptr;
  // On success, encoded holds a new bytes reference to the encoded path.
  if (PyUnicode_FSConverter(obj, &encoded) == 0) {
    name_the_parameter(param);
    return false;
  }
  const char* data = PyBytes_AsString(encoded);
  const Py_ssize_t size = PyBytes_Size(encoded);
  // The text is copied before the reference is dropped, because data points into encoded.
  if (data != nullptr && size >= 0) out.assign(data, static_cast<std::size_t>(size));
  Py_DECREF(encoded);
  if (data == nullptr || size < 0) {
    ensure_exception_set();
    return false;
  }
  return true;
}

}  // namespace kavrine::py
