#!/usr/bin/env bash
# Installs what building, testing and benchmarking kavrine needs on a Debian machine.
# Safe to run again: packages already present are not fetched twice.
set -euo pipefail

APT_PACKAGES=(g++ binutils libgtest-dev libgmock-dev libbenchmark-dev mash jellyfish ragout-examples
              clang-format)
PIP_PACKAGES=(scikit-build-core cmake ninja pytest pytest-xdist hypothesis numpy biopython abi3audit
              scipy matplotlib pandas scikit-bio mypy auditwheel "dask[distributed]" pyarrow
              sourmash zstandard isal ruff)

source "$(dirname "$0")/lib.sh"

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo_if_needed apt-get update -qq
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
python3 -m pip install -q "${PIP_PACKAGES[@]}" "$@"
