#!/usr/bin/env bash
# Builds the tool-call fuzz target with clang-14's libFuzzer and runs it for a
# bounded time (default 30 s): tests/models/qwen3_5/frontend/fuzz/run_tool_call.sh [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/../../../../.." && pwd)"
seconds="${1:-30}"
out="$here/build/fuzz-tool-call"
mkdir -p "$out/corpus"
frontend="$here/src/models/qwen3_5/frontend"
# The output-session target compiles the same tool-call sources with
# utf8proc's compile flags; the same flags here let both share their objects
# (scripts/fuzz-compile.sh keys each object by its flags).
"$here/scripts/fuzz-compile.sh" "$out/tool_call_fuzz" \
  -I "$here/src" \
  "$here/tests/models/qwen3_5/frontend/fuzz/tool_call_fuzz.cc" \
  "$frontend"/tool_call_*.cc \
  $(pkg-config --cflags libutf8proc)
[ -z "${DRELIX_FUZZ_BUILD_ONLY:-}" ] || exit 0  # scripts/fuzz.sh builds every target first
cp "$here"/tests/models/qwen3_5/frontend/fuzz/corpus_tool_call/* "$out/corpus/"
"$out/tool_call_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$out/corpus" 2>&1 | tail -n 15
