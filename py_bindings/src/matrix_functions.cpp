// The three matrix entry points: FASTA bytes -> sketches -> all-pairs distances.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.hpp"
#include "distance.hpp"
#include "distance_matrix.hpp"
#include "entry_points.hpp"
#include "error.hpp"
#include "errors.hpp"
#include "fastx_reader.hpp"
#include "sketch.hpp"

namespace kavrine::py {

namespace {

const char* const kParams[] = {"fasta_bytes", "k", "num_hashes"};

// What one call asks for, once its arguments are converted.
struct MatrixRequest {
  BoundArguments<3> arguments;  // the call's arguments, held until the request goes
  std::string_view input;       // the buffer of fasta_bytes (held by `arguments`), read in place
  std::uint64_t k = 21;
  std::uint64_t num_hashes = 1024;
};

// Binds and converts the arguments; false with the exception set.
bool read_request(const Signature& sig, PyObject* args, PyObject* kwargs, MatrixRequest& request) {
  if (!bind_arguments(sig, args, kwargs, request.arguments)) return false;
  // The bound arguments hold fasta_bytes from here on: converting k or num_hashes may run Python
  // code (__index__) that drops the caller's references.
  if (!convert_bytes(request.arguments[0], "fasta_bytes", request.input)) return false;
  if (!convert_u64(request.arguments[1], "k", request.k)) return false;
  return convert_u64(request.arguments[2], "num_hashes", request.num_hashes);
}

// Finds the records, checks k and num_hashes, sketches and compares all pairs. Runs with the lock
// released: it reads only the immutable buffer of fasta_bytes (referenced by the request) and
// module-owned memory. Returns the labelled matrix, or the error value with its context. Internal
// failures and std::bad_alloc propagate as exceptions.
Result<LabelledMatrix> compute(const MatrixRequest& request, DistanceMetric metric) {
  // One validating pass finds the records; each sequence is then read from the text as it is
  // sketched, so no copy of the input and no joined sequence is ever made.
  Result<std::vector<FastaRecordText>> indexed = index_strict_fasta(request.input);
  if (!indexed.ok()) return std::move(indexed).error().with_context("parsing FASTA");
  std::vector<FastaRecordText> records = std::move(indexed).value();

  // Checks k, then num_hashes, even when there is no record.
  const MinHashSketcher sketcher(request.k, request.num_hashes);

  // The ids become the labels; sketching reads only the sequence lines.
  std::vector<std::string> labels;
  reserve_checked(labels, records.size());
  for (FastaRecordText& record : records) labels.push_back(std::move(record.id));

  std::vector<MinHashSketch> sketches = sketcher.sketch_record_texts(records);
  std::vector<FastaRecordText>().swap(records);
  return compute_matrix(sketches, std::move(labels), metric);
}

// Runs `compute` with the lock released; false with the exception set (OSError for an error value).
bool run_matrix(const MatrixRequest& request, DistanceMetric metric, LabelledMatrix& out) {
  std::optional<Error> failure;
  const bool returned = run_core(true, [&] {
    Result<LabelledMatrix> result = compute(request, metric);
    if (result.ok()) {
      out = std::move(result).value();
    } else {
      failure.emplace(std::move(result).error());
    }
  });
  if (!returned) return false;
  if (failure) {
    raise_error(PyExc_OSError, *failure);
    return false;
  }
  return true;
}

PyObject* matrix_object(const Signature& sig, DistanceMetric::Kind kind, PyObject* args,
                        PyObject* kwargs) {
  MatrixRequest request;
  if (!read_request(sig, args, kwargs, request)) return nullptr;
  const DistanceMetric metric = kind == DistanceMetric::Kind::kMash ? DistanceMetric::Mash(request.k)
                                                                    : DistanceMetric::Jaccard();
  LabelledMatrix matrix;
  if (!run_matrix(request, metric, matrix)) return nullptr;
  return DistanceMatrix_create(std::move(matrix));
}

// The full matrix as 8*n*n little-endian bytes, at `out`.
void write_little_endian(const CondensedMatrix& matrix, char* out) {
  matrix.write_full_matrix(reinterpret_cast<double*>(out));
  if constexpr (std::endian::native == std::endian::big) {
    const std::uint64_t count = matrix.n() * matrix.n();
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t bits;
      std::memcpy(&bits, out + 8 * i, 8);
      bits = __builtin_bswap64(bits);
      std::memcpy(out + 8 * i, &bits, 8);
    }
  }
}

}  // namespace

PyObject* jaccard_matrix(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"jaccard_matrix()", kParams, 3, 1};
  return matrix_object(kSig, DistanceMetric::Kind::kJaccard, args, kwargs);
}

PyObject* mash_matrix(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"mash_matrix()", kParams, 3, 1};
  return matrix_object(kSig, DistanceMetric::Kind::kMash, args, kwargs);
}

PyObject* jaccard_matrix_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"jaccard_matrix_bytes()", kParams, 3, 1};
  MatrixRequest request;
  if (!read_request(kSig, args, kwargs, request)) return nullptr;
  LabelledMatrix matrix;
  if (!run_matrix(request, DistanceMetric::Jaccard(), matrix)) return nullptr;

  const std::uint64_t n = matrix.matrix.n();
  std::size_t size = 0;
  if (!run_core(false, [&] {
        if (n > (std::uint64_t{1} << 32)) internal_failure("capacity overflow");
        size = checked_bytes(n * n, sizeof(double));  // at most 2^63 - 8: fits Py_ssize_t
      })) {
    return nullptr;
  }
  // The bytes object is created empty and the matrix written straight into it: no second n*n list.
  PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (result == nullptr) {
    // Memory for a huge matrix is reported as MemoryError; anything else is a binding failure.
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) result_creation_failed();
    return nullptr;
  }
  char* out = PyBytes_AsString(result);
  if (out == nullptr) {
    Py_DECREF(result);
    result_creation_failed();
    return nullptr;
  }
  // The lock is released for the O(n^2) expansion: the new bytes object is referenced by this call
  // alone, and only its buffer and the module-owned matrix are touched until the lock is back.
  if (!run_core(true, [&] {
        write_little_endian(matrix.matrix, out);
        LabelledMatrix released = std::move(matrix);
      })) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

}  // namespace kavrine::py
