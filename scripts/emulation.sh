#!/usr/bin/env bash
# Builds the sanitized test tree (scripts/build.sh sim) and runs the emulation
# tests: the execution model, the named mutants and the kernel parity suite.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/build.sh" sim
cd "$here/build-sim"
ctest -L emulation --output-on-failure -j "${DRELIX_TEST_JOBS:-$(nproc)}" "$@"
