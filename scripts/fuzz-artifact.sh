#!/usr/bin/env bash
# Builds the artifact fuzz targets (directory parser, model configuration)
# with clang-14's libFuzzer and runs each for a bounded time (default 30 s):
#   scripts/fuzz-artifact.sh [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
out="$here/build/fuzz"
src="$here/src"
flags=(-I "$src")
common=("$src/artifact/directory.cc" "$src/artifact/json_value.cc" "$src/artifact/json_checks.cc")
mkdir -p "$out/directory_corpus" "$out/config_corpus"
# The configuration reaches the backend's kernel-shape admission; the host
# backend's answer is plain code without device dependencies.
"$here/scripts/fuzz-compile.sh" "$out/directory_fuzz" "${flags[@]}" "$here/tests/artifact/fuzz/directory_fuzz.cc" "${common[@]}"
"$here/scripts/fuzz-compile.sh" "$out/model_config_fuzz" "${flags[@]}" "$here/tests/artifact/fuzz/model_config_fuzz.cc" "${common[@]}" \
  "$src"/models/qwen3_5/loading/{model_config,config_values,text_config,draft_vision_config}.cc \
  "$src/core/backend/host_shape_admission.cc"
[ -z "${DRELIX_FUZZ_BUILD_ONLY:-}" ] || exit 0  # scripts/fuzz.sh builds every target first
cp "$here"/tests/artifact/fuzz/corpus/* "$out/directory_corpus/"
cp "$here"/tests/artifact/fuzz/config_corpus/* "$out/config_corpus/"
for target in directory config; do
  binary="$out/directory_fuzz"
  [ "$target" = config ] && binary="$out/model_config_fuzz"
  echo "--- $(basename "$binary"), $seconds s"
  log="$out/$target.log"
  if ! "$binary" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/$target-" -print_final_stats=1 "$out/${target}_corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz target $target failed; reproducer under $out/$target-*" >&2
    exit 1
  fi
  tail -n 6 "$log"
done
