// StreamSketcher: the core's streaming sketcher as a Python type, one input per object.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "args.hpp"
#include "binding.hpp"
#include "errors.hpp"
#include "numpy_bridge.hpp"

namespace kavrine::py::sketch {

namespace {

// Fields start as nullptr because PyType_GenericNew zero-fills the new object, and they stay that
// way until init succeeds. Every method therefore goes through receiver before using them, and
// dealloc can delete them either way.
struct StreamObject {
  PyObject_HEAD StreamSketcher* sketcher;
  ScreenTable* screen;      // owned; counts reference values seen (screening), or nullptr
  // Set by init together with sketcher, so it is non-null whenever sketcher is.
  std::atomic<bool>* busy;  // one call at a time: the core object is not thread-safe
};

// Returns the object only after init has stored its sketcher; otherwise it raises an internal
// failure and returns nullptr, which each method passes straight back.
StreamObject* receiver(PyObject* self) {
  auto* s = reinterpret_cast<StreamObject*>(self);
  if (s->sketcher == nullptr) {
    raise_as(Failure::kInternal, "the sketcher is not initialised");
    return nullptr;
  }
  return s;
}

// Claims the sketcher for one call; false with InternalError when another thread is inside.
class Claim {
 public:
  // exchange(true) returns the old flag. False means this claim took the sketcher; true means
  // another call holds it, so ok_ is false. The destructor then leaves the flag set for that
  // holder: if thread A holds it and B's exchange returns true, B's destructor does not clear A's
  // claim.
  explicit Claim(StreamObject* s) : s_(s), ok_(!s->busy->exchange(true)) {
    if (!ok_) raise_as(Failure::kInternal, "the sketcher is in use by another thread");
  }
  ~Claim() {
    if (ok_) s_->busy->store(false);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  bool ok() const { return ok_; }

 private:
  StreamObject* s_;
  bool ok_;
};

// The order fixes the positional order. With the Signature below, params and per_record are
// required and screen and min_count_in_fasta may be left out.
const char* const kInitParams[] = {"params", "per_record", "screen", "min_count_in_fasta"};

// StreamSketcher(params, per_record, screen=None, min_count_in_fasta=True)
int init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"StreamSketcher()", kInitParams, 4, 2};
  BoundArguments<4> bound;
  if (!bind_arguments(kSig, args, kwargs, bound)) return -1;
  SketchSettings settings;
  bool per_record = false;
  bool min_count_in_fasta = true;
  std::span<const std::uint64_t> screen;
  // A screen of None counts as not given, the same as leaving it out.
  const bool screening = bound[2] != nullptr && bound[2] != Py_None;
  // Conversions run left to right and stop at the first failure. check_sketchable runs only on
  // successfully converted settings, and min_count_in_fasta keeps its default of true when not
  // passed.
  if (!convert_sketch_params(bound[0], "params", settings) || !check_sketchable(settings) ||
      !convert_bool(bound[1], "per_record", per_record) ||
      (screening && !view_u64_array(bound[2], "screen", screen)) ||
      (bound[3] != nullptr && !convert_bool(bound[3], "min_count_in_fasta", min_count_in_fasta))) {
    return -1;
  }
  auto* s = reinterpret_cast<StreamObject*>(self);
  // A second __init__ on a built object raises instead of replacing the core objects it owns.
  if (s->sketcher != nullptr) {
    raise_as(Failure::kInternal, "the sketcher is initialised already");
    return -1;
  }
  // The lock stays held. If a construction throws, the unique_ptrs free what was already built and
  // no field is set. The three fields are written only after all three objects exist, so the
  // object is either fully built or untouched.
  const bool made = run_core(false, [&] {
    StreamOptions options;
    options.k = settings.k;
    options.num_hashes = settings.num_hashes;
    options.min_count = settings.min_count;
    options.min_count_in_fasta = min_count_in_fasta;
    options.per_record = per_record;
    options.hashing = settings.hashing();
    std::unique_ptr<ScreenTable> table;
    if (screening) {
      // The table is built before the sketcher because options.screen points into it. The object
      // keeps the table for as long as the sketcher lives.
      table = std::make_unique<ScreenTable>(screen);
      options.screen = table.get();
    }
    auto sketcher = std::make_unique<StreamSketcher>(options);
    auto busy = std::make_unique<std::atomic<bool>>(false);
    s->sketcher = sketcher.release();
    s->screen = table.release();
    s->busy = busy.release();
  });
  return made ? 0 : -1;
}

// On any failure of init, the pending error is passed through translate_internal_failure before
// __init__ reports -1.
int guarded_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  const int result = init(self, args, kwargs);
  if (result < 0) translate_internal_failure();
  return result;
}

