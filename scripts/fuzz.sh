#!/usr/bin/env bash
# Builds every libFuzzer target (clang-14, address and undefined-behaviour
# sanitizers) and runs each for a bounded time (default 20 s):
#   scripts/fuzz.sh [seconds]
# A crash stops the run with the target's log and its reproducer.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
targets=(
  scripts/fuzz-artifact.sh
  scripts/fuzz-cost-presets.sh
  tests/jinja/fuzz/run.sh
  tests/models/qwen3_5/frontend/fuzz/run.sh
  tests/models/qwen3_5/frontend/fuzz/run_tool_call.sh
  tests/models/qwen3_5/frontend/chat/fuzz/run.sh
  tests/runtime/engine/fuzz/run.sh
  tests/media/fuzz/run.sh
)
for target in "${targets[@]}"; do
  echo "=== fuzz: $target"
  start=$SECONDS
  bash "$here/$target" "$seconds"
  echo "=== fuzz: $target took $((SECONDS - start)) s"
done
