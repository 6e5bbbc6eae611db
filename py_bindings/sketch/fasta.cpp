// Reading FASTA text for the package: where a large text may be cut for parallel sketching, and
// the records as the `kavrine` module's reader sees them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "binding.hpp"
#include "errors.hpp"
#include "fasta_parts.hpp"
#include "fastx_reader.hpp"

namespace kavrine::py::sketch {

namespace {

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

// A text source: the bytes of a bytes object (viewed in place, held by the caller's bound
// arguments) or the path of a file.
struct TextSource {
  bool is_bytes = false;
  std::string_view bytes;
  std::string path;
};

bool convert_source(PyObject* obj, const char* param, TextSource& out) {
  out.is_bytes = (PyType_GetFlags(Py_TYPE(obj)) & Py_TPFLAGS_BYTES_SUBCLASS) != 0;
  return out.is_bytes ? convert_bytes(obj, param, out.bytes) : convert_path(obj, param, out.path);
}

const char* const kPlanParams[] = {"source", "k", "at_records", "part_size"};

}  // namespace

// plan_parts(source, k, at_records, part_size) -> [(start, stop, inside_record, at_line_start,
// context)]: where a FASTA text (a bytes object, or the regular file at a path, read near the cuts
// only) may be cut to be sketched in parallel. FileError when the file cannot be read or shrinks.
PyObject* plan_parts(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"plan_parts()", kPlanParams, 4, 4};
  BoundArguments<4> bound;
  if (!bind_arguments(kSig, args, kwargs, bound)) return nullptr;
  TextSource source;
  std::uint64_t k = 0, part_size = 0;
  bool at_records = false;
  if (!convert_source(bound[0], "source", source) || !convert_u64(bound[1], "k", k) ||
      !convert_bool(bound[2], "at_records", at_records) ||
      !convert_u64(bound[3], "part_size", part_size)) {
    return nullptr;
  }
  std::vector<FastaPart> parts;
  int error_number = 0;
  std::optional<Error> failure;
  const bool returned = run_core(true, [&] {
    if (source.is_bytes) {
      parts = plan_fasta_parts(source.bytes, k, at_records, part_size);
      return;
    }
    const int fd = ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error_number = errno;
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      error_number = errno;
    } else if (S_ISDIR(st.st_mode)) {
      error_number = EISDIR;  // as reading it would say, with the errno kept
    } else {
      auto planned =
          plan_fasta_file_parts(fd, static_cast<std::uint64_t>(st.st_size), k, at_records, part_size);
      if (planned.ok()) {
        parts = std::move(planned).value();
      } else {
        failure = std::move(planned).error();
      }
    }
    ::close(fd);
  });
  if (!returned) return nullptr;
  if (error_number != 0) return raise_file_error(error_number, bound[0]);
  if (failure) return raise_as(Failure::kFile, *failure);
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

namespace {
const char* const kReadParams[] = {"source", "limit"};
}  // namespace

// read_fasta(source, limit) -> [(id: str, sequence: bytes)]: the records of a FASTA text (a bytes
// object, or a path read into memory) as the `kavrine` module's reader sees them (ids up to the
// first white space, sequences joined, white space dropped, upper-cased), in input order; with
// `limit` > 0 only the first `limit` records are read. InputError with the reader's message
// (context first) when a line is not UTF-8. For the command line's `align` and `profile`, which
// hand these sequences to the `kavrine` module.
PyObject* read_fasta(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"read_fasta()", kReadParams, 2, 2};
  BoundArguments<2> bound;
  if (!bind_arguments(kSig, args, kwargs, bound)) return nullptr;
  TextSource source;
  std::uint64_t limit = 0;
  if (!convert_source(bound[0], "source", source) || !convert_u64(bound[1], "limit", limit))
    return nullptr;
  std::vector<FastaRecord> records;
  std::optional<Error> failure;
  int error_number = 0;
  const bool returned = run_core(true, [&] {
    std::string file_text;
    if (!source.is_bytes) {
      error_number = read_whole_file(source.path, file_text);
      if (error_number != 0) return;
    }
    Result<std::vector<FastaRecord>> read =
        read_strict_fasta(source.is_bytes ? source.bytes : std::string_view(file_text), limit);
    if (read.ok()) {
      records = std::move(read).value();
    } else {
      failure = std::move(read).error();
    }
  });
  if (!returned) return nullptr;
  if (error_number != 0) return raise_file_error(error_number, bound[0]);
  if (failure) {
    std::string message;
    for (const std::string& part : failure->chain()) message += (message.empty() ? "" : ": ") + part;
    return raise_as(Failure::kInput, message);
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(records.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* item = Py_BuildValue("(s#y#)", records[i].id.data(),
                                   static_cast<Py_ssize_t>(records[i].id.size()), records[i].seq.data(),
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

}  // namespace kavrine::py::sketch
