// kavrine_sketch._native: the compiled half of kavrine_sketch. Private: the Python package
// validates every argument and shapes the results; this layer converts, releases the lock around
// the core, and maps failures to exceptions.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection_file.hpp"
#include "compare.hpp"
#include "errors.hpp"
#include "io.hpp"
#include "pool.hpp"
#include "python.hpp"
#include "sketch.hpp"
#include "fasta_parts.hpp"
#include "stream_sketch.hpp"

namespace kavrine::py {

namespace {

// -- small conversions ------------------------------------------------------------------------

bool as_u64(PyObject* obj, std::uint64_t& out) {
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return false;
  out = v;
  return true;
}

// A bytes object's buffer (valid while the caller holds the object).
bool as_bytes(PyObject* obj, std::string_view& out) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// A one-dimensional contiguous NumPy array of little-endian uint64 (typestr "<u8"), read through
// its __array_interface__ (the limited API of 3.8 has no buffer protocol). The pointer is valid
// while the caller holds the array.
bool as_u64_array(PyObject* obj, const std::uint64_t*& data, std::uint64_t& count) {
  PyObject* iface = PyObject_GetAttrString(obj, "__array_interface__");
  if (iface == nullptr) return false;
  bool ok = false;
  PyObject* typestr = PyDict_Check(iface) ? PyDict_GetItemString(iface, "typestr") : nullptr;
  PyObject* shape = PyDict_Check(iface) ? PyDict_GetItemString(iface, "shape") : nullptr;
  PyObject* strides = PyDict_Check(iface) ? PyDict_GetItemString(iface, "strides") : nullptr;
  PyObject* where = PyDict_Check(iface) ? PyDict_GetItemString(iface, "data") : nullptr;
  if (typestr == nullptr || shape == nullptr || where == nullptr ||
      PyUnicode_CompareWithASCIIString(typestr, "<u8") != 0 || !PyTuple_Check(shape) ||
      PyTuple_Size(shape) != 1 || (strides != nullptr && strides != Py_None) ||
      !PyTuple_Check(where) || PyTuple_Size(where) != 2) {
    PyErr_SetString(PyExc_TypeError, "expected a contiguous one-dimensional uint64 array");
  } else {
    std::uint64_t n = 0, address = 0;
    if (as_u64(PyTuple_GetItem(shape, 0), n) && as_u64(PyTuple_GetItem(where, 0), address)) {
      data = reinterpret_cast<const std::uint64_t*>(static_cast<std::uintptr_t>(address));
      count = n;
      ok = true;
    }
  }
  Py_DECREF(iface);
  return ok;
}

// A writable float64 array (typestr "<f8") with `count` elements, through __array_interface__.
bool as_f64_out(PyObject* obj, double*& data, std::uint64_t count) {
  PyObject* iface = PyObject_GetAttrString(obj, "__array_interface__");
  if (iface == nullptr) return false;
  bool ok = false;
  PyObject* typestr = PyDict_Check(iface) ? PyDict_GetItemString(iface, "typestr") : nullptr;
  PyObject* strides = PyDict_Check(iface) ? PyDict_GetItemString(iface, "strides") : nullptr;
  PyObject* where = PyDict_Check(iface) ? PyDict_GetItemString(iface, "data") : nullptr;
  PyObject* shape = PyDict_Check(iface) ? PyDict_GetItemString(iface, "shape") : nullptr;
  std::uint64_t address = 0, elements = 1;
  bool shape_ok = shape != nullptr && PyTuple_Check(shape);
  for (Py_ssize_t i = 0; shape_ok && i < PyTuple_Size(shape); ++i) {
    std::uint64_t d = 0;
    shape_ok = as_u64(PyTuple_GetItem(shape, i), d);
    elements *= d;
  }
  if (typestr == nullptr || where == nullptr || !shape_ok ||
      PyUnicode_CompareWithASCIIString(typestr, "<f8") != 0 ||
      (strides != nullptr && strides != Py_None) || !PyTuple_Check(where) ||
      PyTuple_Size(where) != 2 || PyObject_IsTrue(PyTuple_GetItem(where, 1)) != 0 ||
      elements != count || !as_u64(PyTuple_GetItem(where, 0), address)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected a writable contiguous float64 array of the result's size");
  } else {
    data = reinterpret_cast<double*>(static_cast<std::uintptr_t>(address));
    ok = true;
  }
  Py_DECREF(iface);
  return ok;
}

PyObject* value_error(const Error& error) {
  raise_error(PyExc_ValueError, error);
  return nullptr;
}

// -- StreamSketcher -----------------------------------------------------------------------------

struct StreamObject {
  PyObject_HEAD
  StreamSketcher* sketcher;
  ScreenTable* screen;  // owned; counts reference values seen (screening), or nullptr
  std::atomic<bool>* busy;  // one call at a time: the core object is not thread-safe
};

PyTypeObject* g_stream_type = nullptr;

StreamObject* stream_receiver(PyObject* self) {
  auto* s = reinterpret_cast<StreamObject*>(self);
  if (s->sketcher == nullptr) {
    PyErr_SetString(PyExc_ValueError, "the sketcher is not initialised");
    return nullptr;
  }
  return s;
}

// Claims the sketcher for one call; false with RuntimeError when another thread is inside.
class Claim {
 public:
  explicit Claim(StreamObject* s) : s_(s), ok_(!s->busy->exchange(true)) {
    if (!ok_) PyErr_SetString(PyExc_RuntimeError, "the sketcher is in use by another thread");
  }
  ~Claim() {
    if (ok_) s_->busy->store(false);
  }
  bool ok() const { return ok_; }

