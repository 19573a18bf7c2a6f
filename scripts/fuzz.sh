#!/usr/bin/env bash
# Builds every libFuzzer target (clang-14, address and undefined-behaviour
# sanitizers) and runs each for a bounded time (default 20 s):
#   scripts/fuzz.sh [seconds]
# Targets are built first, all side by side, then fuzz side by side,
# DRELIX_FUZZ_JOBS at a time (default: the number of cores; each fuzzer is one
# process on one core). Each target's output is printed when it ends; a crash
# stops the run with the target's log and its reproducer.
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
# Targets that share a product source share its object (scripts/fuzz-compile.sh).
export DRELIX_FUZZ_RUN="$$.$(date +%s%N)"
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT

# First every target is built, all side by side: their compiles take turns
# from one pool of DRELIX_BUILD_JOBS tokens (default: the number of cores),
# a pipe every scripts/fuzz-compile.sh of the run inherits, so the cores stay
# busy while a target waits for an object another one is compiling. Then the
# targets fuzz, DRELIX_FUZZ_JOBS at a time, each fuzzer alone on its core
# (their compiles find every object built and their binaries linked).
pool="$logs/pool"
mkfifo "$pool"
exec 8<>"$pool"
for ((i = 0; i < ${DRELIX_BUILD_JOBS:-$(nproc)}; i++)); do printf x >&8; done
export DRELIX_FUZZ_POOL_FD=8
build_start=$SECONDS
declare -A building=()
for target in "${targets[@]}"; do
  DRELIX_FUZZ_BUILD_ONLY=1 bash "$here/$target" >"$logs/${target//\//_}.build.log" 2>&1 &
  building[$!]="$target"
done
failed=""
for pid in "${!building[@]}"; do
  if ! wait "$pid"; then
    [ -n "$failed" ] || failed="${building[$pid]}"
  fi
done
for target in "${targets[@]}"; do cat "$logs/${target//\//_}.build.log"; done
if [ -n "$failed" ]; then
  echo "fuzz: building $failed failed" >&2
  exit 1
fi
echo "=== fuzz: built ${#targets[@]} targets in $((SECONDS - build_start)) s"

declare -A target_of=()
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
