// What the files of kavrine_sketch._native share: the sketch parameters as one struct, the named
// enums, the package's exception classes, and the entry points the module's table lists.
//
// kavrine_sketch._native is the compiled half of kavrine_sketch, private to it: the Python package
// validates every argument first (SketchParams checks the parameters once), and this layer
// converts them through the shared binder (args.hpp, numpy_bridge.hpp), checks what crosses into
// the core exactly (enum values, the murmur3 seed's width), releases the lock around the core and
// maps failures to the package's exceptions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "collection_file.hpp"
#include "compare.hpp"
#include "error.hpp"
#include "python.hpp"
#include "stream_sketch.hpp"

namespace kavrine::py::sketch {

// -- named enums ----------------------------------------------------------------------------

// A name of an enum value as Python spells it. The module exports each table as a dict
// name -> value (HASH_KINDS, ESTIMATORS); the package checks them against its own names at import.
template <class E>
struct EnumName {
  const char* name;
  E value;
};

inline constexpr EnumName<HashKind> kHashKinds[] = {
    {"kavrine", HashKind::kKavrine},
    {"murmur3", HashKind::kMurmur3},
};

inline constexpr EnumName<Estimator> kEstimators[] = {
    {"mash", Estimator::kMash},
    {"jaccard", Estimator::kJaccard},
    {"containment", Estimator::kContainment},
    {"bounded-walk-mash", Estimator::kBoundedWalkMash},
    {"bounded-walk-jaccard", Estimator::kBoundedWalkJaccard},
};

// The table as a new dict name -> int, or nullptr with the exception set.
template <class E, std::size_t N>
PyObject* enum_dict(const EnumName<E> (&table)[N]) {
  PyObject* dict = PyDict_New();
  for (std::size_t i = 0; dict != nullptr && i < N; ++i) {
    PyObject* value = PyLong_FromLong(static_cast<long>(table[i].value));
    if (value == nullptr || PyDict_SetItemString(dict, table[i].name, value) < 0) Py_CLEAR(dict);
    Py_XDECREF(value);
  }
  return dict;
}

// The estimator whose value is exactly `obj` (an int of the ESTIMATORS table); ParameterError
// "unknown estimator N" otherwise.
bool convert_estimator(PyObject* obj, const char* param, Estimator& out);

// -- the sketch parameters ------------------------------------------------------------------

// A kavrine_sketch.SketchParams converted once: every value is in its range (the Python object
// was checked when made; the binding checks again what the core relies on).
struct SketchSettings {
  std::uint64_t k = 21;
  std::uint64_t num_hashes = 1024;
  HashKind hash = HashKind::kKavrine;
  std::optional<std::uint64_t> seed = 42;  // nullopt: the process keys (kavrine hash only)
  std::uint64_t min_count = 1;

  // The key source of the sketcher, for settings that check_sketchable accepted. The seeded keys
  // are derived on each call (a few multiplications); the process keys are created on first use.
  KmerHashing hashing() const;
  // The parameters a collection file records (a seeded collection only).
  CollectionParams collection() const;
};

// Reads k, num_hashes, seed, hash and min_count of `obj` (a SketchParams). False with the
// exception set: ParameterError for a value outside what the core takes (k 1..32, num_hashes
// 1..2^32, min_count >= 1, a hash name that is not exactly one of HASH_KINDS), TypeError for a
// value of the wrong type. The seed is kept whole (a collection file records 64 bits).
bool convert_sketch_params(PyObject* obj, const char* param, SketchSettings& out);

// Whether these settings can hash k-mers: a murmur3 seed must be given and below 2^32 (ParameterError
// otherwise). Checked where the seed is narrowed, never cut.
bool check_sketchable(const SketchSettings& settings);

// The arrays of a collection as the Python layer made them consistent: params, lengths,
// hash_offsets, hashes, name_offsets, names, the optional comment_offsets (None: no comment) and
// comments, and the optional min_counts (None: params' min_count for every sketch) at
// arguments[0..9) (viewed, not copied: the caller's BoundArguments keeps them).
// False with ParameterError for seed=None sketches or arrays that do not fit together.
bool read_collection_arrays(PyObject* const* arguments, CollectionArrays& a);
// The parameter names of the functions that take those arrays (kCollectionArrays), and of those
// that take a path first (kPathAndCollectionArrays): the collection file's and Mash's writers.
extern const char* const kCollectionArrays[9];
extern const char* const kPathAndCollectionArrays[10];

// Writes what `produce` gives its sink into the file at `path` (created or truncated, mode 0666
// less the umask) and syncs it; returns 0, or the errno of the first failure (the rest of the
// bytes are then dropped). Runs without the lock; the caller renames the file into place.
using ByteSink = std::function<void(const void*, std::size_t)>;
int write_file(const std::string& path, const std::function<void(const ByteSink&)>& produce);

// -- the package's exceptions ---------------------------------------------------------------

// Imports kavrine_sketch._errors and keeps its classes (module initialisation); false with the
// exception set.
bool load_exception_classes();

enum class Failure { kParameter, kInput, kFile, kInternal };

// Raises the package's class for `kind` with `message`; returns nullptr (entry points return it).
PyObject* raise_as(Failure kind, std::string_view message);
// Raises the package's class for `kind` with the message of `error` (its outermost message).
PyObject* raise_as(Failure kind, const Error& error);
// FileError(errno, strerror, path): the subclass of the built-in OSError for that errno as well.
PyObject* raise_file_error(int error_number, PyObject* path);

// A pending internal failure of the binder or the core (kavrine's InternalFailure) becomes the
// package's InternalError with its text; any other pending exception stays. Called on every
// failed return of an entry point, so the failures this package reports are its own.
void translate_internal_failure();

// The entry point `F` with internal failures translated.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* guarded(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* result = F(self, args, kwargs);
  if (result == nullptr) translate_internal_failure();
  return result;
}

template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* guarded_noargs(PyObject* self, PyObject* unused) {
  PyObject* result = F(self, unused);
  if (result == nullptr) translate_internal_failure();
  return result;
}

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
constexpr PyCFunction with_keywords() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded<F>));
}

template <PyObject* (*F)(PyObject*, PyObject*)>
constexpr PyCFunction without_arguments() {
  return &guarded_noargs<F>;
}

// A new bytes object holding `size` bytes at `data`, or nullptr with the exception set.
PyObject* bytes_of(const void* data, std::size_t size);

// -- the rooms ------------------------------------------------------------------------------

// sketcher.cpp: the StreamSketcher type, created once.
PyTypeObject* stream_sketcher_type();

// fasta.cpp
PyObject* plan_parts(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* read_fasta(PyObject*, PyObject* args, PyObject* kwargs);

// comparison.cpp
PyObject* distances(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* pairs(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* mash_pvalue(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* binomial_upper_tail(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* default_threads(PyObject*, PyObject*);

// collection.cpp
PyObject* check_collection(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* check_collection_arrays(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* encode_collection(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* collection_header(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* write_collection_file(PyObject*, PyObject* args, PyObject* kwargs);

// msh.cpp
PyObject* read_msh(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* encode_msh(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* write_msh_file(PyObject*, PyObject* args, PyObject* kwargs);

}  // namespace kavrine::py::sketch
