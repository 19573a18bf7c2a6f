#!/usr/bin/env bash
# Builds the emulation tests of the sanitized test tree (scripts/build.sh sim)
# and runs them: the execution model, the named mutants and the kernel parity
# suite.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
DRELIX_BUILD_TARGETS=emulation_tests "$here/scripts/build.sh" sim
cd "$here/build-sim"
ctest -L emulation --output-on-failure -j "${DRELIX_TEST_JOBS:-$(nproc)}" "$@"
