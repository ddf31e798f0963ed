#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test with one preset
# (default when none is given). Warnings are errors here.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
scripts/setup.sh
cmake --preset "$preset" -DTRT_WERROR=ON
cmake --build --preset "$preset"
ctest --preset "$preset" -j2
