#!/usr/bin/env bash
# Builds the sanitized test tree (scripts/build.sh sim: the host backend
# under AddressSanitizer) and runs the engine's load tests there: streaming
# clients with disconnects, deadlines and cancellations over the scripted
# program and the tiny model. With DRELIX_SERVER_LOAD_REQUESTS set (CI does
# not set it: a cold build and run of it would cost about ten minutes on two
# cores), it also builds and runs the server's seeded load over every API
# with that many requests.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/build.sh" sim
tests='EngineLoad|EngineCoreLoad'
if [ -n "${DRELIX_SERVER_LOAD_REQUESTS:-}" ]; then
  DRELIX_BUILD_TARGETS=test_serve_load "$here/scripts/build.sh" sim
  tests="$tests|ServerLoad"
fi
cd "$here/build-sim"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
ctest -R "^($tests)\\." --output-on-failure -j "${DRELIX_TEST_JOBS:-$(nproc)}" "$@"
