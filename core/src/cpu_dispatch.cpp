#include "cpu_dispatch.hpp"

namespace kavrine {

namespace {

InstructionSet ask_the_cpu() {
  // Harmless when the runtime has already filled in the CPU model; needed when the first call
  // comes from a static constructor that runs before it.
  __builtin_cpu_init();
  // libgcc's and compiler-rt's answer for "avx2" includes the operating system's support for the
  // 256-bit registers (XSAVE state), not only the CPUID bit.
  return __builtin_cpu_supports("avx2") ? InstructionSet::kAvx2 : InstructionSet::kPortable;
}

}  // namespace

InstructionSet detected_instruction_set() {
  static const InstructionSet detected = ask_the_cpu();  // initialised once, thread-safe
  return detected;
}

bool instruction_set_available(InstructionSet isa) {
  return isa == InstructionSet::kPortable || detected_instruction_set() == InstructionSet::kAvx2;
}

}  // namespace kavrine