// Deletes the sketcher before the screen table it was given a pointer to. For an object whose init
// never succeeded, all three are nullptr and the deletes do nothing. The type is read before the
// memory is freed, then its reference, held by every heap-type instance, is dropped.
void dealloc(PyObject* self) {
  auto* s = reinterpret_cast<StreamObject*>(self);
  delete s->sketcher;
  delete s->screen;
  delete s->busy;
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

const char* const kFeedParams[] = {"data", "start", "stop"};

// feed(data, start, stop): reads data[start:stop] with the lock released.
PyObject* feed(PyObject* self, PyObject* args, PyObject* kwargs) {
  // All three parameters are required.
  static const Signature kSig{"feed()", kFeedParams, 3, 3};
  BoundArguments<3> bound;  // holds data while the core reads its buffer
  if (!bind_arguments(kSig, args, kwargs, bound)) return nullptr;
  std::string_view text;
  std::uint64_t start = 0, stop = 0;
  if (!convert_bytes(bound[0], "data", text) || !convert_u64(bound[1], "start", start) ||
      !convert_u64(bound[2], "stop", stop)) {
    return nullptr;
  }
  StreamObject* s = receiver(self);
  if (s == nullptr) return nullptr;
  // Checked before the claim, so a bad range never touches busy. With 10 bytes of data, start 4
  // and stop 12 is refused, while start 4 and stop 4 feeds an empty piece.
  if (stop < start || stop > text.size()) return raise_as(Failure::kInternal, "piece out of range");
  // Held until return, so busy is cleared only after run_core has come back.
  Claim claim(s);
  if (!claim.ok()) return nullptr;
  std::optional<Error> failure;
  // The lock is released here. The view stays valid because bound holds the bytes object. A core
  // error comes back as an Error value and is raised only after run_core returns.
  if (!run_core(true, [&] { failure = s->sketcher->feed(text.substr(start, stop - start)); })) {
    return nullptr;
  }
  if (failure) return raise_as(Failure::kInput, *failure);
  Py_RETURN_NONE;
}

// feed_file(fd, start, stop): reads bytes [start, stop) of an open file with the lock released,
// in blocks; FileError when the file cannot be read or ends early.
const char* const kFeedFileParams[] = {"fd", "start", "stop"};

// pread reads at an explicit offset and leaves the descriptor's file position unchanged. The
// descriptor is neither opened nor closed here.
PyObject* feed_file(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"feed_file()", kFeedFileParams, 3, 3};
  BoundArguments<3> bound;
  if (!bind_arguments(kSig, args, kwargs, bound)) return nullptr;
  std::int32_t fd = -1;
  std::uint64_t start = 0, stop = 0;
  if (!convert_i32(bound[0], "fd", fd) || !convert_u64(bound[1], "start", start) ||
      !convert_u64(bound[2], "stop", stop)) {
    return nullptr;
  }
  StreamObject* s = receiver(self);
  if (s == nullptr) return nullptr;
  // A stop above INT64_MAX is refused, so every offset stays within the signed 64-bit range when
  // cast to off_t.
  if (stop < start || stop > static_cast<std::uint64_t>(INT64_MAX)) {
    return raise_as(Failure::kInternal, "range out of order");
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
    std::uint64_t at = start;
    while (at < stop && !failure) {
      // Each pass reads at most one block. For start 0 and stop 600 KiB, the reads ask for 256,
      // 256 and then 88 KiB. A short read just advances at by got and loops.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, stop - at));
      const ssize_t got = ::pread(fd, block, want, static_cast<off_t>(at));
      if (got < 0) {
        // An interrupted read is retried at the same offset. Any other error saves errno and
        // stops, to be raised after the lock is back.
        if (errno == EINTR) continue;
        error_number = errno;
        return;
      }
      // End of file before stop means the file is shorter than the range asked for.
      if (got == 0) {
        short_file = true;
        return;
      }
      // Each block is fed as soon as it is read. A core error ends the loop through the !failure
      // condition.
      failure = s->sketcher->feed(std::string_view(block, static_cast<std::size_t>(got)));
      at += static_cast<std::uint64_t>(got);
    }
  });
  // Outcomes are checked in this order: run_core failing, an OS error, an early end of file, and
  // then an input error from the core.
  if (!returned) return nullptr;
  if (error_number != 0) return raise_file_error(error_number, nullptr);
  if (short_file) return raise_as(Failure::kFile, "the file became shorter while it was read");
  if (failure) return raise_as(Failure::kInput, *failure);
  Py_RETURN_NONE;
}

