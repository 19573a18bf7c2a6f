#!/usr/bin/env bash
# Builds the tokenizer fuzz target with clang-14's libFuzzer and runs it for a
# bounded time (default 30 s): tests/models/qwen3_5/frontend/fuzz/run.sh [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/../../../../.." && pwd)"
seconds="${1:-30}"
out="$here/build/fuzz-tokenizer"
mkdir -p "$out/corpus"
frontend="$here/src/models/qwen3_5/frontend"
"$here/scripts/fuzz-compile.sh" "$out/tokenizer_fuzz" \
  -I "$here/src" \
  "$here/tests/models/qwen3_5/frontend/fuzz/tokenizer_fuzz.cc" \
  "$frontend"/tokenizer_*.cc "$here/src/text/utf8.cc" \
  $(pkg-config --cflags --libs libutf8proc)
[ -z "${DRELIX_FUZZ_BUILD_ONLY:-}" ] || exit 0  # scripts/fuzz.sh builds every target first
cp "$here"/tests/models/qwen3_5/frontend/fuzz/corpus/* "$out/corpus/"
"$out/tokenizer_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$out/corpus" 2>&1 | tail -n 15
