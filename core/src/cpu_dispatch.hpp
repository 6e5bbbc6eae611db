// Which instruction set the kernels of this process run. Every kernel with a vector engine (the
// k-mer hash filters, the row matcher of the pairwise stage, the union walk of the comparisons,
// the anti-diagonal alignment fill) takes its engine from here, so the CPU is asked once, in one place.
//
// Each kernel compiles its AVX2 engine with a function-level target attribute (or a target pragma
// over its own file), never with a file- or project-wide -mavx2: the library runs on any x86-64,
// and an AVX2 engine only runs after detected_instruction_set() said the CPU has it.
#pragma once

namespace kavrine {

// kPortable: the x86-64 baseline (SSE2), which every engine has; kAvx2: AVX2 lanes.
enum class InstructionSet { kPortable, kAvx2 };

// The widest instruction set this CPU runs. Asked of the CPU on the first call, remembered after;
// callable from any number of threads at once.
InstructionSet detected_instruction_set();

// Whether this CPU runs `isa` (kPortable always). Kernels fall back to kPortable for an engine the
// CPU lacks, so that tests may ask for every engine on any machine.
bool instruction_set_available(InstructionSet isa);

}  // namespace kavrine
