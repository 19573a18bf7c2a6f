#!/usr/bin/env bash
# Compiles every linear launch-template instance unit for sm_120a with ptxas
# verbose output and prints, per unit, its compile time and per kernel
# variant the registers, spills and static shared memory (a measurement for
# docs/benchmarks.md; needs nvcc, no GPU).
# usage: scripts/ptxas-linear.sh [unit.cu ...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
nvcc="${NVCC:-nvcc}"
units=("$@")
if [ ${#units[@]} -eq 0 ]; then
  mapfile -t units < <(ls src/ops/linear/*/*_instances_*.cu)
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
printf '%-44s %8s %8s %8s %8s %8s\n' "unit" "seconds" "kernels" "max-regs" "spilling" "max-smem"
for unit in "${units[@]}"; do
  log="$out/$(basename "$unit").log"
  start=$(date +%s.%N)
  "$nvcc" -std=c++20 -gencode arch=compute_120a,code=sm_120a -O3 -Isrc -Isrc/backend/cuda/include -Xptxas -v -c "$unit" \
    -o "$out/unit.o" >"$log" 2>&1 || { cat "$log"; exit 1; }
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  kernels=$(grep -c 'Used [0-9]* registers' "$log" || true)
  regs=$(grep -o 'Used [0-9]* registers' "$log" | awk '{print $2}' | sort -n | tail -1 || true)
  spilling=$(grep -c '[1-9][0-9]* bytes spill stores' "$log" || true)
  smem=$(grep -o '[0-9]* bytes smem' "$log" | awk '{print $1}' | sort -n | tail -1 || true)
  printf '%-44s %8.1f %8s %8s %8s %8s\n' "$unit" "$seconds" "$kernels" "${regs:-0}" "$spilling" "${smem:-0}"
done
