#include "kmer.hpp"

#include <string>

#include "error.hpp"

namespace kavrine {

KmerEncoder::KmerEncoder(std::uint64_t k) : k_(k), mask_(0) {
  if (k < 1 || k > 32) internal_failure("k must be in [1, 32], got " + std::to_string(k));
  mask_ = k == 32 ? ~std::uint64_t{0} : (std::uint64_t{1} << (2 * k)) - 1;
}

}  // namespace kavrine
