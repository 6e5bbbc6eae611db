#include "args.hpp"
#include "entry_points.hpp"
#include "errors.hpp"
#include "hamming.hpp"

namespace kavrine::py {

PyObject* hamming(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"query", "target"};
  static const Signature kSig{"hamming()", kParams, 2, 2};
  BoundArguments<2> bound;  // holds the arguments until the call returns
  if (!bind_arguments(kSig, args, kwargs, bound)) return nullptr;
  std::string_view query, target;
  if (!convert_bytes(bound[0], "query", query) || !convert_bytes(bound[1], "target", target)) {
    return nullptr;
  }
  if (query.size() != target.size()) Py_RETURN_NONE;
  // The lock stays held: the count is one pass over two buffers, cheaper than a lock round trip
  // for the short inputs this is called with most.
  const std::uint64_t count = hamming_distance(reinterpret_cast<const unsigned char*>(query.data()),
                                               reinterpret_cast<const unsigned char*>(target.data()),
                                               query.size());
  PyObject* result = PyLong_FromUnsignedLongLong(count);
  if (result == nullptr) result_creation_failed();
  return result;
}

}  // namespace kavrine::py
