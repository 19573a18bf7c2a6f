#!/usr/bin/env bash
# Compiles the attention kernel units for sm_120a with ptxas verbose output
# and prints one line per kernel: registers, spill stores and loads, stack
# frame and static shared memory (a measurement for docs/benchmarks.md;
# needs nvcc, no GPU).
# usage: scripts/ptxas-attention.sh [unit.cu ...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
nvcc="${NVCC:-nvcc}"
units=("$@")
if [ ${#units[@]} -eq 0 ]; then
  mapfile -t units < <(ls src/ops/softmax_attention/*/*/cuda/*.cu src/ops/softmax_attention/*/cuda/*.cu)
fi
demangle=cat
if command -v cu++filt >/dev/null 2>&1; then demangle=cu++filt; elif command -v c++filt >/dev/null 2>&1; then demangle=c++filt; fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for unit in "${units[@]}"; do
  log="$out/$(basename "$unit").log"
  "$nvcc" -std=c++20 -gencode arch=compute_120a,code=sm_120a -O3 -Isrc -Isrc/backend/cuda/include -Xptxas -v -c "$unit" \
    -o "$out/unit.o" >"$log" 2>&1 || { cat "$log"; exit 1; }
  awk '
    /Compiling entry function/ { name = $0; sub(/.*function .\x27?/, "", name); sub(/\x27 for.*/, "", name); sub(/^.*function ./, "", name) }
    /stack frame/ { stack = $1; spill_st = $5; spill_ld = $9 }
    /Used [0-9]+ registers/ {
      regs = $0; sub(/.*Used /, "", regs); sub(/ registers.*/, "", regs)
      smem = 0; if (match($0, /[0-9]+ bytes smem/)) { smem = substr($0, RSTART, RLENGTH); sub(/ bytes smem/, "", smem) }
      printf "%s\t%s\t%s / %s\t%s\t%s\n", name, regs, spill_st, spill_ld, stack, smem
    }' "$log" | while IFS=$'\t' read -r name rest; do
    printf '%s\t%s\t%s\n' "$(basename "$unit")" "$(echo "$name" | $demangle)" "$rest"
  done
done
