#!/usr/bin/env bash
# Builds the template fuzz target with clang-14's libFuzzer and runs it for a
# bounded time (default 30 s): tests/jinja/fuzz/run.sh [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/../../.." && pwd)"
seconds="${1:-30}"
out="$here/build/fuzz-jinja"
mkdir -p "$out/corpus"
"$here/scripts/fuzz-compile.sh" "$out/template_fuzz" \
  -I "$here/src" \
  "$here/tests/jinja/fuzz/template_fuzz.cc" "$here"/src/jinja/*.cc "$here/src/text/utf8.cc" \
  $(pkg-config --cflags --libs libutf8proc)
[ -z "${DRELIX_FUZZ_BUILD_ONLY:-}" ] || exit 0  # scripts/fuzz.sh builds every target first
cp "$here"/tests/jinja/fuzz/corpus/* "$out/corpus/"
"$out/template_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$out/corpus" 2>&1 | tail -n 15
