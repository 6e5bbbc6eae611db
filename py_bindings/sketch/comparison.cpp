// Comparing collections: dense matrices and kept pairs on the worker pool, and Mash's statistics.
#include <algorithm>
#include <vector>

#include "args.hpp"
#include "binding.hpp"
#include "errors.hpp"
#include "numpy_bridge.hpp"
#include "pool.hpp"

namespace kavrine::py::sketch {

namespace {

// The arrays of one collection (its all_hashes, offsets and lengths), each referenced here until
// the call returns: the core reads them with the lock released.
class SketchSetArgument {
 public:
  SketchSetArgument() = default;
  SketchSetArgument(const SketchSetArgument&) = delete;
  SketchSetArgument& operator=(const SketchSetArgument&) = delete;
  ~SketchSetArgument() { release_references(arrays_, 3); }

  // Reads the arrays of `collection` (a kavrine_sketch.Collection); false with the exception set.
  bool convert(PyObject* collection, const char* param) {
    static const char* const kNames[] = {"all_hashes", "offsets", "lengths"};
    std::span<const std::uint64_t> views[3];
    for (int i = 0; i < 3; ++i) {
      arrays_[i] = PyObject_GetAttrString(collection, kNames[i]);
      if (arrays_[i] == nullptr || !view_u64_array(arrays_[i], param, views[i])) return false;
    }
    const std::uint64_t n = views[2].size();
    if (views[1].size() != n + 1 || views[1][0] != 0 || views[1][n] != views[0].size()) {
      raise_as(Failure::kParameter, "inconsistent collection arrays");
      return false;
    }
    set.hashes = views[0].data();
    set.offsets = views[1].data();
    set.lengths = views[2].data();
    set.count = n;
    return true;
  }

  SketchSet set;

