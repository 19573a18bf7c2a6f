#!/usr/bin/env bash
# Builds the sanitized test tree (scripts/build.sh sim: the host backend
# under AddressSanitizer) and runs the engine's load tests there: streaming
# clients with disconnects, deadlines and cancellations over the scripted
# program and the tiny model.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/build.sh" sim
cd "$here/build-sim"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
ctest -R '^(EngineLoad|EngineCoreLoad)\.' --output-on-failure -j "${DRELIX_TEST_JOBS:-$(nproc)}" "$@"
