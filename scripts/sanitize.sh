#!/usr/bin/env bash
# Sanitizer runs, each stopping at the first report:
#  1. AddressSanitizer + UndefinedBehaviorSanitizer build of the core tests and the module: the core
#     tests with leak detection, then the whole pytest suite (slow tests included, in one process)
#     against that module (the ASan runtime preloaded into the interpreter; leak detection off
#     there, the interpreter keeps memory on purpose until exit). Tests that need an address-space
#     limit skip themselves under ASan.
#  2. ThreadSanitizer build of the core tests: the worker pool (an interrupted submitter too), the
#     pairwise stage and the process-wide hash keys, with a process pool of four workers.
#
#   scripts/sanitize.sh [PYTEST ARGS...]
#
# Build directories: ${KAVRINE_BUILD_PREFIX:-build/}asan and ...tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${KAVRINE_BUILD_PREFIX:-build/}
asan="${prefix}asan"
tsan="${prefix}tsan"
ubsan_options=halt_on_error=1:print_stacktrace=1

step() { echo "sanitize: [${SECONDS}s] $*" >&2; }

step "ASan+UBSan build ($asan)"
cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRINE_SANITIZE=asan >/dev/null
cmake --build "$asan" -j2

step "core tests under ASan+UBSan, leak detection on"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=$ubsan_options \
  "$asan/kavrine_core_tests" --gtest_brief=1

step "pytest against the ASan module"
# The interpreter is not built with ASan, so its runtime must come first. libstdc++ is preloaded
# too: ASan's exception-throw interceptor looks up the real one when it starts, and the interpreter
# itself does not load libstdc++. PYTHONMALLOC=malloc puts Python objects on the ASan heap, so an
# overrun of a result the module fills in is caught as well.
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=$ubsan_options \
  PYTHONMALLOC=malloc PYTHONPATH="$asan" \
  python3 -m pytest -q -p no:cacheprovider -n 0 -m "slow or not slow" "$@"

step "ThreadSanitizer build ($tsan)"
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRINE_SANITIZE=tsan \
  -DKAVRINE_BUILD_MODULE=OFF >/dev/null
cmake --build "$tsan" -j2

step "pool, pairwise stage and process hash keys under TSan, four workers"
# die_after_fork=0 lets the fork tests start a fresh pool in the child.
filter='Pool*:*/Pool*:Matrix*:*/Matrix*:FullMatrix*:*/RowMatcher*:Distance*:*/Distance*'
filter+=':SketchHashTest.ProcessKeys*'
filter+=':InterruptPool*:InterruptionPoint*:InterruptedLoopTest.Pairwise*'
KAVRINE_NUM_THREADS=4 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0 \
  "$tsan/kavrine_core_tests" --gtest_brief=1 --gtest_filter="$filter"
step "all sanitizer runs passed"
