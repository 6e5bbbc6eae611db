#!/usr/bin/env bash
# Runs every test on a fresh machine: installs the dependencies, builds and runs the core tests
# (GoogleTest through CTest), builds the stable-ABI wheel, audits it, installs it and runs the module
# tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh

cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKAVRINE_BUILD_MODULE=OFF -DKAVRINE_BUILD_TESTS=ON -DKAVRINE_WERROR=ON
cmake --build build/core-tests -j"$jobs"
ctest --test-dir build/core-tests --output-on-failure -j"$jobs"

rm -rf build/wheelhouse
python3 -m pip wheel . --no-deps --no-build-isolation -w build/wheelhouse
wheel=$(ls build/wheelhouse/kavrine-*-cp38-abi3-*.whl)
python3 -m abi3audit --strict --report "$wheel"
python3 -m pip install --force-reinstall --no-deps "$wheel"

# The source tree holds no importable kavrine, so the installed wheel is what the tests import.
python3 -m pytest "$@"
