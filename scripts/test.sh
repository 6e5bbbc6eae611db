#!/usr/bin/env bash
# Runs every test on a fresh machine: installs the dependencies, checks the Python sources (ruff)
# and the C++ layout (scripts/format.sh --check), builds and runs the core tests (GoogleTest through
# CTest), builds the stable-ABI wheel, audits it, installs it and runs every module test (pytest: on
# every core, then the tests that assert times alone).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh

# The checks that take seconds come first.
python3 -m ruff check .
scripts/format.sh --check

cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKAVRINE_BUILD_MODULE=OFF -DKAVRINE_BUILD_TESTS=ON -DKAVRINE_WERROR=ON
cmake --build build/core-tests -j"$jobs"
ctest --test-dir build/core-tests --output-on-failure -j"$jobs"

rm -rf build/wheelhouse
python3 -m pip wheel . --no-deps --no-build-isolation -w build/wheelhouse
wheel=$(ls build/wheelhouse/kavrine-*-cp38-abi3-*.whl)
python3 -m abi3audit --strict --report "$wheel"
python3 -m pip install --force-reinstall --no-deps "$wheel"
python3 -m auditwheel show "$wheel" > build/auditwheel-show.txt
grep -q '"manylinux_' build/auditwheel-show.txt
"$(python3 -c 'import sysconfig; print(sysconfig.get_path("scripts"))')/kavrine" --version

# The installed stubs match the module; the README's examples pass strict type checking.
(cd build && python3 -m mypy.stubtest kavrine kavrine_sketch._native)
python3 -m mypy --strict --cache-dir build/mypy-cache examples/readme_examples.py
python3 -m mypy --strict --ignore-missing-imports --cache-dir build/mypy-cache python/kavrine_cli

# The source tree holds no importable kavrine, so the installed wheel is what the tests import.
# Every test (pyproject.toml's default leaves the slow and the serial ones out): all but the serial
# ones on every core, then those, which assert times, alone in one process.
python3 -m pytest -m "not serial" "$@"
python3 -m pytest -m serial -n 0 "$@"
