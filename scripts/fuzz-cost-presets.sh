#!/usr/bin/env bash
# Builds the context-cost preset parser's fuzz target with clang-14's
# libFuzzer and runs it for a bounded time (default 30 s):
#   scripts/fuzz-cost-presets.sh [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
out="$here/build/fuzz"
src="$here/src"
flags=(-I "$src")
mkdir -p "$out/cost_presets_corpus"
"$here/scripts/fuzz-compile.sh" "$out/cost_presets_fuzz" "${flags[@]}" "$here/tests/runtime/planning/fuzz/cost_presets_fuzz.cc" \
  "$src/runtime/planning/cost_presets.cc" "$src/platform/file_io.cc"
[ -z "${DRELIX_FUZZ_BUILD_ONLY:-}" ] || exit 0  # scripts/fuzz.sh builds every target first
cp "$here"/tests/runtime/planning/fuzz/corpus/* "$out/cost_presets_corpus/"
log="$out/cost_presets.log"
if ! "$out/cost_presets_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/cost_presets-" -print_final_stats=1 "$out/cost_presets_corpus" >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "fuzz target cost_presets failed; reproducer under $out/cost_presets-*" >&2
  exit 1
fi
tail -n 6 "$log"
