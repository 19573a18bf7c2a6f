#!/usr/bin/env bash
# Builds every libFuzzer target (clang-14, address and undefined-behaviour
# sanitizers) and runs each for a bounded time (default 20 s):
#   scripts/fuzz.sh [seconds]
# Targets run side by side, DRELIX_FUZZ_JOBS at a time (default: the number of
# cores; each fuzzer is one process on one core). Each target's output is
# printed when it ends; a crash stops the run with the target's log and its
# reproducer.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
targets=(
  tests/media/fuzz/run.sh
  scripts/fuzz-artifact.sh
  tests/models/qwen3_5/frontend/chat/fuzz/run.sh
  tests/runtime/engine/fuzz/run.sh
  tests/jinja/fuzz/run.sh
  tests/models/qwen3_5/frontend/fuzz/run.sh
  tests/models/qwen3_5/frontend/fuzz/run_tool_call.sh
  scripts/fuzz-cost-presets.sh
)
jobs="${DRELIX_FUZZ_JOBS:-$(nproc)}"
# Compiles inside the targets share the cores with the other lanes.
export DRELIX_BUILD_JOBS="${DRELIX_BUILD_JOBS:-$jobs}"
# Targets that share a product source share its object (scripts/fuzz-compile.sh).
export DRELIX_FUZZ_RUN="$$.$(date +%s%N)"
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT

declare -A target_of=()
failed=""
finish() {  # waits for a lane to end and prints its output
  local pid status=0
  wait -n -p pid || status=$?
  cat "$logs/${target_of[$pid]//\//_}.log"
  if [ "$status" -ne 0 ] && [ -z "$failed" ]; then failed="${target_of[$pid]}"; fi
  unset "target_of[$pid]"
}
for target in "${targets[@]}"; do
  [ -z "$failed" ] || break
  (
    start=$SECONDS
    echo "=== fuzz: $target"
    bash "$here/$target" "$seconds"
    echo "=== fuzz: $target took $((SECONDS - start)) s"
  ) >"$logs/${target//\//_}.log" 2>&1 &
  target_of[$!]="$target"
  if [ "${#target_of[@]}" -ge "$jobs" ]; then finish; fi
done
while [ "${#target_of[@]}" -gt 0 ]; do finish; done
if [ -n "$failed" ]; then
  echo "fuzz: $failed failed" >&2
  exit 1
fi
