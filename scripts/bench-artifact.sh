#!/usr/bin/env bash
# Benchmarks (not tests): SHA-256 fingerprint against sha256sum, and direct
# artifact reads against dd iflag=direct, on one file of 1 GiB (created in
# build/bench when absent). usage: scripts/bench-artifact.sh [FILE]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/build.sh" host >/dev/null
file="${1:-$here/build/bench/bench-1GiB.bin}"
if [ ! -f "$file" ]; then
  mkdir -p "$(dirname "$file")"
  head -c 1073741824 /dev/urandom > "$file"
fi
bytes=$(stat -c %s "$file")
best() {  # best wall time in seconds of three runs of the command
  local best=""
  for _ in 1 2 3; do
    local start end t
    start=$(date +%s.%N); "$@" >/dev/null 2>&1; end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || (( $(echo "$t < $best" | bc -l) )); then best=$t; fi
  done
  echo "$best"
}
cat "$file" >/dev/null  # sha256sum reads through the page cache: warm it
sum_s=$(best sha256sum "$file")
dd_s=$(best dd if="$file" of=/dev/null bs=64M iflag=direct)
echo "sha256sum GB/s $(echo "$bytes / $sum_s / 1000000000" | bc -l | cut -c1-5)"
echo "dd iflag=direct GB/s $(echo "$bytes / $dd_s / 1000000000" | bc -l | cut -c1-5)"
"$here/build/tools/bench_artifact/drelix-bench-artifact" "$file"
