// kmer_profile_json(sequence, k=21): the canonical k-mer counts of one sequence as compact JSON.
#include <cstdint>
#include <optional>
#include <string_view>

#include "args.hpp"
#include "entry_points.hpp"
#include "errors.hpp"
#include "kmer.hpp"
#include "profile.hpp"

namespace kavrine::py {

PyObject* kmer_profile_json(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"sequence", "k"};
  static const Signature kSig{"kmer_profile_json()", kParams, 2, 1};
  BoundArguments<2> bound;  // holds the arguments until the call returns
  if (!bind_arguments(kSig, args, kwargs, bound)) return nullptr;
  std::string_view sequence;
  if (!convert_bytes(bound[0], "sequence", sequence)) return nullptr;
  std::uint64_t k = 21;
  if (!convert_u64(bound[1], "k", k)) return nullptr;

  // The lock stays held for the whole call: the bytes object's buffer is read in place, and
  // `bound` keeps that object alive and, bytes being immutable, unchanged.
  std::optional<ProfileText> text;
  if (!run_core(/*release_lock=*/false, [&] {
        const KmerEncoder encoder(k);  // k outside 1..32 fails here, before any counting
        // The text is written as the k-mers are counted: no table of all of them is held.
        text.emplace(profile_json(encoder, sequence));
      })) {
    return nullptr;
  }
  const std::string_view json = text->view();
  PyObject* result = PyUnicode_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
  if (result == nullptr) result_creation_failed();
  return result;
}

}  // namespace kavrine::py
