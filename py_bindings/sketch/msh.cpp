// Mash sketch files (.msh): reading one into arrays, encoding and writing a collection as one.
#include <optional>
#include <string>

#include "args.hpp"
#include "binding.hpp"
#include "errors.hpp"
#include "msh_file.hpp"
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

PyObject* words_bytes(const std::vector<std::uint64_t>& v) { return bytes_of(v.data(), 8 * v.size()); }

// {"k", "sketch_size", "seed", "canonical", "preserve_case", "alphabet", and as bytes: "lengths",
// "hash_offsets", "hashes" (uint64 each), "name_offsets", "names", "comment_offsets", "comments"}.
// Takes over the reference to `hashes` (the bytes of the hashes), on failure too.
PyObject* sketches_dict(const MshSketches& m, PyObject* hashes) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) {
    Py_DECREF(hashes);
    return nullptr;
  }
  const MshParams& p = m.params;
  const bool ok = put(dict, "hashes", hashes) && put(dict, "k", PyLong_FromUnsignedLong(p.k)) &&
                  put(dict, "sketch_size", PyLong_FromUnsignedLong(p.sketch_size)) &&
                  put(dict, "seed", PyLong_FromUnsignedLong(p.seed)) &&
                  put(dict, "canonical", PyBool_FromLong(p.canonical ? 1 : 0)) &&
                  put(dict, "preserve_case", PyBool_FromLong(p.preserve_case ? 1 : 0)) &&
                  put(dict, "alphabet", bytes_of(p.alphabet.data(), p.alphabet.size())) &&
                  put(dict, "lengths", words_bytes(m.lengths)) &&
                  put(dict, "hash_offsets", words_bytes(m.hash_offsets)) &&
                  put(dict, "name_offsets", words_bytes(m.name_offsets)) &&
                  put(dict, "names", bytes_of(m.names.data(), m.names.size())) &&
                  put(dict, "comment_offsets", words_bytes(m.comment_offsets)) &&
                  put(dict, "comments", bytes_of(m.comments.data(), m.comments.size()));
  if (!ok) Py_CLEAR(dict);
  return dict;
}

// The Mash arrays of a collection (params, lengths, hash_offsets, hashes, name_offsets, names at
// arguments[0..6)), checked to fit a Mash file: murmur3 sketches with a sketch size below 2^32.
// False with the exception set.
bool read_msh_arrays(PyObject* const* arguments, CollectionArrays& c, MshArrays& m) {
  if (!read_collection_arrays(arguments, c)) return false;
  if (c.params.hash_kind != static_cast<std::uint32_t>(HashKind::kMurmur3)) {
    raise_as(Failure::kParameter, "a Mash sketch file holds murmur3 sketches only");
    return false;
  }
  if (c.params.num_hashes > 0xffffffffu || c.params.seed > 0xffffffffu) {
    raise_as(Failure::kParameter, "a Mash sketch file records a sketch size and seed below 2^32");
    return false;
  }
  m.params.k = c.params.k;
  m.params.sketch_size = static_cast<std::uint32_t>(c.params.num_hashes);
  m.params.seed = static_cast<std::uint32_t>(c.params.seed);
  m.params.canonical = c.params.canonical;
  m.count = c.count;
  m.lengths = c.lengths;
  m.hash_offsets = c.hash_offsets;
  m.hashes = c.hashes;
  m.name_offsets = c.name_offsets;
  m.names = c.names;
  m.comment_offsets = c.comment_offsets;
  m.comments = c.comments;
  return true;
}

// Whether `m` can be written; ParameterError naming why not otherwise. Reads every hash (k <= 16).
bool check_writable(const MshArrays& m) {
  std::optional<Result<std::uint64_t>> size;
  if (!run_core(true, [&] { size.emplace(msh_file_size(m)); })) return false;
  if (!size->ok()) {
    raise_as(Failure::kParameter, size->error());
    return false;
  }
  return true;
}

const char* const kReadParams[] = {"words", "size"};

}  // namespace

// read_msh(words, size) -> dict (see sketches_dict); InputError naming what is wrong. `words` is a
// uint64 array holding the file's `size` bytes, read in place with the lock released.
PyObject* read_msh(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"read_msh()", kReadParams, 2, 2};
  BoundArguments<2> bound;
  if (!bind_arguments(kSig, args, kwargs, bound)) return nullptr;
  std::span<const std::uint64_t> words;
  std::uint64_t size = 0;
  if (!view_u64_array(bound[0], "words", words) || !convert_u64(bound[1], "size", size)) return nullptr;
  if (size > 8 * words.size()) return raise_as(Failure::kParameter, "size beyond the buffer");
  std::optional<Result<MshSketches>> result;
  if (!run_core(true, [&] {
        result.emplace(kavrine::read_msh(reinterpret_cast<const unsigned char*>(words.data()), size));
      })) {
    return nullptr;
  }
  if (!result->ok()) return raise_as(Failure::kInput, result->error());
  const MshSketches& found = result->value();
  // The hashes go straight from the file's words into the bytes object returned: one copy.
  const std::uint64_t total = found.hash_offsets.back();
  PyObject* hashes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(8 * total));
  if (hashes == nullptr) return nullptr;
  auto* out = reinterpret_cast<unsigned char*>(PyBytes_AsString(hashes));
  if (!run_core(true, [&] {
        copy_msh_hashes(found, reinterpret_cast<const unsigned char*>(words.data()), out);
      })) {
    Py_DECREF(hashes);
    return nullptr;
  }
  return sketches_dict(found, hashes);
}

// encode_msh(params, lengths, hash_offsets, hashes, name_offsets, names, ...) -> the bytes of the
// Mash file (the arguments of encode_collection; min_counts is not recorded: Mash records none);
// ParameterError when the collection cannot be one.
PyObject* encode_msh(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"encode_msh()", kCollectionArrays, 9, 6};
  BoundArguments<9> bound;
  CollectionArrays collection;
  MshArrays arrays;
  if (!bind_arguments(kSig, args, kwargs, bound) ||
      !read_msh_arrays(bound.slots(), collection, arrays) || !check_writable(arrays)) {
    return nullptr;
  }
  std::string bytes;
  if (!run_core(true, [&] { bytes = kavrine::encode_msh(arrays); })) return nullptr;
  return bytes_of(bytes.data(), bytes.size());
}

// write_msh_file(path, params, lengths, hash_offsets, hashes, name_offsets, names) writes the Mash
// file at `path` (created or truncated) with the lock released and syncs it; the caller renames it
// into place. ParameterError as encode_msh; FileError (errno and path kept) when it cannot be
// written.
PyObject* write_msh_file(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"write_msh_file()", kPathAndCollectionArrays, 10, 7};
  BoundArguments<10> bound;
  std::string path;
  CollectionArrays collection;
  MshArrays arrays;
  if (!bind_arguments(kSig, args, kwargs, bound) || !convert_path(bound[0], "path", path) ||
      !read_msh_arrays(bound.slots() + 1, collection, arrays) || !check_writable(arrays)) {
    return nullptr;
  }
  int error_number = 0;
  if (!run_core(true, [&] {
        error_number = write_file(path, [&](const ByteSink& sink) { write_msh(arrays, sink); });
      })) {
    return nullptr;
  }
  if (error_number != 0) return raise_file_error(error_number, bound[0]);
  Py_RETURN_NONE;
}

}  // namespace kavrine::py::sketch
