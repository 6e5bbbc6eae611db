#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (the main build with -DKAVRINE_ENABLE_FUZZING=ON:
# coverage, ASan + UBSan, no recovery) and runs each one for a bounded time from its seed corpus in
# fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [SECONDS]     seconds per target, default 60
#
# Fails on any crash, sanitizer report, leak, timeout or failed check; the input that caused it is
# kept under <build>/artifacts/<target>/ and the last lines of the log are printed. Prints the
# executions of every target at the end. Build directory: ${KAVRINE_BUILD_PREFIX:-build/}fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${KAVRINE_BUILD_PREFIX:-build/}fuzz
targets=(fasta_fuzz kmer_fuzz sketch_fuzz align_fuzz hamming_fuzz collection_fuzz stream_sketch_fuzz msh_fuzz compare_fuzz
         selection_fuzz)

source scripts/lib.sh
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: installing clang" >&2
  sudo_if_needed apt-get update -qq
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
fi

CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRINE_ENABLE_FUZZING=ON -DKAVRINE_BUILD_MODULE=OFF -DKAVRINE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
status=0
report=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"        # grows as the fuzzer finds new coverage
  artifacts="$build/artifacts/$target/"
  log="$build/$target.log"
  mkdir -p "$corpus" "$artifacts"
  extra=()
  if [ -f "fuzz/${target%_fuzz}.dict" ]; then extra+=("-dict=fuzz/${target%_fuzz}.dict"); fi
  echo "fuzz: [${SECONDS}s] $target for ${seconds}s" >&2
  if "$build/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
      -artifact_prefix="$artifacts" "${extra[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    tail -n 80 "$log" >&2
    echo "fuzz: $target failed; inputs kept in $artifacts (rerun: $build/$target <input>)" >&2
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  report+=("$(printf '%-18s %-7s %12s executions %9s exec/s  corpus %s files' \
    "$target" "$result" "${execs:-?}" "${rate:-?}" "$(ls "$corpus" | wc -l)")")
done
printf '%s\n' "${report[@]}"
echo "fuzz: [${SECONDS}s] done" >&2
exit "$status"
