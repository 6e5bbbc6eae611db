// The sketch parameters, the named enums and the package's exception classes.
#include <cstdio>
#include <string>

#include "args.hpp"
#include "binding.hpp"
#include "errors.hpp"
#include "sketch.hpp"

namespace kavrine::py::sketch {

namespace {

// The classes of kavrine_sketch._errors, kept for the life of the process (module init).
PyObject* g_parameter_error = nullptr;
PyObject* g_input_error = nullptr;
PyObject* g_file_error = nullptr;
PyObject* g_internal_error = nullptr;

// Maps a failure kind to its Python class, falling back to InternalError for any value outside the
// enum; it yields nullptr until load_exception_classes has filled the slots.
PyObject* class_of(Failure kind) {
  switch (kind) {
    case Failure::kParameter: return g_parameter_error;
    case Failure::kInput: return g_input_error;
    case Failure::kFile: return g_file_error;
    case Failure::kInternal: return g_internal_error;
  }
  return g_internal_error;
}

// The attribute `name` of `obj` converted by `convert`; false with the exception set.
template <class T, class Convert>
bool read_attribute(PyObject* obj, const char* name, T& out, Convert convert) {
  // This is a new reference; a missing attribute leaves AttributeError set, so the false return
  // needs no raise of its own.
  PyObject* value = PyObject_GetAttrString(obj, name);
  if (value == nullptr) return false;
  const bool ok = convert(value, name, out);
  Py_DECREF(value);
  return ok;
}

// Returns true after raising, and the bounds are inclusive: k=33 against [1, 32] raises "k must be
// in [1, 32], got 33".
bool out_of_range(const char* name, std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  if (value >= low && value <= high) return false;
  raise_as(Failure::kParameter, std::string(name) + " must be in [" + std::to_string(low) + ", " +
                                    std::to_string(high) + "], got " + std::to_string(value));
  return true;
}

}  // namespace

// Only an integer that equals the value of some kEstimators entry is accepted; any other integer
// raises ParameterError.
bool convert_estimator(PyObject* obj, const char* param, Estimator& out) {
  std::uint64_t value = 0;
  if (!convert_u64(obj, param, value)) return false;
  for (const auto& entry : kEstimators) {
    if (static_cast<std::uint64_t>(entry.value) == value) {
      out = entry.value;
      return true;
    }
  }
  raise_as(Failure::kParameter, "unknown estimator " + std::to_string(value));
  return false;
}

// For Murmur3 the caller must have passed check_sketchable, since *seed is read unchecked.
// Otherwise a given seed derives fixed keys, and None takes this process's keys.
KmerHashing SketchSettings::hashing() const {
  KmerHashing h;
  h.kind = hash;
  if (hash == HashKind::kMurmur3) {
    h.murmur_seed = static_cast<std::uint32_t>(*seed);  // below 2^32: check_sketchable
  } else {
    h.keys = seed ? seeded_keys(*seed) : process_hash_keys();
  }
  return h;
}

CollectionParams SketchSettings::collection() const {
  CollectionParams p;
  p.k = static_cast<std::uint32_t>(k);  // 1..32: checked on conversion
  p.hash_kind = static_cast<std::uint32_t>(hash);
  // A seed of None is recorded as 0.
  p.seed = seed.value_or(0);
  p.num_hashes = num_hashes;
  p.min_count = min_count;
  return p;
}

// Reads k, num_hashes, min_count, hash and seed in that order, returning at the first failure with
// `out` partly written. The range checks run only after every attribute has converted, so a bad
// seed type is reported before an out-of-range k.
bool convert_sketch_params(PyObject* obj, const char* param, SketchSettings& out) {
  (void)param;
  if (!read_attribute(obj, "k", out.k, convert_u64) ||
      !read_attribute(obj, "num_hashes", out.num_hashes, convert_u64) ||
      !read_attribute(obj, "min_count", out.min_count, convert_u64)) {
    return false;
  }
  PyObject* hash = PyObject_GetAttrString(obj, "hash");
  if (hash == nullptr) return false;
  bool known = false;
  for (const auto& entry : kHashKinds) {
    // Match by exact ASCII comparison with no break. A non-str hash ends as "unknown hash kind",
    // not as TypeError.
    if (PyUnicode_Check(hash) && PyUnicode_CompareWithASCIIString(hash, entry.name) == 0) {
      out.hash = entry.value;
      known = true;
    }
  }
  Py_DECREF(hash);
  if (!known) {
    raise_as(Failure::kParameter, "unknown hash kind");
    return false;
  }
  PyObject* seed = PyObject_GetAttrString(obj, "seed");
  if (seed == nullptr) return false;
  std::uint64_t seed_value = 0;
  // None is tested by identity before conversion, so it becomes nullopt rather than a conversion
  // error.
  const bool none = seed == Py_None;
  const bool converted = none || convert_u64(seed, "seed", seed_value);
  Py_DECREF(seed);
  if (!converted) return false;
  out.seed = none ? std::nullopt : std::optional<std::uint64_t>(seed_value);
  if (out_of_range("k", out.k, 1, 32) || out_of_range("num_hashes", out.num_hashes, 1, kMaxSketchSize) ||
      out_of_range("min_count", out.min_count, 1, UINT64_MAX)) {
    return false;
  }
  return true;
}

// Only Murmur3 constrains the seed. For example, 4294967296 (2^32) is rejected, while 4294967295
// is kept.
bool check_sketchable(const SketchSettings& settings) {
  if (settings.hash != HashKind::kMurmur3) return true;
  // MurmurHash3 takes a 32-bit seed: a wider one is refused, never cut.
  if (!settings.seed) {
    raise_as(Failure::kParameter, "seed=None (this process's keys) applies to hash='kavrine' only");
    return false;
  }
  return !out_of_range("seed", *settings.seed, 0, UINT32_MAX);
}

// Imports the errors module and keeps one reference per class. Slots that are already filled keep
// their first class, and the new reference is dropped. A missing name stops the loop, but classes
// stored before it stay in place.
bool load_exception_classes() {
  PyObject* errors = PyImport_ImportModule("kavrine_sketch._errors");
  if (errors == nullptr) return false;
  const struct {
    const char* name;
    PyObject** slot;
  } classes[] = {{"ParameterError", &g_parameter_error},
                 {"InputError", &g_input_error},
                 {"FileError", &g_file_error},
                 {"InternalError", &g_internal_error}};
  bool ok = true;
  for (const auto& c : classes) {
    if (!ok) break;
    PyObject* cls = PyObject_GetAttrString(errors, c.name);
    ok = cls != nullptr;
    if (ok && *c.slot == nullptr) {
      *c.slot = cls;  // kept for good, as the module that defines it
    } else {
      Py_XDECREF(cls);
    }
  }
  Py_DECREF(errors);
  return ok;
}

// Always returns nullptr so callers can `return raise_as(...)`. Invalid UTF-8 is replaced, and if
// decoding itself fails, that error is left set instead.
PyObject* raise_as(Failure kind, std::string_view message) {
  PyObject* value =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (value == nullptr) return nullptr;
  PyErr_SetObject(class_of(kind), value);
  Py_DECREF(value);
  return nullptr;
}

PyObject* raise_as(Failure kind, const Error& error) { return raise_as(kind, error.message()); }

PyObject* raise_file_error(int error_number, PyObject* path) {
  // PyErr_SetFromErrno reads errno, so the code must be stored there first.
  errno = error_number;
  // FileError.__new__ picks the subclass that is also the built-in class of this errno
  // (FileNotFoundError, IsADirectoryError, ...), as OSError itself does.
  if (path != nullptr) return PyErr_SetFromErrnoWithFilenameObject(g_file_error, path);
  return PyErr_SetFromErrno(g_file_error);
}

// Acts only when the pending exception matches internal_failure_class, replacing it with
// InternalError and keeping its str() text. Any other pending exception is left untouched. If
// str() fails, a fixed message is used instead.
void translate_internal_failure() {
  PyObject* internal = internal_failure_class();
  if (internal == nullptr || !PyErr_ExceptionMatches(internal)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
  if (text != nullptr) {
    PyErr_SetObject(g_internal_error, text);
    Py_DECREF(text);
  } else {
    PyErr_Clear();
    PyErr_SetString(g_internal_error, "internal failure in kavrine_sketch");
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

// Copies `size` bytes into a new bytes object, or returns nullptr with the error set.
PyObject* bytes_of(const void* data, std::size_t size) {
  return PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size));
}

}  // namespace kavrine::py::sketch
