#include "errors.hpp"

#include <cstdio>
#include <source_location>

namespace kavrine::py {

namespace {

constexpr const char* kGenericText = "internal failure in kavrine";

// A failure detected in the binding layer itself: report it like the core does, then raise.
void binding_failure(const std::string& text,
                     std::source_location where = std::source_location::current()) {
  std::fprintf(stderr, "kavrine: internal failure at %s:%u: %s\n", where.file_name(),
               static_cast<unsigned>(where.line()), text.c_str());
  std::fflush(stderr);
  raise_internal_failure(text);
}

}  // namespace

PyObject* internal_failure_class() {
  // Created under the interpreter lock on first use and never freed.
  static PyObject* cls = nullptr;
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
  if (cls == nullptr) return;
  const std::string& message = text.empty() ? std::string(kGenericText) : text;
  PyObject* value = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                         "replace");
  if (value == nullptr) return;
  PyErr_SetObject(cls, value);
  Py_DECREF(value);
}

void raise_error(PyObject* cls, const Error& error) {
  const std::string& message = error.message();
  PyObject* value = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                         "replace");
  if (value == nullptr) return;
  // A str value (not a tuple) becomes the exception's single argument when it is raised.
  PyErr_SetObject(cls, value);
  Py_DECREF(value);
}

void ensure_exception_set() {
  if (PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
}

void result_creation_failed() {
  ensure_exception_set();
  PyErr_Print();
  binding_failure("Python API call failed");
}

void CoreFailure::capture(Kind k, const char* message) noexcept {
  kind = k;
  try {
    text = message;
  } catch (...) {
    text.clear();
  }
}

void raise_core_failure(const CoreFailure& failure) {
  switch (failure.kind) {
    case CoreFailure::Kind::kNone:
      ensure_exception_set();
      return;
    case CoreFailure::Kind::kInternal:  // already reported where it happened
      raise_internal_failure(failure.text);
      return;
    case CoreFailure::Kind::kUnexpected:
      binding_failure(failure.text.empty() ? std::string(kGenericText)
                                           : "unexpected C++ exception: " + failure.text);
      return;
    case CoreFailure::Kind::kMemory:
      PyErr_NoMemory();
      return;
    case CoreFailure::Kind::kRange:
      PyErr_SetString(PyExc_OverflowError, failure.text.c_str());
      return;
  }
}

}  // namespace kavrine::py
