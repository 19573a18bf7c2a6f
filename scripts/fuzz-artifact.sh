#!/usr/bin/env bash
# Builds the artifact directory fuzz target with clang-14's libFuzzer and runs
# it for a bounded time (default 30 s): scripts/fuzz-artifact.sh [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
out="$here/build/fuzz"
mkdir -p "$out/corpus"
clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$here/src" \
  "$here/tests/artifact/fuzz/directory_fuzz.cc" "$here/src/artifact/directory.cc" "$here/src/artifact/json_checks.cc" \
  -o "$out/directory_fuzz"
cp "$here"/tests/artifact/fuzz/corpus/* "$out/corpus/"
"$out/directory_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$out/corpus" 2>&1 | tail -n 15