 private:
  StreamObject* s_;
  bool ok_;
};

int StreamSketcher_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"k", "num_hashes", "hash_kind", "seed", "min_count", "per_record",
                                 "screen", nullptr};
  unsigned long long k = 0, num_hashes = 0, min_count = 0;
  int hash_kind = 0, per_record = 0;
  PyObject* seed = nullptr;
  PyObject* screen = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "KKiOKp|O", const_cast<char**>(kNames), &k,
                                   &num_hashes, &hash_kind, &seed, &min_count, &per_record, &screen)) {
    return -1;
  }
  const std::uint64_t* screen_hashes = nullptr;
  std::uint64_t screen_count = 0;
  if (screen != Py_None && !as_u64_array(screen, screen_hashes, screen_count)) return -1;
  StreamOptions options;
  options.k = k;
  options.num_hashes = num_hashes;
  options.min_count = min_count;
  options.per_record = per_record != 0;
  options.hashing.kind = hash_kind == 1 ? HashKind::kMurmur3 : HashKind::kKavrine;
  std::uint64_t seed_value = 0;
  if (seed != Py_None && !as_u64(seed, seed_value)) return -1;
  if (options.hashing.kind == HashKind::kMurmur3) {
    options.hashing.murmur_seed = static_cast<std::uint32_t>(seed_value);
  }
  auto* s = reinterpret_cast<StreamObject*>(self);
  if (s->sketcher != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the sketcher is initialised already");
    return -1;
  }
  const bool made = run_core(false, [&] {
    if (options.hashing.kind == HashKind::kKavrine) {
      options.hashing.keys = seed == Py_None ? process_hash_keys() : seeded_keys(seed_value);
    }
    std::unique_ptr<ScreenTable> table;
    if (screen_hashes != nullptr) {
      table = std::make_unique<ScreenTable>(std::span<const std::uint64_t>(screen_hashes, screen_count));
      options.screen = table.get();
    }
    auto sketcher = std::make_unique<StreamSketcher>(options);
    s->busy = new std::atomic<bool>(false);
    s->sketcher = sketcher.release();
    s->screen = table.release();
  });
  return made ? 0 : -1;
}

void StreamSketcher_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<StreamObject*>(self);
  delete s->sketcher;
  delete s->screen;
  delete s->busy;
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// feed(data: bytes, start: int, stop: int): reads data[start:stop] with the lock released.
PyObject* StreamSketcher_feed(PyObject* self, PyObject* args) {
  PyObject* data = nullptr;
  Py_ssize_t start = 0, stop = 0;
  if (!PyArg_ParseTuple(args, "O!nn", &PyBytes_Type, &data, &start, &stop)) return nullptr;
  StreamObject* s = stream_receiver(self);
  if (s == nullptr) return nullptr;
  std::string_view text;
  if (!as_bytes(data, text)) return nullptr;
  if (start < 0 || stop < start || static_cast<std::size_t>(stop) > text.size()) {
    PyErr_SetString(PyExc_IndexError, "piece out of range");
    return nullptr;
  }
  Claim claim(s);
  if (!claim.ok()) return nullptr;
  Py_INCREF(data);  // held until the core no longer reads the buffer
  std::optional<Error> failure;
  const bool returned = run_core(true, [&] {
    failure = s->sketcher->feed(text.substr(static_cast<std::size_t>(start),
                                            static_cast<std::size_t>(stop - start)));
  });
  Py_DECREF(data);
  if (!returned) return nullptr;
  if (failure) return value_error(*failure);
  Py_RETURN_NONE;
}

