// The collection file: checking saved bytes and arrays, encoding, writing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "args.hpp"
#include "binding.hpp"
#include "errors.hpp"
#include "numpy_bridge.hpp"

namespace kavrine::py::sketch {

namespace {

// Sets dict[key] = value and releases value; false when value is null or the store fails.
bool put(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  const bool ok = PyDict_SetItemString(dict, key, value) == 0;
  Py_DECREF(value);
  return ok;
}

const char* hash_name(std::uint32_t kind) {
  for (const auto& entry : kHashKinds) {
    if (static_cast<std::uint32_t>(entry.value) == kind) return entry.name;
  }
  return nullptr;  // check_collection accepts known kinds only
}

// {"params": {k, num_hashes, seed, hash, min_count}, "canonical", "count", "total_hashes",
// "names_bytes", "lengths_at", "min_counts_at", "hash_offsets_at", "name_offsets_at",
// "hashes_at", "names_at", "file_size"}: the layout of a checked collection, offsets in bytes
// (min_count 0 and min_counts_at > 0: one min_count per sketch).
PyObject* layout_dict(const CollectionLayout& l) {
  const char* hash = hash_name(l.params.hash_kind);
  if (hash == nullptr)
    return raise_as(Failure::kInternal, "a checked collection has an unknown hash kind");
  PyObject* params = PyDict_New();
  if (params == nullptr) return nullptr;
  bool ok = put(params, "k", PyLong_FromUnsignedLong(l.params.k)) &&
            put(params, "num_hashes", PyLong_FromUnsignedLongLong(l.params.num_hashes)) &&
            put(params, "seed", PyLong_FromUnsignedLongLong(l.params.seed)) &&
            put(params, "hash", PyUnicode_FromString(hash)) &&
            put(params, "min_count", PyLong_FromUnsignedLongLong(l.params.min_count));
  PyObject* layout = ok ? PyDict_New() : nullptr;
  ok = layout != nullptr && PyDict_SetItemString(layout, "params", params) == 0;
  Py_DECREF(params);
  const struct {
    const char* name;
    std::uint64_t value;
  } fields[] = {{"count", l.count},
                {"total_hashes", l.total_hashes},
                {"names_bytes", l.names_bytes},
                {"lengths_at", l.lengths_at},
                {"min_counts_at", l.min_counts_at},
                {"hash_offsets_at", l.hash_offsets_at},
                {"name_offsets_at", l.name_offsets_at},
                {"hashes_at", l.hashes_at},
                {"names_at", l.names_at},
                {"file_size", l.file_size}};
  for (const auto& f : fields) ok = ok && put(layout, f.name, PyLong_FromUnsignedLongLong(f.value));
  ok = ok && put(layout, "canonical", PyBool_FromLong(l.params.canonical ? 1 : 0));
  const struct {
    const char* name;
    std::uint64_t value;
  } comments[] = {{"comment_offsets_at", l.comment_offsets_at},
                  {"comments_at", l.comments_at},
                  {"comments_bytes", l.comments_bytes}};
  for (const auto& f : comments) ok = ok && put(layout, f.name, PyLong_FromUnsignedLongLong(f.value));
  ok = ok && put(layout, "has_comments", PyBool_FromLong(l.has_comments ? 1 : 0));
  if (!ok) Py_XDECREF(layout);
  return ok ? layout : nullptr;
}

const char* const kCheckParams[] = {"words", "size"};
const char* const kCheckArraysParams[] = {"params", "hash_offsets", "hashes"};

}  // namespace

const char* const kCollectionArrays[9] = {"params",          "lengths",      "hash_offsets",
                                          "hashes",          "name_offsets", "names",
                                          "comment_offsets", "comments",     "min_counts"};
const char* const kPathAndCollectionArrays[10] = {"path",         "params",          "lengths",
                                                  "hash_offsets", "hashes",          "name_offsets",
                                                  "names",        "comment_offsets", "comments",
                                                  "min_counts"};

bool read_collection_arrays(PyObject* const* arguments, CollectionArrays& a) {
  SketchSettings settings;
  std::span<const std::uint64_t> lengths, hash_offsets, hashes, name_offsets, min_counts;
  PyObject* const per_sketch = arguments[8];
  const bool has_min_counts = per_sketch != nullptr && per_sketch != Py_None;
  if ((has_min_counts && !view_u64_array(per_sketch, "min_counts", min_counts)) ||
      !convert_sketch_params(arguments[0], "params", settings) ||
      !view_u64_array(arguments[1], "lengths", lengths) ||
      !view_u64_array(arguments[2], "hash_offsets", hash_offsets) ||
      !view_u64_array(arguments[3], "hashes", hashes) ||
      !view_u64_array(arguments[4], "name_offsets", name_offsets) ||
      !convert_bytes(arguments[5], "names", a.names)) {
    return false;
  }
  if (!settings.seed) {
    raise_as(Failure::kParameter,
             "sketches made with seed=None use this process's own hash keys "
             "and mean nothing in another process: sketch with a seed to save them");
    return false;
  }
  const std::uint64_t n = lengths.size();
  if (hash_offsets.size() != n + 1 || name_offsets.size() != n + 1 || hash_offsets[n] != hashes.size() ||
      name_offsets[n] != a.names.size() || (has_min_counts && min_counts.size() != n)) {
    raise_as(Failure::kParameter, "inconsistent collection arrays");
    return false;
  }
  a.params = settings.collection();
  a.count = n;
  a.lengths = lengths.data();
  if (has_min_counts) {
    a.params.min_count = 0;
    a.min_counts = min_counts.data();
  }
  a.hash_offsets = hash_offsets.data();
  a.hashes = hashes.data();
  a.name_offsets = name_offsets.data();
  // Optional: the comments' offsets (None when every comment is empty) and bytes.
  if (arguments[6] == nullptr || arguments[6] == Py_None) return true;
  std::span<const std::uint64_t> comment_offsets;
  if (!view_u64_array(arguments[6], "comment_offsets", comment_offsets) ||
      !convert_bytes(arguments[7], "comments", a.comments)) {
    return false;
  }
  if (comment_offsets.size() != n + 1 || comment_offsets[n] != a.comments.size() || a.comments.empty()) {
    raise_as(Failure::kParameter, "inconsistent collection arrays");
    return false;
  }
  a.comment_offsets = comment_offsets.data();
  return true;
}

int write_file(const std::string& path, const std::function<void(const ByteSink&)>& produce) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int error_number = 0;
  produce([&](const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0 && error_number == 0) {
      const ssize_t n = ::write(fd, p, size);
      if (n < 0) {
        if (errno != EINTR) error_number = errno;
        continue;
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  });
  if (error_number == 0 && ::fsync(fd) != 0 && errno != EINVAL) error_number = errno;
  if (::close(fd) != 0 && error_number == 0) error_number = errno;
  return error_number;
}

// check_collection(words, size) -> layout dict; InputError naming what is wrong. `words` is a
// uint64 array holding the collection's `size` bytes (at most 8 * len(words)); the check reads
// those bytes in place, with the lock released, so what it accepts is what the caller then uses.
PyObject* check_collection(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"check_collection()", kCheckParams, 2, 2};
  BoundArguments<2> bound;
  if (!bind_arguments(kSig, args, kwargs, bound)) return nullptr;
  std::span<const std::uint64_t> words;
  std::uint64_t size = 0;
  if (!view_u64_array(bound[0], "words", words) || !convert_u64(bound[1], "size", size)) return nullptr;
  if (size > 8 * words.size()) return raise_as(Failure::kParameter, "size beyond the buffer");
  std::optional<Result<CollectionLayout>> result;
  if (!run_core(true, [&] {
        result.emplace(
            kavrine::check_collection(reinterpret_cast<const unsigned char*>(words.data()), size));
      })) {
    return nullptr;
  }
  if (!result->ok()) return raise_as(Failure::kInput, result->error());
  return layout_dict(result->value());
}

