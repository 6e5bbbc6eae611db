// kavrine_sketch._native: module initialisation and the function table.
#include "binding.hpp"
#include "errors.hpp"

namespace kavrine::py::sketch {

namespace {

// Entries built with with_keywords carry this flag pair, so Python passes both the positional
// tuple and the keyword dict; default_threads uses METH_NOARGS and receives no argument object.
constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

// Each docstring opens with "name(signature)\n--\n\n" so CPython exposes that line as
// __text_signature__ for inspect. The all-null entry at the end is the sentinel that marks where
// the table stops.
PyMethodDef kFunctions[] = {
    {"distances", with_keywords<distances>(), kKeywords,
     "distances(a, b, estimator, params, threads, out)\n--\n\nFill a dense matrix."},
    {"pairs", with_keywords<pairs>(), kKeywords,
     "pairs(a, b, estimator, params, threads, max_distance, max_pvalue, top_k)\n--\n\nThe kept pairs."},
    {"mash_pvalue", with_keywords<mash_pvalue>(), kKeywords,
     "mash_pvalue(x, length_ref, length_query, k, total)\n--\n\nMash's p-value."},
    {"binomial_upper_tail", with_keywords<binomial_upper_tail>(), kKeywords,
     "binomial_upper_tail(x, p, n)\n--\n\nP(X >= x) for X ~ Binomial(n, p)."},
    {"plan_parts", with_keywords<plan_parts>(), kKeywords,
     "plan_parts(source, k, at_records, part_size)\n--\n\nWhere a FASTA text may be cut."},
    {"read_fasta", with_keywords<read_fasta>(), kKeywords,
     "read_fasta(source, limit)\n--\n\nThe (id, sequence) records of a FASTA text."},
    {"default_threads", without_arguments<default_threads>(), METH_NOARGS,
     "default_threads()\n--\n\nThe worker count of the process pool."},
    {"check_collection", with_keywords<check_collection>(), kKeywords,
     "check_collection(words, size)\n--\n\nCheck the collection held in the first size bytes of words; its layout."},
    {"check_collection_arrays", with_keywords<check_collection_arrays>(), kKeywords,
     "check_collection_arrays(params, hash_offsets, hashes)\n--\n\nCheck a collection's parameters and sketches."},
    {"encode_collection", with_keywords<encode_collection>(), kKeywords,
     "encode_collection(params, lengths, hash_offsets, hashes, name_offsets, names, "
     "comment_offsets=None, comments=b\"\", min_counts=None)\n--\n\n"
     "The bytes of a collection file."},
    {"collection_header", with_keywords<collection_header>(), kKeywords,
     "collection_header(params, lengths, hash_offsets, hashes, name_offsets, names, "
     "comment_offsets=None, comments=b\"\", min_counts=None)\n--\n\n"
     "The header bytes of a collection file."},
    {"write_collection_file", with_keywords<write_collection_file>(), kKeywords,
     "write_collection_file(path, params, lengths, hash_offsets, hashes, name_offsets, names, "
     "comment_offsets=None, comments=b\"\", min_counts=None)\n--\n\n"
     "Write a collection file."},
    {"read_msh", with_keywords<read_msh>(), kKeywords,
     "read_msh(words, size)\n--\n\nThe sketches of the Mash sketch file held in the first size bytes of words."},
    {"encode_msh", with_keywords<encode_msh>(), kKeywords,
     "encode_msh(params, lengths, hash_offsets, hashes, name_offsets, names, "
     "comment_offsets=None, comments=b\"\", min_counts=None)\n--\n\n"
     "The bytes of a Mash sketch file."},
    {"write_msh_file", with_keywords<write_msh_file>(), kKeywords,
     "write_msh_file(path, params, lengths, hash_offsets, hashes, name_offsets, names, "
     "comment_offsets=None, comments=b\"\", min_counts=None)\n--\n\n"
     "Write a Mash sketch file."},
    {nullptr, nullptr, 0, nullptr},
};

// m_size is 0 and every hook after the function table is null, so the module keeps no per-module
// state and is set up only by PyInit__native below.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "kavrine_sketch._native",
    "The compiled half of kavrine_sketch.",
    0,
    kFunctions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Adds `value` (a new reference, or nullptr with the exception set) as `name`; false on failure.
bool add(PyObject* module, const char* name, PyObject* value) {
  // A null value means its constructor already failed and set the exception, so it is passed up
  // unchanged.
  if (value == nullptr) return false;
  if (PyModule_AddObject(module, name, value) < 0) {  // steals only on success
    // After a failed add the reference is still ours, so it is dropped here or it would leak.
    Py_DECREF(value);
    return false;
  }
  return true;
}

// The && chain stops at the first failure, so values named later, such as the enum dicts, are
// never built and cannot leak.
bool initialise(PyObject* module) {
  // This runs before anything is added to the module, so a failure here leaves the module empty.
  if (!load_exception_classes()) return false;
  auto* type = reinterpret_cast<PyObject*>(stream_sketcher_type());
  // add gives its reference to the module, so one is taken first. Py_XINCREF lets a null type
  // reach add, which then returns false.
  Py_XINCREF(type);
  return add(module, "StreamSketcher", type) && add(module, "HASH_KINDS", enum_dict(kHashKinds)) &&
         add(module, "ESTIMATORS", enum_dict(kEstimators)) &&
         add(module, "COLLECTION_VERSION", PyLong_FromUnsignedLong(kCollectionVersion)) &&
         add(module, "__version__", PyUnicode_FromString(KAVRINE_VERSION));  // pyproject.toml's
}

}  // namespace

}  // namespace kavrine::py::sketch

// This name must match the module's last component, "_native", for import to find this entry
// point.
PyMODINIT_FUNC PyInit__native(void) {
  // 3 is the stable ABI's API version, the value PyModule_Create passes under the limited API.
  PyObject* module = PyModule_Create2(&kavrine::py::sketch::kModule, 3);
  // On failure Py_CLEAR drops the partly filled module and nulls the pointer, so import sees null
  // with the failing step's exception set.
  if (module != nullptr && !kavrine::py::sketch::initialise(module)) Py_CLEAR(module);
  return module;
}