 private:
  PyObject* arrays_[3] = {};
};

// What both comparisons take: a, b (or None), the estimator, the sketch parameters and the
// per-call cap on the workers.
struct CompareRequest {
  SketchSetArgument a, b;
  bool has_b = false;
  CompareParams params;
  std::uint64_t threads = 1;
};

template <std::size_t N>
bool read_compare(const BoundArguments<N>& bound, CompareRequest& r) {
  SketchSettings settings;
  r.has_b = bound[1] != Py_None;
  if (!r.a.convert(bound[0], "a") || (r.has_b && !r.b.convert(bound[1], "b")) ||
      !convert_estimator(bound[2], "estimator", r.params.estimator) ||
      !convert_sketch_params(bound[3], "params", settings) ||
      !convert_u64(bound[4], "threads", r.threads)) {
    return false;
  }
  r.params.k = settings.k;
  r.params.sketch_size = settings.num_hashes;
  r.threads = std::max<std::uint64_t>(r.threads, 1);
  return true;
}

const char* const kDistanceParams[] = {"a", "b", "estimator", "params", "threads", "out"};
const char* const kPairsParams[] = {"a",          "b",       "estimator",
                                    "params",     "threads", "max_distance",
                                    "max_pvalue", "top_k"};
const char* const kPvalueParams[] = {"x", "length_ref", "length_query", "k", "total"};
const char* const kTailParams[] = {"x", "p", "n"};

}  // namespace

// distances(a, b, estimator, params, threads, out): fills `out` (float64, n x n or n x m) with
// the lock released, on the worker pool, on at most `threads` of its workers.
PyObject* distances(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"distances()", kDistanceParams, 6, 6};
  BoundArguments<6> bound;
  if (!bind_arguments(kSig, args, kwargs, bound)) return nullptr;
  CompareRequest r;
  if (!read_compare(bound, r)) return nullptr;
  double* out = nullptr;
  const std::uint64_t m = r.has_b ? r.b.set.count : r.a.set.count;
  if (!view_f64_array_out(bound[5], "out", r.a.set.count * m, out)) return nullptr;
  if (!run_core(true, [&] {
        dense_distances(r.params, r.a.set, r.has_b ? &r.b.set : nullptr, out, WorkerPool::process_pool(),
                        r.threads);
      })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// pairs(a, b, estimator, params, threads, max_distance, max_pvalue, top_k) -> {"query",
// "reference", "distance", "pvalue", "shared", "total"}: the kept pairs as bytes of uint64 /
// float64 arrays. A negative bound keeps everything; top_k 0 keeps every pair within the bounds.
PyObject* pairs(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"pairs()", kPairsParams, 8, 8};
  BoundArguments<8> bound;
  if (!bind_arguments(kSig, args, kwargs, bound)) return nullptr;
  CompareRequest r;
  HitFilter filter;
  if (!read_compare(bound, r) || !convert_f64(bound[5], "max_distance", filter.max_distance) ||
      !convert_f64(bound[6], "max_pvalue", filter.max_pvalue) ||
      !convert_u64(bound[7], "top_k", filter.top_k)) {
    return nullptr;
  }
  std::vector<std::uint64_t> columns_u64[4];  // query, reference, shared, total
  std::vector<double> columns_f64[2];         // distance, pvalue
  if (!run_core(true, [&] {
        std::vector<Hit> hits = sparse_pairs(r.params, r.a.set, r.has_b ? &r.b.set : nullptr, filter,
                                             WorkerPool::process_pool(), r.threads);
        for (auto& c : columns_u64) c.resize(hits.size());
        for (auto& c : columns_f64) c.resize(hits.size());
        for (std::size_t i = 0; i < hits.size(); ++i) {
          columns_u64[0][i] = hits[i].query;
          columns_u64[1][i] = hits[i].reference;
          columns_u64[2][i] = hits[i].stats.shared;
          columns_u64[3][i] = hits[i].stats.total;
          columns_f64[0][i] = hits[i].stats.distance;
          columns_f64[1][i] = hits[i].stats.pvalue;
        }
      })) {
    return nullptr;
  }
  const std::size_t n = columns_u64[0].size();
  const struct {
    const char* name;
    const void* data;
  } columns[] = {{"query", columns_u64[0].data()},    {"reference", columns_u64[1].data()},
                 {"distance", columns_f64[0].data()}, {"pvalue", columns_f64[1].data()},
                 {"shared", columns_u64[2].data()},   {"total", columns_u64[3].data()}};
  PyObject* result = PyDict_New();
  for (const auto& c : columns) {
    if (result == nullptr) break;
    PyObject* bytes = bytes_of(c.data, 8 * n);
    if (bytes == nullptr || PyDict_SetItemString(result, c.name, bytes) < 0) Py_CLEAR(result);
    Py_XDECREF(bytes);
  }
  return result;
}

// mash_pvalue(x, length_ref, length_query, k, total) -> float (tests and the screen).
PyObject* mash_pvalue(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"mash_pvalue()", kPvalueParams, 5, 5};
  BoundArguments<5> bound;
  if (!bind_arguments(kSig, args, kwargs, bound)) return nullptr;
  std::uint64_t v[5] = {};
  for (int i = 0; i < 5; ++i) {
    if (!convert_u64(bound[i], kPvalueParams[i], v[i])) return nullptr;
  }
  return PyFloat_FromDouble(kavrine::mash_pvalue(v[0], v[1], v[2], v[3], v[4]));
}

// binomial_upper_tail(x, p, n) -> float: P(X >= x), X ~ Binomial(n, p).
PyObject* binomial_upper_tail(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"binomial_upper_tail()", kTailParams, 3, 3};
  BoundArguments<3> bound;
  if (!bind_arguments(kSig, args, kwargs, bound)) return nullptr;
  std::uint64_t x = 0, n = 0;
  double p = 0;
  if (!convert_u64(bound[0], "x", x) || !convert_f64(bound[1], "p", p) ||
      !convert_u64(bound[2], "n", n)) {
    return nullptr;
  }
  return PyFloat_FromDouble(kavrine::binomial_upper_tail(x, p, n));
}

// default_threads() -> the worker count of the process pool (KAVRINE_NUM_THREADS or the CPUs,
// read once).
PyObject* default_threads(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(configured_worker_count());
}

}  // namespace kavrine::py::sketch