const char* const kResumeParams[] = {"context", "at_line_start"};

// resume(context, at_line_start): continue a FASTA record another sketcher began.
PyObject* resume(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"resume()", kResumeParams, 2, 2};
  BoundArguments<2> bound;
  if (!bind_arguments(kSig, args, kwargs, bound)) return nullptr;
  std::string_view context;
  bool at_line_start = false;
  if (!convert_bytes(bound[0], "context", context) ||
      !convert_bool(bound[1], "at_line_start", at_line_start)) {
    return nullptr;
  }
  StreamObject* s = receiver(self);
  if (s == nullptr) return nullptr;
  Claim claim(s);
  if (!claim.ok()) return nullptr;
  // Runs with the lock held, and the core call returns no error to check.
  if (!run_core(false, [&] { s->sketcher->resume_fasta_record(context, at_line_start); }))
    return nullptr;
  Py_RETURN_NONE;
}

const char* const kFinishParams[] = {"open_end"};

// finish(open_end=False): ends the input; open_end: the text ends inside a record that another
// sketcher continues.
PyObject* finish(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"finish()", kFinishParams, 1, 0};
  BoundArguments<1> bound;
  if (!bind_arguments(kSig, args, kwargs, bound)) return nullptr;
  bool open_end = false;
  // open_end is false unless passed.
  if (bound[0] != nullptr && !convert_bool(bound[0], "open_end", open_end)) return nullptr;
  StreamObject* s = receiver(self);
  if (s == nullptr) return nullptr;
  Claim claim(s);
  if (!claim.ok()) return nullptr;
  std::optional<Error> failure;
  // open_end is called before finish, so finish already knows the text stops inside a record.
  if (!run_core(true, [&] {
        if (open_end) s->sketcher->open_end();
        failure = s->sketcher->finish();
      })) {
    return nullptr;
  }
  if (failure) return raise_as(Failure::kInput, *failure);
  Py_RETURN_NONE;
}

// Sets dict[key] = value and releases value; false when value is null or the store fails.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // Always consumes the reference to value, on success or on failure, so callers can pass a
  // freshly created object directly. A null value means its creation failed and that error is
  // still pending.
  if (value == nullptr) return false;
  const bool ok = PyDict_SetItemString(dict, key, value) == 0;
  Py_DECREF(value);
  return ok;
}

// {"name", "length", "records", "protein_letters", "min_count", "fastq", "head_length",
// "head_ended", "tail_length", "hashes"}; hashes as little-endian uint64 bytes.
PyObject* sketch_dict(const StreamedSketch& sketch) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  // The && chain stops at the first failed put, so the later values are never created and none
  // leak. Invalid UTF-8 in the name becomes U+FFFD rather than an error.
  const bool ok = put(dict, "name",
                      PyUnicode_DecodeUTF8(sketch.name.data(),
                                           static_cast<Py_ssize_t>(sketch.name.size()), "replace")) &&
                  put(dict, "length", PyLong_FromUnsignedLongLong(sketch.length)) &&
                  put(dict, "records", PyLong_FromUnsignedLongLong(sketch.records)) &&
                  put(dict, "protein_letters", PyLong_FromUnsignedLongLong(sketch.protein_letters)) &&
                  put(dict, "min_count", PyLong_FromUnsignedLongLong(sketch.min_count)) &&
                  put(dict, "fastq", PyBool_FromLong(sketch.format == TextFormat::kFastq)) &&
                  put(dict, "head_length", PyLong_FromUnsignedLongLong(sketch.head_length)) &&
                  put(dict, "head_ended", PyBool_FromLong(sketch.head_ended)) &&
                  put(dict, "tail_length", PyLong_FromUnsignedLongLong(sketch.tail_length)) &&
                  put(dict, "hashes", bytes_of(sketch.hashes.data(), 8 * sketch.hashes.size()));
  // On failure the partly filled dict is dropped and nullptr is returned with the error set.
  if (!ok) Py_CLEAR(dict);
  return dict;
}

