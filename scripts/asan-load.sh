#!/usr/bin/env bash
# Builds the load tests of the sanitized test tree (scripts/build.sh sim: the
# host backend under AddressSanitizer) and runs them there: the engine's
# streaming clients with disconnects, deadlines and cancellations over the
# scripted program and the tiny model, and the server's seeded load over
# every API on the tiny model. The server load sends DRELIX_SERVER_LOAD_REQUESTS
# requests: by default 500 in a CI run (CI set), 2,000 otherwise.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
DRELIX_BUILD_TARGETS=load_tests "$here/scripts/build.sh" sim
if [ -z "${DRELIX_SERVER_LOAD_REQUESTS:-}" ]; then
  if [ -n "${CI:-}" ]; then DRELIX_SERVER_LOAD_REQUESTS=500; else DRELIX_SERVER_LOAD_REQUESTS=2000; fi
fi
export DRELIX_SERVER_LOAD_REQUESTS
cd "$here/build-sim"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
ctest -R "^(EngineLoad|EngineCoreLoad|ServerLoad)\\." --output-on-failure -j "${DRELIX_TEST_JOBS:-$(nproc)}" "$@"
