// align_local and align_global: argument conversion, the core alignment with the lock released,
// and the six-entry result dict.
#include "alignment.hpp"

#include <iterator>
#include <string>
#include <string_view>

#include "args.hpp"
#include "entry_points.hpp"
#include "errors.hpp"

namespace kavrine::py {

namespace {

// Decodes an aligned side as UTF-8, each maximal ill-formed subsequence becoming one U+FFFD
// (the "replace" error handler of CPython's UTF-8 decoder does exactly that).
PyObject* decode_side(const std::string& side) {
  return PyUnicode_DecodeUTF8(side.data(), static_cast<Py_ssize_t>(side.size()), "replace");
}

// The result dict, keys in this order: score, query_aligned, target_aligned, query_start,
// target_start, identity. On any failure nothing partial is returned.
PyObject* build_result(const AlignmentResult& r) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) {
    result_creation_failed();
    return nullptr;
  }
  const char* const keys[] = {"score",       "query_aligned", "target_aligned",
                              "query_start", "target_start",  "identity"};
  PyObject* values[] = {
      PyLong_FromLong(r.score),
      decode_side(r.query_aligned),
      decode_side(r.target_aligned),
      PyLong_FromUnsignedLongLong(r.query_start),
      PyLong_FromUnsignedLongLong(r.target_start),
      PyFloat_FromDouble(r.identity),
  };
  bool ok = true;
  for (std::size_t k = 0; k < std::size(keys); ++k) {
    if (ok && (values[k] == nullptr || PyDict_SetItemString(dict, keys[k], values[k]) != 0)) ok = false;
  }
  for (PyObject* v : values) Py_XDECREF(v);
  if (!ok) {
    Py_DECREF(dict);
    result_creation_failed();
    return nullptr;
  }
  return dict;
}

using AlignFunction = AlignmentResult (*)(std::string_view, std::string_view, const AlignmentParams&,
                                          const AlignmentConfig&);

PyObject* align_entry(const Signature& sig, AlignFunction align, PyObject* args, PyObject* kwargs) {
  BoundArguments<5> bound;  // holds the arguments until the call returns
  if (!bind_arguments(sig, args, kwargs, bound)) return nullptr;
  std::string_view query, target;
  AlignmentParams params;  // defaults 2, -1, -2 for parameters not passed
  if (!convert_bytes(bound[0], "query", query) || !convert_bytes(bound[1], "target", target) ||
      !convert_i32(bound[2], "match_score", params.match_score) ||
      !convert_i32(bound[3], "mismatch_penalty", params.mismatch_penalty) ||
      !convert_i32(bound[4], "gap_open", params.gap_open)) {
    return nullptr;
  }
  AlignmentResult result;
  // The lock is released: from here on only the immutable buffers of the two bytes objects
  // (kept alive by `bound`, whatever other threads do with the caller's references) and memory of
  // the core are read.
  if (!run_core(/*release_lock=*/true,
                [&] { result = align(query, target, params, AlignmentConfig{}); })) {
    return nullptr;
  }
  return build_result(result);
}

const char* const kParams[] = {"query", "target", "match_score", "mismatch_penalty", "gap_open"};

}  // namespace

PyObject* align_local(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"align_local()", kParams, 5, 2};
  return align_entry(kSig, &kavrine::align_local, args, kwargs);
}

PyObject* align_global(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"align_global()", kParams, 5, 2};
  return align_entry(kSig, &kavrine::align_global, args, kwargs);
}

}  // namespace kavrine::py
