#!/usr/bin/env bash
# Set up, build and run the whole test suite on the host backend.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh" host
cd "$here/build"
ctest --output-on-failure -j "${DRELIX_TEST_JOBS:-$(nproc)}" "$@"
