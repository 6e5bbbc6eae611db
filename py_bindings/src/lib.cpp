// Module initialisation and the function table.
#include "distance_matrix.hpp"
#include "entry_points.hpp"
#include "errors.hpp"

namespace kavrine::py {

namespace {

// The cast goes through a plain function-pointer type so the three-argument entry points can sit
// in PyCFunction slots. METH_KEYWORDS in kFlags makes Python call them with the kwargs argument.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
constexpr PyCFunction as_cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

constexpr int kFlags = METH_VARARGS | METH_KEYWORDS;

// Each docstring begins "name(...)\n--\n\n", the convention Python reads as the text signature.
// The all-null entry ends the table, and initialise stops there.
PyMethodDef kFunctions[] = {
    {"jaccard_matrix", as_cfunction<jaccard_matrix>(), kFlags,
     "jaccard_matrix(fasta_bytes, k=21, num_hashes=1024)\n--\n\n"
     "Compute a pairwise Jaccard distance matrix from FASTA bytes.\n\n"
     "Parameters\n----------\nfasta_bytes : bytes\n    Raw FASTA file content (UTF-8 or ASCII).\n"
     "k : int\n    K-mer length (1\u201332).\nnum_hashes : int\n"
     "    MinHash sketch size (larger \u2192 more accurate, more memory).\n\n"
     "Returns\n-------\nDistanceMatrix"},
    {"mash_matrix", as_cfunction<mash_matrix>(), kFlags,
     "mash_matrix(fasta_bytes, k=21, num_hashes=1024)\n--\n\n"
     "Compute a pairwise Mash distance matrix from FASTA bytes."},
    {"kmer_profile_json", as_cfunction<kmer_profile_json>(), kFlags,
     "kmer_profile_json(sequence, k=21)\n--\n\n"
     "Profile a single sequence, returning k-mer counts as a JSON string."},
    {"align_local", as_cfunction<align_local>(), kFlags,
     "align_local(query, target, match_score=2, mismatch_penalty=..., gap_open=...)\n--\n\n"
     "Smith-Waterman local alignment between two sequences.\n\n"
     "Returns a dict: score, query_aligned, target_aligned, query_start,\ntarget_start, identity."},
    {"align_global", as_cfunction<align_global>(), kFlags,
     "align_global(query, target, match_score=2, mismatch_penalty=..., gap_open=...)\n--\n\n"
     "Needleman-Wunsch global alignment between two sequences."},
    {"hamming", as_cfunction<hamming>(), kFlags,
     "hamming(query, target)\n--\n\n"
     "SIMD-accelerated Hamming distance between two equal-length sequences.\n\n"
     "Returns `None` if lengths differ."},
    {"jaccard_matrix_bytes", as_cfunction<jaccard_matrix_bytes>(), kFlags,
     "jaccard_matrix_bytes(fasta_bytes, k=21, num_hashes=1024)\n--\n\n"
     "Compute a Jaccard distance matrix and return it as a raw `bytes` object\n"
     "(little-endian float64 array buffer), suitable for zero-copy transfer to\n"
     "JavaScript via ArrayBuffer or numpy `frombuffer`."},
    {nullptr, nullptr, 0, nullptr},
};

// No methods are given here: initialise adds each function itself, so every name also lands in
// __all__.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "kavrine", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Records `name` in the module's __all__ (created on first use), then sets the attribute.
bool add_under_name(PyObject* module, PyObject* name, PyObject* value) {
  // An AttributeError here only means this is the first name added; any other lookup error stops
  // initialisation.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return false;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return false;
    }
  }
  // The name is appended before the attribute is set, so a failed set leaves it listed in __all__
  // without an attribute.
  const int appended = PyList_Append(all, name);
  Py_DECREF(all);
  if (appended < 0) {
    PyErr_Clear();
    binding_failure("could not append __name__ to __all__");
    return false;
  }
  // The value reference is not taken over; callers still release their own.
  return PyObject_SetAttr(module, name, value) == 0;
}

bool add_under_name(PyObject* module, const char* name, PyObject* value) {
  PyObject* key = PyUnicode_FromString(name);
  if (key == nullptr) return false;
  const bool ok = add_under_name(module, key, value);
  Py_DECREF(key);
  return ok;
}

bool initialise(PyObject* module) {
  PyObject* type = distance_matrix_type();
  if (type == nullptr || !add_under_name(module, "DistanceMatrix", type)) return false;

  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  bool ok = true;
  // The loop stops at the first failure, so later functions are never added.
  for (PyMethodDef* def = kFunctions; ok && def->ml_name != nullptr; ++def) {
    // The module is bound as self and its name as __module__. The name read back equals ml_name.
    PyObject* function = PyCFunction_NewEx(def, module, module_name);
    PyObject* name = function != nullptr ? PyObject_GetAttrString(function, "__name__") : nullptr;
    ok = name != nullptr && add_under_name(module, name, function);
    Py_XDECREF(name);
    Py_XDECREF(function);
  }
  Py_DECREF(module_name);
  if (!ok) return false;

  PyObject* version = PyUnicode_FromString(KAVRINE_VERSION);  // pyproject.toml's, through CMake
  if (version == nullptr) return false;
  ok = add_under_name(module, "__version__", version);
  Py_DECREF(version);
  return ok;
}

// The module once created; a second initialisation in the same process is refused.
PyObject* g_module = nullptr;

}  // namespace

}  // namespace kavrine::py

PyMODINIT_FUNC PyInit_kavrine(void) {
  using namespace kavrine::py;
  // g_module is set only after a successful initialisation, so a failed import can be retried.
  if (g_module != nullptr) {
    PyErr_SetString(PyExc_ImportError, "kavrine can be initialised only once per interpreter process");
    return nullptr;
  }
  PyObject* module = PyModule_Create2(&kModule, 3);
  if (module == nullptr) return nullptr;
  if (!initialise(module)) {
    // Dropping the partly filled module discards every attribute already added.
    Py_DECREF(module);
    return nullptr;
  }
  g_module = module;
  // The extra reference keeps the module in g_module alive for the whole process, apart from the
  // reference handed to the import system.
  Py_INCREF(module);
  return module;
}