// check_collection_arrays(params, hash_offsets, hashes) -> None; ParameterError naming the first
// rule the parameters or the sketches break (see the core's check_collection_arrays). The arrays
// are read with the lock held: they may be the caller's.
PyObject* check_collection_arrays(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"check_collection_arrays()", kCheckArraysParams, 3, 3};
  BoundArguments<3> bound;
  if (!bind_arguments(kSig, args, kwargs, bound)) return nullptr;
  SketchSettings settings;
  std::span<const std::uint64_t> hash_offsets, hashes;
  if (!convert_sketch_params(bound[0], "params", settings) ||
      !view_u64_array(bound[1], "hash_offsets", hash_offsets) ||
      !view_u64_array(bound[2], "hashes", hashes)) {
    return nullptr;
  }
  if (hash_offsets.empty()) {
    return raise_as(Failure::kParameter, "no sketch offsets (a collection of n sketches has n + 1)");
  }
  CollectionArrays arrays;
  arrays.params = settings.collection();
  arrays.hash_offsets = hash_offsets.data();
  arrays.hashes = hashes.data();
  arrays.count = hash_offsets.size() - 1;
  std::optional<Error> error;
  if (!run_core(false, [&] { error = kavrine::check_collection_arrays(arrays, hashes.size()); }))
    return nullptr;
  if (error) return raise_as(Failure::kParameter, *error);
  Py_RETURN_NONE;
}

