#!/usr/bin/env bash
# Benchmark (not a test): model load's "weights ready" throughput against a
# direct read of the same file by dd (iflag=direct), run alternately so both
# see the same machine. Prints every pair and the medians.
# usage: scripts/bench-load.sh [MODEL.drelix] [RUNS]
# The default model is the real-geometry test model (scripts/test-model.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
runs="${2:-5}"
DRELIX_BUILD_TARGETS="drelix drelix-make-test-model" "$here/scripts/build.sh" host >/dev/null
model="${1:-$("$here/scripts/test-model.sh" real-geometry)}"
[ -f "$model" ] || { echo "no model at $model" >&2; exit 2; }
cli="$here/build/src/cli/drelix"
bytes=$(stat -c %s "$model")
loads=() reads=()
for ((i = 1; i <= runs; i++)); do
  start=$(date +%s.%N)
  dd if="$model" of=/dev/null bs=64M iflag=direct 2>/dev/null
  end=$(date +%s.%N)
  read_mib=$(echo "$bytes / ($end - $start) / 1048576" | bc -l)
  # The start-up line: "weights ready | <size> | <seconds> | <rate> MiB/s".
  load_mib=$("$cli" "$model" --prompt hi --max-new 1 --max-context 256 --kv-capacity 256 --no-cuda-graph \
               2>&1 >/dev/null | tr '\r' '\n' | sed -n 's/^weights ready .*| \([0-9.]*\) MiB\/s$/\1/p' | tail -1)
  [ -n "$load_mib" ] || { echo "no \"weights ready\" line from $cli" >&2; exit 1; }
  printf 'run %d: weights ready %7.1f MiB/s, dd iflag=direct %7.1f MiB/s, ratio %.2f\n' \
    "$i" "$load_mib" "$read_mib" "$(echo "$load_mib / $read_mib" | bc -l)"
  loads+=("$load_mib") reads+=("$read_mib")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
load_median=$(median "${loads[@]}")
read_median=$(median "${reads[@]}")
printf 'median: weights ready %.1f MiB/s, dd iflag=direct %.1f MiB/s, ratio %.2f (%s MiB file)\n' \
  "$load_median" "$read_median" "$(echo "$load_median / $read_median" | bc -l)" "$((bytes / 1048576))"
