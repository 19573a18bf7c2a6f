#!/usr/bin/env bash
# Builds the output-session fuzz target with clang-14's libFuzzer and runs it
# for a bounded time (default 30 s): tests/runtime/engine/fuzz/run.sh [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/../../../.." && pwd)"
seconds="${1:-30}"
out="$here/build/fuzz-output-session"
mkdir -p "$out/corpus" "$out/include"
# The fixture's paths header, written as the CMake build writes it.
cmake -DDRELIX_TEST_SOURCE_DIR="$here" -DDRELIX_TEST_PATHS_DIR="$out/include" -P "$here/cmake/TestPaths.cmake"
frontend="$here/src/models/qwen3_5/frontend"
engine="$here/src/runtime/engine"
"$here/scripts/fuzz-compile.sh" "$out/output_session_fuzz" \
  -I "$here/src" -I "$here/tests" -I "$here/tests/models/qwen3_5/frontend" \
  -I "$out/include" \
  "$here/tests/runtime/engine/fuzz/output_session_fuzz.cc" \
  "$here/tests/support/piece_tokenizer.cc" "$here/tests/models/qwen3_5/frontend/tokenizer_fixture.cc" \
  "$engine"/output_session.cc "$engine"/output_channels.cc "$engine"/thinking_control.cc \
  "$engine"/utf8_assembly.cc "$frontend"/tool_call_*.cc "$frontend"/tokenizer_*.cc "$here/src/text/utf8.cc" \
  $(pkg-config --cflags --libs libutf8proc)
[ -z "${DRELIX_FUZZ_BUILD_ONLY:-}" ] || exit 0  # scripts/fuzz.sh builds every target first
cp "$here"/tests/runtime/engine/fuzz/corpus/* "$out/corpus/"
"$out/output_session_fuzz" -max_total_time="$seconds" -max_len=2048 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$out/corpus" 2>&1 | tail -n 15