// encode_collection(params, lengths, hash_offsets, hashes, name_offsets, names, comment_offsets=None,
// comments=b"", min_counts=None)
// -> bytes of the file.
PyObject* encode_collection(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"encode_collection()", kCollectionArrays, 9, 6};
  BoundArguments<9> bound;
  CollectionArrays arrays;
  if (!bind_arguments(kSig, args, kwargs, bound) || !read_collection_arrays(bound.slots(), arrays))
    return nullptr;
  std::string bytes;
  if (!run_core(true, [&] { bytes = kavrine::encode_collection(arrays); })) return nullptr;
  return bytes_of(bytes.data(), bytes.size());
}

// collection_header(params, lengths, hash_offsets, hashes, name_offsets, names, comment_offsets=None,
// comments=b"", min_counts=None)
// -> the 96 header
// bytes of the file: its checksum covers every array, so the header identifies the content.
PyObject* collection_header(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"collection_header()", kCollectionArrays, 9, 6};
  BoundArguments<9> bound;
  CollectionArrays arrays;
  if (!bind_arguments(kSig, args, kwargs, bound) || !read_collection_arrays(bound.slots(), arrays))
    return nullptr;
  std::string header;
  if (!run_core(true, [&] { header = kavrine::collection_header(arrays); })) return nullptr;
  return bytes_of(header.data(), header.size());
}

// write_collection_file(path, params, lengths, hash_offsets, hashes, name_offsets, names,
// comment_offsets=None, comments=b"", min_counts=None) writes the file at `path` (created or truncated) with the lock released and syncs it; the caller
// renames it into place. FileError (errno and path kept) when it cannot be written.
PyObject* write_collection_file(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"write_collection_file()", kPathAndCollectionArrays, 10, 7};
  BoundArguments<10> bound;
  std::string path;
  CollectionArrays arrays;
  if (!bind_arguments(kSig, args, kwargs, bound) || !convert_path(bound[0], "path", path) ||
      !read_collection_arrays(bound.slots() + 1, arrays)) {
    return nullptr;
  }
  int error_number = 0;
  const bool returned = run_core(true, [&] {
    error_number = write_file(path, [&](const ByteSink& sink) { write_collection(arrays, sink); });
  });
  if (!returned) return nullptr;
  if (error_number != 0) return raise_file_error(error_number, bound[0]);
  Py_RETURN_NONE;
}

}  // namespace kavrine::py::sketch
