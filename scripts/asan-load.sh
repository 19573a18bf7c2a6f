#!/usr/bin/env bash
# Builds the host backend under AddressSanitizer (scripts/build.sh asan) and
# runs the engine's load tests there: streaming clients with disconnects,
# deadlines and cancellations over the scripted program and the tiny model.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/build.sh" asan
cd "$here/build-asan"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
ctest -R '^(EngineLoad|EngineCoreLoad)\.' --output-on-failure -j "${DRELIX_TEST_JOBS:-$(nproc)}" "$@"
