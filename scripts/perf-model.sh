#!/usr/bin/env bash
# The modelled decode rate of a configuration at full model size on an RTX
# 5090 class GPU (docs/benchmarks.md): builds the accounting tree
# (scripts/build.sh accounting), counts one decode pass of the configuration's
# test model (one layer of each kind or more) with drelix-perf-pass, the
# context written directly, and prints the per-kernel table of
# scripts/perf_model.py with the layers scaled to the full model's counts.
#
# usage: scripts/perf-model.sh [config] [--batch B] [--context N] [--kv-dtype D]
#                               [--prefill-chunk C | --verify W | --dflash K]
#   --prefill-chunk C: one prompt chunk of C tokens after the context, its
#     launches eager, the large grids' blocks sampled (drelix-perf-pass), in
#     place of a decode pass.
#   --verify W: the target verification of a speculative round, W columns
#     per row (a token and W - 1 drafts), in place of a decode pass.
#   --dflash K: one DFlash or DFlash2 round of K drafts (the context append
#     of K + 1 positions' features, the proposal, the target verification of
#     K + 1 columns), with the replay fold from its ideal and the tokens per
#     second per accepted length; the b-q8-dflash and a-nvfp4-dflash2
#     configurations only.
#   b-q8 (the default): geometry B (2048 columns), the real-geometry test
#     model (Q8 matrices, a tied Q6 head), scaled to 30 linear-attention and
#     10 full-attention layers.
#   b-q8-moe: the same geometry with the sparse MoE block in every layer
#     (256 routed experts, top 8, one shared expert), the real-geometry-moe
#     test model, scaled alike.
#   a-nvfp4, a-fp8, a-q4q5, a-bf16-attention: geometry A (5120 columns), the
#     layer-pair-a-* test models (one linear-attention and one
#     full-attention layer), scaled to 48 linear-attention and 16
#     full-attention layers.
#   b-q8-dflash: b-q8 with the five-layer DFlash draft head (Q8), the
#     real-geometry-dflash test model; a-nvfp4-dflash2: a-nvfp4 with the
#     five-layer DFlash2 draft head (its tied table FP8), the
#     layer-pair-a-nvfp4-dflash2 test model. The draft's features of the
#     counted model's two target layers are scaled to a full model's five.
# DRELIX_PERF_OUT keeps the pass's launches (default: a temporary folder).
# Runs long (minutes per pass): keep it to a few pinned cores
# (taskset -c ...); the emulated device uses up to 8 of the cores it may.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
config="${1:-b-q8}"
shift || true
batch=1
context=4096
kv_dtype=bf16
chunk=0
verify=0
dflash=0
while [ $# -gt 0 ]; do
  case "$1" in
    --prefill-chunk) chunk="$2"; shift 2 ;;
    --verify) verify="$2"; shift 2 ;;
    --dflash) dflash="$2"; shift 2 ;;
    --batch) batch="$2"; shift 2 ;;
    --context) context="$2"; shift 2 ;;
    --kv-dtype) kv_dtype="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
case "$config" in
  b-q8)
    model_name=real-geometry; layers=gdn=30,full=10; heads=(--q-heads 16 --kv-heads 2 --head-dim 256)
    title="B (2048 columns) Q8 dense"; extra=() ;;
  b-q8-moe)
    model_name=real-geometry-moe; layers=gdn=30,full=10; heads=(--q-heads 16 --kv-heads 2 --head-dim 256)
    title="B (2048 columns) Q8 with the sparse MoE block"; extra=(--experts 256) ;;
  a-nvfp4|a-fp8|a-q4q5|a-bf16-attention)
    model_name=layer-pair-${config}; layers=gdn=48,full=16; heads=(--q-heads 24 --kv-heads 4 --head-dim 256)
    title="A (5120 columns) ${config#a-}"; extra=() ;;
  b-q8-dflash)
    model_name=real-geometry-dflash; layers=gdn=30,full=10; heads=(--q-heads 16 --kv-heads 2 --head-dim 256)
    title="B (2048 columns) Q8 dense with the DFlash head"; extra=(--feature-layers 5) ;;
  a-nvfp4-dflash2)
    model_name=layer-pair-${config}; layers=gdn=48,full=16; heads=(--q-heads 24 --kv-heads 4 --head-dim 256)
    title="A (5120 columns) NVFP4 with the DFlash2 head"; extra=(--feature-layers 5) ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac

DRELIX_BUILD_TARGETS="drelix-perf-pass" "$here/scripts/build.sh" accounting >&2
DRELIX_BUILD_TARGETS="drelix-make-test-model" "$here/scripts/build.sh" host >&2

model="$("$here/scripts/test-model.sh" "$model_name")"

out="${DRELIX_PERF_OUT:-$(mktemp -d)}"
mkdir -p "$out"
pass=(--batch "$batch"); what="batch $batch"; eager=()
if [ "$chunk" != 0 ]; then pass=(--prefill-chunk "$chunk"); what="prefill chunk $chunk"; eager=(--eager); fi
if [ "$verify" != 0 ]; then pass+=(--verify "$verify"); what="batch $batch verify $verify"; fi
if [ "$dflash" != 0 ]; then
  flag=--dflash; [ "$config" = a-nvfp4-dflash2 ] && flag=--dflash2
  pass+=("$flag" "$dflash"); what="batch $batch ${flag#--} round of $dflash drafts"
fi
launches="$out/$config-${what// /}-c$context-$kv_dtype.jsonl"
/usr/bin/time -f "%U %S %e" -o "$out/pass.time" "$here/build-accounting/tools/perf_pass/drelix-perf-pass" \
  "$model" --out "$launches" --context "$context" "${pass[@]}" --kv-dtype "$kv_dtype" >/dev/null
read -r user sys wall <"$out/pass.time"
echo "counted pass: ${user}s user ${sys}s sys ${wall}s wall" >&2
python="${DRELIX_PYTHON:-$here/.venv/bin/python}"
[ -x "$python" ] || python=python3
"$python" "$here/scripts/perf_model.py" "$launches" --layers "$layers" "${heads[@]}" \
  "${extra[@]}" "${eager[@]}" --title "$title, $what, context $context, KV $kv_dtype"
echo "launches in $launches" >&2
