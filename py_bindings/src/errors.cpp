/*
 * Turns failures of the core and of the binding itself into pending Python exceptions, always with
 * the interpreter lock held. The internal-failure class is made once and reused by
 * raise_internal_failure; binding_failure writes its report and then goes through that same path.
 * raise_core_failure maps each captured CoreFailure kind to that path or to a built-in exception.
 * Messages are decoded as UTF-8 with "replace", so stray bytes in core text still give a str.
 * render_pending_error consumes the pending exception into a plain string.
 */
#include "errors.hpp"

namespace kavrine::py {

namespace {

// Used in place of an empty text, so the internal failure never carries an empty message.
constexpr const char* kGenericText = "internal failure in kavrine";

}  // namespace

PyObject* internal_failure_class() {
  // Created under the interpreter lock on first use and never freed.
  static PyObject* cls = nullptr;
  // A failed creation leaves cls null, so the next call tries again instead of keeping the
  // failure.
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc(
        "kavrine.InternalFailure",
        "A violated precondition inside kavrine. Derived from BaseException so that\n"
        "`except Exception` does not swallow it.",
        PyExc_BaseException, nullptr);
  }
  return cls;
}

void raise_internal_failure(const std::string& text) {
  PyObject* cls = internal_failure_class();
  // The exception from the failed class creation stays pending in place of the internal failure.
  if (cls == nullptr) return;
  const std::string& message = text.empty() ? std::string(kGenericText) : text;
  PyObject* value =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  // A failed decode leaves its own exception, such as MemoryError, pending instead.
  if (value == nullptr) return;
  PyErr_SetObject(cls, value);
  Py_DECREF(value);
}

void raise_error(PyObject* cls, const Error& error) {
  const std::string& message = error.message();
  PyObject* value =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (value == nullptr) return;
  // A str value (not a tuple) becomes the exception's single argument when it is raised.
  PyErr_SetObject(cls, value);
  Py_DECREF(value);
}

void binding_failure(const std::string& text, SourceLocation where) {
  report_internal_failure(text, where);
  raise_internal_failure(text);
}

void ensure_exception_set() {
  if (PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
}

void result_creation_failed(SourceLocation where) {
  ensure_exception_set();
  // PyErr_Print writes the pending error to standard error and clears it, so the internal failure
  // raised next replaces it rather than chaining onto it.
  PyErr_Print();
  binding_failure("Python API call failed", where);
}

PyObject* str_attribute(PyObject* obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj, name);
  // A missing attribute's AttributeError is cleared as well, so callers never see an exception
  // from this lookup.
  if (value == nullptr || !PyUnicode_Check(value)) {
    Py_XDECREF(value);
    PyErr_Clear();
    return nullptr;
  }
  return value;
}

std::string render_pending_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising turns a lazily stored value into an exception instance, so PyObject_Str gives its
  // real message.
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = "<unknown error>";
  if (type != nullptr) {
    PyObject* name = str_attribute(type, "__name__");
    PyObject* message = value != nullptr ? PyObject_Str(value) : nullptr;
    if (message == nullptr) PyErr_Clear();
    PyObject* utf8_name = name != nullptr ? PyUnicode_AsUTF8String(name) : nullptr;
    PyObject* utf8_message = message != nullptr ? PyUnicode_AsUTF8String(message) : nullptr;
    // Failed conversions fall back without an error. If the name is unreadable, the text stays
    // "<unknown error>"; if only the message is, the class name stands alone.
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

void CoreFailure::capture(Kind k, const char* message) noexcept {
  kind = k;
  try {
    // The assignment may throw, and capture is noexcept. An empty text then makes
    // raise_core_failure use the generic message for the internal and unexpected kinds.
    text = message;
  } catch (...) {
    text.clear();
  }
}

void raise_core_failure(const CoreFailure& failure) {
  switch (failure.kind) {
    // kNone reaching here means a C API call already failed, so an exception should be pending;
    // this guarantees one.
    case CoreFailure::Kind::kNone: ensure_exception_set(); return;
    case CoreFailure::Kind::kInternal:  // already reported where it happened
      raise_internal_failure(failure.text);
      return;
    case CoreFailure::Kind::kUnexpected:
      // Unlike kInternal, this kind was not reported where it happened, so binding_failure reports
      // it here, at this function's location.
      binding_failure(failure.text.empty() ? std::string(kGenericText)
                                           : "unexpected C++ exception: " + failure.text);
      return;
    case CoreFailure::Kind::kMemory: PyErr_NoMemory(); return;
    case CoreFailure::Kind::kRange: PyErr_SetString(PyExc_OverflowError, failure.text.c_str()); return;
  }
}

}  // namespace kavrine::py