// The sketches are taken from the core with the lock held. If one dict fails, the list is dropped
// along with the dicts already stored, and its unfilled NULL slots are skipped by list
// deallocation.
PyObject* take(PyObject* self, PyObject*) {
  StreamObject* s = receiver(self);
  if (s == nullptr) return nullptr;
  Claim claim(s);
  if (!claim.ok()) return nullptr;
  std::vector<StreamedSketch> sketches;
  if (!run_core(false, [&] { sketches = s->sketcher->take(); })) return nullptr;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(sketches.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < sketches.size(); ++i) {
    PyObject* item = sketch_dict(sketches[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list;
}

// screen_counts() -> {"keys", "counts"}: the distinct reference values ascending and how often
// each was seen, as bytes of uint64.
PyObject* screen_counts(PyObject* self, PyObject*) {
  StreamObject* s = receiver(self);
  if (s == nullptr) return nullptr;
  // Only a sketcher built with a screen array has a table to read.
  if (s->screen == nullptr) return raise_as(Failure::kInternal, "the sketcher does not screen");
  const auto keys = s->screen->keys();
  const auto counts = s->screen->counts();
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  if (!put(dict, "keys", bytes_of(keys.data(), 8 * keys.size())) ||
      !put(dict, "counts", bytes_of(counts.data(), 8 * counts.size()))) {
    Py_CLEAR(dict);
  }
  return dict;
}

// Unlike the methods, this getter also passes the uninitialised error through
// translate_internal_failure, and it takes no Claim.
PyObject* bytes_read(PyObject* self, void*) {
  StreamObject* s = receiver(self);
  if (s == nullptr) {
    translate_internal_failure();
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(s->sketcher->bytes_read());
}

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"feed", with_keywords<feed>(), kKeywords,
     "feed($self, data, start, stop)\n--\n\nRead data[start:stop]."},
    {"feed_file", with_keywords<feed_file>(), kKeywords,
     "feed_file($self, fd, start, stop)\n--\n\nRead bytes [start, stop) of an open file."},
    {"resume", with_keywords<resume>(), kKeywords,
     "resume($self, context, at_line_start)\n--\n\nContinue a FASTA record another sketcher began."},
    {"finish", with_keywords<finish>(), kKeywords,
     "finish($self, open_end=False)\n--\n\nEnd the input (open_end: inside a record continued elsewhere)."},
    {"screen_counts", without_arguments<screen_counts>(), METH_NOARGS,
     "screen_counts($self)\n--\n\nThe reference values and how often each was seen."},
    {"take", without_arguments<take>(), METH_NOARGS,
     "take($self)\n--\n\nThe finished sketches: name, length, records, protein_letters, hashes."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetters[] = {
    {"bytes_read", bytes_read, nullptr, "Bytes read so far.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_GenericNew gives a zero-filled object, so every field is nullptr until __init__ runs.
PyType_Slot kSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(guarded_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetters},
    {Py_tp_doc, const_cast<char*>("StreamSketcher(params, per_record, screen=None, "
                                  "min_count_in_fasta=True)\n--\n\n"
                                  "Sketches of one FASTA or FASTQ text read in pieces.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed. Instances are sizeof(StreamObject)
// bytes.
PyType_Spec kSpec = {"kavrine_sketch._native.StreamSketcher", sizeof(StreamObject), 0,
                     Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// If PyType_FromSpec fails, nullptr is returned with its error, and the next call tries again.
PyTypeObject* stream_sketcher_type() {
  static PyTypeObject* type = nullptr;  // created under the lock on first use, never freed
  if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSpec));
  return type;
}

}  // namespace kavrine::py::sketch
