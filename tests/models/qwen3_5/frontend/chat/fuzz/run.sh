#!/usr/bin/env bash
# Builds the chat-render fuzz target with clang-14's libFuzzer and runs it for
# a bounded time (default 30 s): tests/models/qwen3_5/frontend/chat/fuzz/run.sh [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/../../../../../.." && pwd)"
seconds="${1:-30}"
out="$here/build/fuzz-chat-render"
mkdir -p "$out/corpus"
frontend="$here/src/models/qwen3_5/frontend"
"$here/scripts/fuzz-compile.sh" "$out/chat_render_fuzz" \
  -I "$here/src" -I "$here/tools" \
  "$here/tests/models/qwen3_5/frontend/chat/fuzz/chat_render_fuzz.cc" \
  "$frontend"/chat_*.cc "$frontend"/rendered_chat_split.cc "$frontend"/prompt_input.cc "$frontend"/tokenizer_*.cc \
  "$here"/src/jinja/*.cc "$here/src/text/utf8.cc" "$here/src/text/ordered_json.cc" \
  "$here/tools/test_models/chat_template.cc" "$here/tools/test_models/tokenizer_builder.cc" \
  $(pkg-config --cflags --libs libutf8proc)
[ -z "${DRELIX_FUZZ_BUILD_ONLY:-}" ] || exit 0  # scripts/fuzz.sh builds every target first
cp "$here"/tests/models/qwen3_5/frontend/chat/fuzz/corpus/* "$out/corpus/"
"$out/chat_render_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$out/corpus" 2>&1 | tail -n 15