// feed_file(fd: int, start: int, stop: int): reads bytes [start, stop) of an open file with the lock
// released, in blocks; OSError when the file cannot be read or ends early.
PyObject* StreamSketcher_feed_file(PyObject* self, PyObject* args) {
  int fd = -1;
  long long start = 0, stop = 0;
  if (!PyArg_ParseTuple(args, "iLL", &fd, &start, &stop)) return nullptr;
  StreamObject* s = stream_receiver(self);
  if (s == nullptr) return nullptr;
  if (start < 0 || stop < start) {
    PyErr_SetString(PyExc_IndexError, "range out of order");
    return nullptr;
  }
  Claim claim(s);
  if (!claim.ok()) return nullptr;
  std::optional<Error> failure;
  int error_number = 0;
  bool short_file = false;
  const bool returned = run_core(true, [&] {
    // One buffer per thread, reused by every call on it: a fresh buffer per call would be cleared
    // and faulted in for each input (costly per small file). 256 KiB stays in the L2 cache.
    constexpr std::size_t kBlock = std::size_t{256} << 10;
    thread_local const std::unique_ptr<char[]> buffer(new char[kBlock]);
    char* const block = buffer.get();
    auto at = static_cast<off_t>(start);
    while (at < stop && !failure) {
      const auto want = static_cast<std::size_t>(std::min<long long>(kBlock, stop - at));
      const ssize_t got = ::pread(fd, block, want, at);
      if (got < 0) {
        if (errno == EINTR) continue;
        error_number = errno;
        return;
      }
      if (got == 0) {
        short_file = true;
        return;
      }
      failure = s->sketcher->feed(std::string_view(block, static_cast<std::size_t>(got)));
      at += got;
    }
  });
  if (!returned) return nullptr;
  if (error_number != 0) {
    errno = error_number;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  if (short_file) {
    PyErr_SetString(PyExc_OSError, "the file became shorter while it was read");
    return nullptr;
  }
  if (failure) return value_error(*failure);
  Py_RETURN_NONE;
}

// resume(context: bytes, at_line_start: bool): continue a FASTA record another sketcher began.
PyObject* StreamSketcher_resume(PyObject* self, PyObject* args) {
  PyObject* context = nullptr;
  int at_line_start = 0;
  if (!PyArg_ParseTuple(args, "O!p", &PyBytes_Type, &context, &at_line_start)) return nullptr;
  StreamObject* s = stream_receiver(self);
  if (s == nullptr) return nullptr;
  std::string_view text;
  if (!as_bytes(context, text)) return nullptr;
  Claim claim(s);
  if (!claim.ok()) return nullptr;
  if (!run_core(false, [&] { s->sketcher->resume_fasta_record(text, at_line_start != 0); })) return nullptr;
  Py_RETURN_NONE;
}

PyObject* StreamSketcher_finish(PyObject* self, PyObject*) {
  StreamObject* s = stream_receiver(self);
  if (s == nullptr) return nullptr;
  Claim claim(s);
  if (!claim.ok()) return nullptr;
  std::optional<Error> failure;
  if (!run_core(true, [&] { failure = s->sketcher->finish(); })) return nullptr;
  if (failure) return value_error(*failure);
  Py_RETURN_NONE;
}

// A (name, length, records, protein_letters, hashes) tuple; hashes as little-endian uint64 bytes.
PyObject* sketch_tuple(const StreamedSketch& sketch) {
  PyObject* name = PyUnicode_DecodeUTF8(sketch.name.data(), static_cast<Py_ssize_t>(sketch.name.size()), "replace");
  PyObject* hashes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(sketch.hashes.data()),
                                               static_cast<Py_ssize_t>(8 * sketch.hashes.size()));
  PyObject* length = PyLong_FromUnsignedLongLong(sketch.length);
  PyObject* records = PyLong_FromUnsignedLongLong(sketch.records);
  PyObject* protein = PyLong_FromUnsignedLongLong(sketch.protein_letters);
  PyObject* tuple = nullptr;
  if (name != nullptr && hashes != nullptr && length != nullptr && records != nullptr && protein != nullptr) {
    tuple = PyTuple_Pack(5, name, length, records, protein, hashes);
  }
  Py_XDECREF(name);
  Py_XDECREF(hashes);
  Py_XDECREF(length);
  Py_XDECREF(records);
  Py_XDECREF(protein);
  return tuple;
}

