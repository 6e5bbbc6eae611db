#!/usr/bin/env bash
# The main job on a fresh machine: installs the dependencies and kavrine, then prints the Mash
# distance matrix of 16 bacterial reference genomes (4 species) from Debian's ragout-examples.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
python3 -m pip install -q --no-build-isolation .
python3 examples/genomes.py "$@"