PyObject* StreamSketcher_take(PyObject* self, PyObject*) {
  StreamObject* s = stream_receiver(self);
  if (s == nullptr) return nullptr;
  Claim claim(s);
  if (!claim.ok()) return nullptr;
  std::vector<StreamedSketch> sketches;
  if (!run_core(false, [&] { sketches = s->sketcher->take(); })) return nullptr;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(sketches.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < sketches.size(); ++i) {
    PyObject* item = sketch_tuple(sketches[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list;
}

// screen_counts() -> (keys, counts): the distinct reference values ascending and how often each
// was seen, as bytes of uint64.
PyObject* StreamSketcher_screen_counts(PyObject* self, PyObject*) {
  StreamObject* s = stream_receiver(self);
  if (s == nullptr) return nullptr;
  if (s->screen == nullptr) {
    PyErr_SetString(PyExc_ValueError, "the sketcher does not screen");
    return nullptr;
  }
  const auto keys = s->screen->keys();
  const auto counts = s->screen->counts();
  return Py_BuildValue("(y#y#)", reinterpret_cast<const char*>(keys.data()),
                       static_cast<Py_ssize_t>(8 * keys.size()),
                       reinterpret_cast<const char*>(counts.data()),
                       static_cast<Py_ssize_t>(8 * counts.size()));
}

PyObject* StreamSketcher_bytes_read(PyObject* self, void*) {
  StreamObject* s = stream_receiver(self);
  if (s == nullptr) return nullptr;
  return PyLong_FromUnsignedLongLong(s->sketcher->bytes_read());
}

PyMethodDef kStreamMethods[] = {
    {"feed", StreamSketcher_feed, METH_VARARGS, "feed($self, data, start, stop)\n--\n\nRead data[start:stop]."},
    {"feed_file", StreamSketcher_feed_file, METH_VARARGS,
     "feed_file($self, fd, start, stop)\n--\n\nRead bytes [start, stop) of an open file."},
    {"resume", StreamSketcher_resume, METH_VARARGS,
     "resume($self, context, at_line_start)\n--\n\nContinue a FASTA record another sketcher began."},
    {"finish", StreamSketcher_finish, METH_NOARGS, "finish($self)\n--\n\nEnd the input."},
    {"screen_counts", StreamSketcher_screen_counts, METH_NOARGS,
     "screen_counts($self)\n--\n\nThe reference values and how often each was seen."},
    {"take", StreamSketcher_take, METH_NOARGS,
     "take($self)\n--\n\nThe finished sketches: (name, length, records, protein_letters, hashes)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kStreamGetters[] = {
    {"bytes_read", StreamSketcher_bytes_read, nullptr, "Bytes read so far.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kStreamSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(StreamSketcher_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(StreamSketcher_dealloc)},
    {Py_tp_methods, kStreamMethods},
    {Py_tp_getset, kStreamGetters},
    {Py_tp_doc, const_cast<char*>("StreamSketcher(k, num_hashes, hash_kind, seed, min_count, per_record, screen=None)\n--\n\n"
                                  "Sketches of one FASTA or FASTQ text read in pieces.")},
    {0, nullptr},
};

PyType_Spec kStreamSpec = {"kavrine_sketch._native.StreamSketcher", sizeof(StreamObject), 0,
                           Py_TPFLAGS_DEFAULT, kStreamSlots};

// -- parallel parts -----------------------------------------------------------------------------

// Reads the whole file at `path` into `out`: 0, or the errno of the step that failed (EISDIR for
// a directory). The file is read, never mapped: a file truncated or rewritten meanwhile changes
// nothing already read and cannot raise a signal. A file that is not regular (a FIFO, a terminal)
// is read once, to its end.
int read_whole_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else {
    if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    char block[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, block, sizeof block);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      if (n == 0) break;
      out.append(block, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return error;
}

// Runs `work(text)` on the bytes of `source` (a bytes object, or a path read into memory) with the
// lock released; false with the exception set.
template <class F>
bool with_text(PyObject* source, F&& work) {
  if (PyBytes_Check(source)) {
    std::string_view text;
    if (!as_bytes(source, text)) return false;
    Py_INCREF(source);
    const bool ok = run_core(true, [&] { work(text); });
    Py_DECREF(source);
    return ok;
  }
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(source, &encoded)) return false;
  const std::string path = PyBytes_AsString(encoded);
  Py_DECREF(encoded);
  int error_number = 0;
  const bool ok = run_core(true, [&] {
    std::string text;
    error_number = read_whole_file(path, text);
    if (error_number == 0) work(std::string_view(text));
  });
  if (ok && error_number != 0) {
    errno = error_number;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, source);
    return false;
  }
  return ok;
}

// plan_parts(source, k, at_records, part_size) -> [(start, stop, inside_record, at_line_start,
// context)]: where a FASTA text (a bytes object, or the regular file at a path, read near the cuts
// only) may be cut to be sketched in parallel. OSError when the file cannot be read or shrinks.
PyObject* plan_parts(PyObject*, PyObject* args) {
  PyObject* source = nullptr;
  unsigned long long k = 0, part_size = 0;
  int at_records = 0;
  if (!PyArg_ParseTuple(args, "OKpK", &source, &k, &at_records, &part_size)) return nullptr;
  std::vector<FastaPart> parts;
  if (PyBytes_Check(source)) {
    std::string_view text;
    if (!as_bytes(source, text)) return nullptr;
    Py_INCREF(source);
    const bool ok = run_core(true, [&] { parts = plan_fasta_parts(text, k, at_records != 0, part_size); });
    Py_DECREF(source);
    if (!ok) return nullptr;
  } else {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(source, &encoded)) return nullptr;
    const std::string path = PyBytes_AsString(encoded);
    Py_DECREF(encoded);
    int error_number = 0;
    std::optional<Error> failure;
    const bool ok = run_core(true, [&] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        error_number = errno;
        return;
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        error_number = errno;
      } else {
        auto planned = plan_fasta_file_parts(fd, static_cast<std::uint64_t>(st.st_size), k,
                                             at_records != 0, part_size);
        if (planned.ok()) {
          parts = std::move(planned).value();
        } else {
          failure = std::move(planned).error();
        }
      }
      ::close(fd);
    });
    if (!ok) return nullptr;
    if (error_number != 0) {
      errno = error_number;
      return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, source);
    }
    if (failure) {
      PyErr_SetString(PyExc_OSError, failure->message().c_str());
      return nullptr;
    }
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(parts.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const FastaPart& p = parts[i];
    PyObject* item = Py_BuildValue("(KKOOy#)", static_cast<unsigned long long>(p.start),
                                   static_cast<unsigned long long>(p.stop),
                                   p.inside_record ? Py_True : Py_False,
                                   p.at_line_start ? Py_True : Py_False, p.context.data(),
                                   static_cast<Py_ssize_t>(p.context.size()));
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// read_fasta(source, limit) -> [(id: str, sequence: bytes)]: the records of a FASTA text (a bytes
// object, or a path mapped read-only) as the `kavrine` module's reader sees them (ids up to the
// first white space, sequences joined, white space dropped, upper-cased), in input order; with
// `limit` > 0 only the first `limit` records are read. ValueError with the reader's message
// (context first) when a line is not UTF-8. For the command line's `align` and `profile`, which
// hand these sequences to the `kavrine` module.
PyObject* read_fasta(PyObject*, PyObject* args) {
  PyObject* source = nullptr;
  unsigned long long limit = 0;
  if (!PyArg_ParseTuple(args, "OK", &source, &limit)) return nullptr;
  std::vector<FastaRecord> records;
  std::optional<Error> failure;
  if (!with_text(source, [&](std::string_view text) {
        FastaReader reader(text);
        while (limit == 0 || records.size() < limit) {
          auto next = reader.next();
          if (!next.ok()) {
            failure = std::move(next).error();
            return;
          }
          if (!next.value().has_value()) return;
          records.push_back(std::move(*next.value()));
        }
      })) {
    return nullptr;
  }
  if (failure) {
    std::string message;
    for (const std::string& part : failure->chain()) message += (message.empty() ? "" : ": ") + part;
    return value_error(Error(message));
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(records.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* item = Py_BuildValue("(s#y#)", records[i].id.data(),
                                   static_cast<Py_ssize_t>(records[i].id.size()),
                                   records[i].seq.data(),
                                   static_cast<Py_ssize_t>(records[i].seq.size()));
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
    std::string().swap(records[i].seq);  // the bytes object holds its own copy now
  }
  return list;
}

// default_threads() -> the worker count the process pool uses (KAVRINE_NUM_THREADS or the CPUs).
PyObject* default_threads(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(configured_worker_count());
}

// -- comparisons ------------------------------------------------------------------------------

// A collection as (hashes, offsets, lengths) arrays; the caller holds them for the call.
bool as_sketch_set(PyObject* obj, SketchSet& out) {
  PyObject *hashes, *offsets, *lengths;
  if (!PyArg_ParseTuple(obj, "OOO", &hashes, &offsets, &lengths)) return false;
  std::uint64_t n_hashes = 0, n_offsets = 0, n_lengths = 0;
  if (!as_u64_array(hashes, out.hashes, n_hashes) || !as_u64_array(offsets, out.offsets, n_offsets) ||
      !as_u64_array(lengths, out.lengths, n_lengths)) {
    return false;
  }
  if (n_offsets != n_lengths + 1 || out.offsets[0] != 0 || out.offsets[n_lengths] != n_hashes) {
    PyErr_SetString(PyExc_ValueError, "inconsistent collection arrays");
    return false;
  }
  out.count = n_lengths;
  return true;
}

bool parse_compare(PyObject* args, SketchSet& a, SketchSet& b, bool& has_b, CompareParams& params,
                   std::uint64_t& workers, PyObject*& extra) {
  PyObject *a_obj, *b_obj;
  int estimator = 0;
  unsigned long long k = 0, size = 0, max_workers = 0;
  if (!PyArg_ParseTuple(args, "O!OiKKKO", &PyTuple_Type, &a_obj, &b_obj, &estimator, &k, &size,
                        &max_workers, &extra)) {
    return false;
  }
  if (!as_sketch_set(a_obj, a)) return false;
  has_b = b_obj != Py_None;
  if (has_b && (!PyTuple_Check(b_obj) || !as_sketch_set(b_obj, b))) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected a tuple of arrays or None");
    return false;
  }
  if (estimator < 0 || estimator > 4) {
    PyErr_SetString(PyExc_ValueError, "unknown estimator");
    return false;
  }
  params.estimator = static_cast<Estimator>(estimator);
  params.k = k;
  params.sketch_size = size;
  workers = std::max<unsigned long long>(max_workers, 1);
  return true;
}

// distances(a, b, estimator, k, sketch_size, max_workers, out): fills `out` (float64, n x n or
// n x m) with the lock released, on the worker pool.
PyObject* distances(PyObject*, PyObject* args) {
  SketchSet a, b;
  bool has_b = false;
  CompareParams params;
  std::uint64_t workers = 1;
  PyObject* out_obj = nullptr;
  if (!parse_compare(args, a, b, has_b, params, workers, out_obj)) return nullptr;
  double* out = nullptr;
  const std::uint64_t m = has_b ? b.count : a.count;
  if (!as_f64_out(out_obj, out, a.count * m)) return nullptr;
  if (!run_core(true, [&] {
        dense_distances(params, a, has_b ? &b : nullptr, out, WorkerPool::process_pool(), workers);
      })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* bytes_of(const void* data, std::size_t size) {
  return PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size));
}

// pairs(a, b, estimator, k, sketch_size, max_workers, (max_distance, max_pvalue, top_k)) ->
// (query, reference, distance, pvalue, shared, total) as bytes of uint64 / float64 arrays.
PyObject* pairs(PyObject*, PyObject* args) {
  SketchSet a, b;
  bool has_b = false;
  CompareParams params;
  std::uint64_t workers = 1;
  PyObject* filter_obj = nullptr;
  if (!parse_compare(args, a, b, has_b, params, workers, filter_obj)) return nullptr;
  HitFilter filter;
  unsigned long long top_k = 0;
  if (!PyArg_ParseTuple(filter_obj, "ddK", &filter.max_distance, &filter.max_pvalue, &top_k)) return nullptr;
  filter.top_k = top_k;
  std::vector<Hit> hits;
  std::vector<std::uint64_t> query, reference, shared, total;
  std::vector<double> distance, pvalue;
  if (!run_core(true, [&] {
        hits = sparse_pairs(params, a, has_b ? &b : nullptr, filter, WorkerPool::process_pool(), workers);
        const std::size_t n = hits.size();
        query.resize(n);
        reference.resize(n);
        shared.resize(n);
        total.resize(n);
        distance.resize(n);
        pvalue.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          query[i] = hits[i].query;
          reference[i] = hits[i].reference;
          shared[i] = hits[i].stats.shared;
          total[i] = hits[i].stats.total;
          distance[i] = hits[i].stats.distance;
          pvalue[i] = hits[i].stats.pvalue;
        }
        std::vector<Hit>().swap(hits);
      })) {
    return nullptr;
  }
  const std::size_t n = query.size();
  PyObject* items[6] = {bytes_of(query.data(), 8 * n), bytes_of(reference.data(), 8 * n),
                        bytes_of(distance.data(), 8 * n), bytes_of(pvalue.data(), 8 * n),
                        bytes_of(shared.data(), 8 * n), bytes_of(total.data(), 8 * n)};
  PyObject* result = nullptr;
  if (std::all_of(std::begin(items), std::end(items), [](PyObject* o) { return o != nullptr; })) {
    result = PyTuple_Pack(6, items[0], items[1], items[2], items[3], items[4], items[5]);
  }
  for (PyObject* o : items) Py_XDECREF(o);
  return result;
}

// mash_pvalue(x, length_ref, length_query, k, total) -> float (tests and the screen).
PyObject* pvalue(PyObject*, PyObject* args) {
  unsigned long long x = 0, lr = 0, lq = 0, k = 0, total = 0;
  if (!PyArg_ParseTuple(args, "KKKKK", &x, &lr, &lq, &k, &total)) return nullptr;
  return PyFloat_FromDouble(mash_pvalue(x, lr, lq, k, total));
}

// binomial_upper_tail(x, p, n) -> float: P(X >= x), X ~ Binomial(n, p).
PyObject* binomial_tail(PyObject*, PyObject* args) {
  unsigned long long x = 0, n = 0;
  double p = 0;
  if (!PyArg_ParseTuple(args, "KdK", &x, &p, &n)) return nullptr;
  return PyFloat_FromDouble(binomial_upper_tail(x, p, n));
}

// -- collection files -----------------------------------------------------------------------

PyObject* layout_tuple(const CollectionLayout& l) {
  return Py_BuildValue("(kkKKKOKKKKKKKKK)", static_cast<unsigned long>(l.params.k),
                       static_cast<unsigned long>(l.params.hash_kind),
                       static_cast<unsigned long long>(l.params.seed),
                       static_cast<unsigned long long>(l.params.num_hashes),
                       static_cast<unsigned long long>(l.params.min_count),
                       l.params.canonical ? Py_True : Py_False,
                       static_cast<unsigned long long>(l.count),
                       static_cast<unsigned long long>(l.total_hashes),
                       static_cast<unsigned long long>(l.names_bytes),
                       static_cast<unsigned long long>(l.lengths_at),
                       static_cast<unsigned long long>(l.hash_offsets_at),
                       static_cast<unsigned long long>(l.name_offsets_at),
                       static_cast<unsigned long long>(l.hashes_at),
                       static_cast<unsigned long long>(l.names_at),
                       static_cast<unsigned long long>(l.file_size));
}

// check_collection(words, size) -> layout tuple; ValueError naming what is wrong. `words` is a
// uint64 array holding the collection's `size` bytes (at most 8 * len(words)); the check reads
// those bytes in place, with the lock released, so what it accepts is what the caller then uses.
PyObject* check_collection_words(PyObject*, PyObject* args) {
  PyObject* words = nullptr;
  unsigned long long size = 0;
  if (!PyArg_ParseTuple(args, "OK", &words, &size)) return nullptr;
  const std::uint64_t* data = nullptr;
  std::uint64_t count = 0;
  if (!as_u64_array(words, data, count)) return nullptr;
  if (size > 8 * count) {
    PyErr_SetString(PyExc_ValueError, "size beyond the buffer");
    return nullptr;
  }
  std::optional<Result<CollectionLayout>> result;
  Py_INCREF(words);
  const bool returned = run_core(true, [&] {
    result.emplace(check_collection(reinterpret_cast<const unsigned char*>(data), size));
  });
  Py_DECREF(words);
  if (!returned) return nullptr;
  if (!result->ok()) return value_error(result->error());
  return layout_tuple(result->value());
}

// check_collection_arrays(k, hash_kind, seed, num_hashes, min_count, hash_offsets, hashes) -> None;
// ValueError naming the first rule the parameters or the sketches break (see the core's
// check_collection_arrays). The arrays are read with the lock held: they may be the caller's.
PyObject* check_collection_arrays_of(PyObject*, PyObject* args) {
  unsigned long k = 0, hash_kind = 0;
  unsigned long long seed = 0, num_hashes = 0, min_count = 0;
  PyObject *hash_offsets, *hashes;
  if (!PyArg_ParseTuple(args, "kkKKKOO", &k, &hash_kind, &seed, &num_hashes, &min_count,
                        &hash_offsets, &hashes)) {
    return nullptr;
  }
  CollectionArrays arrays;
  arrays.params.k = static_cast<std::uint32_t>(k);
  arrays.params.hash_kind = static_cast<std::uint32_t>(hash_kind);
  arrays.params.seed = seed;
  arrays.params.num_hashes = num_hashes;
  arrays.params.min_count = min_count;
  std::uint64_t n_offsets = 0, n_hashes = 0;
  if (!as_u64_array(hash_offsets, arrays.hash_offsets, n_offsets) ||
      !as_u64_array(hashes, arrays.hashes, n_hashes)) {
    return nullptr;
  }
  if (n_offsets == 0) {
    PyErr_SetString(PyExc_ValueError, "no sketch offsets (a collection of n sketches has n + 1)");
    return nullptr;
  }
  arrays.count = n_offsets - 1;
  std::optional<Error> error;
  if (!run_core(false, [&] { error = check_collection_arrays(arrays, n_hashes); })) return nullptr;
  if (error) return value_error(*error);
  Py_RETURN_NONE;
}

// The arrays of a collection from (k, hash_kind, seed, num_hashes, min_count, lengths,
// hash_offsets, hashes, name_offsets, names); the Python layer made them consistent.
struct CollectionArgs {
  CollectionArrays arrays;
  PyObject* names = nullptr;  // borrowed from the argument tuple, which the call holds
};

bool parse_collection_args(PyObject* args, std::size_t first, CollectionArgs& out) {
  unsigned long k = 0, hash_kind = 0;
  unsigned long long seed = 0, num_hashes = 0, min_count = 0;
  PyObject *lengths, *hash_offsets, *hashes, *name_offsets, *names;
  PyObject* rest = PyTuple_GetSlice(args, static_cast<Py_ssize_t>(first), PyTuple_Size(args));
  if (rest == nullptr) return false;
  const int parsed = PyArg_ParseTuple(rest, "kkKKKOOOOO!", &k, &hash_kind, &seed, &num_hashes,
                                      &min_count, &lengths, &hash_offsets, &hashes, &name_offsets,
                                      &PyBytes_Type, &names);
  Py_DECREF(rest);
  if (!parsed) return false;
  CollectionArrays& a = out.arrays;
  a.params.k = static_cast<std::uint32_t>(k);
  a.params.hash_kind = static_cast<std::uint32_t>(hash_kind);
  a.params.seed = seed;
  a.params.num_hashes = num_hashes;
  a.params.min_count = min_count;
  std::uint64_t n_lengths = 0, n_hash_offsets = 0, n_hashes = 0, n_name_offsets = 0;
  std::string_view name_bytes;
  if (!as_u64_array(lengths, a.lengths, n_lengths) ||
      !as_u64_array(hash_offsets, a.hash_offsets, n_hash_offsets) ||
      !as_u64_array(hashes, a.hashes, n_hashes) ||
      !as_u64_array(name_offsets, a.name_offsets, n_name_offsets) || !as_bytes(names, name_bytes)) {
    return false;
  }
  a.count = n_lengths;
  a.names = name_bytes;
  if (n_hash_offsets != n_lengths + 1 || n_name_offsets != n_lengths + 1 ||
      a.hash_offsets[n_lengths] != n_hashes || a.name_offsets[n_lengths] != name_bytes.size()) {
    PyErr_SetString(PyExc_ValueError, "inconsistent collection arrays");
    return false;
  }
  out.names = names;
  return true;
}

// encode_collection(k, hash_kind, seed, num_hashes, min_count, lengths, hash_offsets, hashes,
// name_offsets, names) -> bytes of the file.
PyObject* encode_collection_bytes(PyObject*, PyObject* args) {
  CollectionArgs c;
  if (!parse_collection_args(args, 0, c)) return nullptr;
  std::string bytes;
  if (!run_core(true, [&] { bytes = encode_collection(c.arrays); })) return nullptr;
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// collection_header(k, hash_kind, seed, num_hashes, min_count, lengths, hash_offsets, hashes,
// name_offsets, names) -> the 96 header bytes of the file: its checksum covers every array, so the
// header identifies the content.
PyObject* collection_header_bytes(PyObject*, PyObject* args) {
  CollectionArgs c;
  if (!parse_collection_args(args, 0, c)) return nullptr;
  std::string header;
  if (!run_core(true, [&] { header = collection_header(c.arrays); })) return nullptr;
  return PyBytes_FromStringAndSize(header.data(), static_cast<Py_ssize_t>(header.size()));
}

// write_collection_file(path, k, ...) writes the file at `path` (created or truncated) with the
// lock released and syncs it; the caller renames it into place.
PyObject* write_collection_file(PyObject*, PyObject* args) {
  if (PyTuple_Size(args) < 1) {
    PyErr_SetString(PyExc_TypeError, "missing path");
    return nullptr;
  }
  PyObject* path_obj = PyTuple_GetItem(args, 0);
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path_obj, &encoded)) return nullptr;
  const std::string path = PyBytes_AsString(encoded);
  Py_DECREF(encoded);
  CollectionArgs c;
  if (!parse_collection_args(args, 1, c)) return nullptr;
  int error_number = 0;
  const bool returned = run_core(true, [&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      error_number = errno;
      return;
    }
    write_collection(c.arrays, [&](const void* data, std::size_t size) {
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
  });
  if (!returned) return nullptr;
  if (error_number != 0) {
    errno = error_number;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_obj);
  }
  Py_RETURN_NONE;
}

PyMethodDef kFunctions[] = {
    {"distances", distances, METH_VARARGS,
     "distances(a, b, estimator, k, sketch_size, max_workers, out)\n--\n\nFill a dense matrix."},
    {"pairs", pairs, METH_VARARGS,
     "pairs(a, b, estimator, k, sketch_size, max_workers, filter)\n--\n\nThe kept pairs."},
    {"mash_pvalue", pvalue, METH_VARARGS,
     "mash_pvalue(x, length_ref, length_query, k, total)\n--\n\nMash's p-value."},
    {"binomial_upper_tail", binomial_tail, METH_VARARGS,
     "binomial_upper_tail(x, p, n)\n--\n\nP(X >= x) for X ~ Binomial(n, p)."},
    {"plan_parts", plan_parts, METH_VARARGS,
     "plan_parts(source, k, at_records, part_size)\n--\n\nWhere a FASTA text may be cut."},
    {"read_fasta", read_fasta, METH_VARARGS,
     "read_fasta(source, limit)\n--\n\nThe (id, sequence) records of a FASTA text."},
    {"default_threads", default_threads, METH_NOARGS,
     "default_threads()\n--\n\nThe worker count of the process pool."},
    {"check_collection", check_collection_words, METH_VARARGS,
     "check_collection(words, size)\n--\n\nCheck the collection held in the first size bytes of words; its layout."},
    {"check_collection_arrays", check_collection_arrays_of, METH_VARARGS,
     "check_collection_arrays(k, hash_kind, seed, num_hashes, min_count, hash_offsets, hashes)\n--\n\n"
     "Check a collection's parameters and sketches."},
    {"encode_collection", encode_collection_bytes, METH_VARARGS,
     "encode_collection(k, hash_kind, seed, num_hashes, min_count, lengths, hash_offsets, hashes, "
     "name_offsets, names)\n--\n\nThe bytes of a collection file."},
    {"collection_header", collection_header_bytes, METH_VARARGS,
     "collection_header(k, hash_kind, seed, num_hashes, min_count, lengths, hash_offsets, hashes, "
     "name_offsets, names)\n--\n\nThe header bytes of a collection file."},
    {"write_collection_file", write_collection_file, METH_VARARGS,
     "write_collection_file(path, k, hash_kind, seed, num_hashes, min_count, lengths, "
     "hash_offsets, hashes, name_offsets, names)\n--\n\nWrite a collection file."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "kavrine_sketch._native", "The compiled half of kavrine_sketch.", 0,
    kFunctions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace kavrine::py

PyMODINIT_FUNC PyInit__native(void) {
  using namespace kavrine::py;
  PyObject* module = PyModule_Create2(&kModule, 3);
  if (module == nullptr) return nullptr;
  if (g_stream_type == nullptr) {
    g_stream_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kStreamSpec));
    if (g_stream_type == nullptr) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  Py_INCREF(g_stream_type);
  if (PyModule_AddObject(module, "StreamSketcher", reinterpret_cast<PyObject*>(g_stream_type)) < 0) {
    Py_DECREF(g_stream_type);
    Py_DECREF(module);
    return nullptr;
  }
  if (PyModule_AddIntConstant(module, "COLLECTION_VERSION", kavrine::kCollectionVersion) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
