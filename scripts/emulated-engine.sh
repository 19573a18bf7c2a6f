#!/usr/bin/env bash
# Runs one case of the cuda product on the emulated device end to end, and
# checks it against the host backend and the numpy reference forward.
#
# Builds the emulated tree (scripts/build.sh emulated-o2: the cuda product,
# its device code run on the emulated device, without the sanitizer at -O2;
# or emulated, the same with AddressSanitizer, which costs several times as
# much to build and run: docs/benchmarks.md) and the host tree's drelix,
# then for the case's test model and prompt:
# 1. the host backend's greedy ids (build/src/cli/drelix);
# 2. the emulated backend's greedy ids through its drelix;
# 3. the same generation through the emulated tree's drelix-step-logits
#    (the same options and Program, driven round by round), which writes
#    every step's logits; its ids must equal step 2's;
# 4. scripts/emulated-check.py: every step's logits within the reference
#    forward's tolerance (the reference fed the emulated run's own tokens),
#    and at every decisive step (reference margin above twice the tolerance)
#    the emulated id equal to the reference's and the host's; it prints the
#    count of checked steps, and at least half of the steps must be decisive.
#
# usage: scripts/emulated-engine.sh [case]
#   b-q8 (the default): the real-geometry model (geometry B, Q8 matrices, a
#     tied Q6 head), a 43-token prompt (with the chat template), the
#     prefill's token and 2 greedy decode steps, graphs on.
#   b-q8-decode: a 44-token prompt, the prefill's token and 8 decode steps.
#   b-q8-no-graphs: b-q8 with --no-cuda-graph.
#   b-q8-chunk: a 131-token prompt in prefill chunks of 128 (two chunks),
#     the prefill's token and 2 decode steps, graphs on.
#   b-q8-kv-int8, b-q8-kv-fp8: b-q8 with that KV-cache element type
#     (--kv-dtype), checked against the reference's cache codec of the same
#     type; b-q8-kv-nvfp4, b-q8-kv-k8v4: the same on b-q8-chunk's 131-token
#     prompt in one prefill chunk.
#   b-moe: the real-geometry-moe model (geometry B with the sparse MoE block:
#     routed experts Q4 gate/up and Q5 down), a 44-token prompt, the
#     prefill's token and 8 decode steps, graphs on.
#   a-nvfp4, a-fp8, a-q4q5, a-bf16: the geometry A models (5120 wide, 4
#     layers, the tied Q6 head; real-geometry-a-<formats>, see
#     tools/test_models/test_model.h), a prompt of at least 40 tokens, the
#     prefill's token and 4 decode steps, graphs on.
#   serve: drelix-serve (the host tree's, then the emulated tree's) on the
#     b-q8 model answers one streamed Chat Completions request (b-q8's
#     prompt, 3 tokens, greedy) sent by the official openai SDK
#     (scripts/emulated-serve-check.py); the two servers' streamed text,
#     finish reason and usage must be equal.
# DRELIX_EMULATED_BUILD: emulated-o2 (the default) or emulated.
# DRELIX_EMULATED_CLI=0 skips step 2 (the check's run alone).
# DRELIX_EMULATED_OUT keeps the runs' output (default: a temporary folder).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
case_name="${1:-b-q8}"
model_name=real-geometry
kv_dtype=bf16
# Prompts whose steps are mostly decisive on this model (few are).
prompt_43="Salt hill fire rain fire snow snow quiet."
prompt_44="Rain north quiet tide river night lamp."
prompt_131="Old stone north sea road harbour sea wind stone night river the tree blue quiet hill fire old fire boat snow road stone mill sea tide north star bird bird bird."
# A 46-token prompt mostly decisive on the geometry A models.
prompt_a="Old stone north sea road harbour sea wind."
# A 52-token prompt whose steps all have reference margins above 0.40 on the
# BF16 attention model (prompt_a gives it 2 of 5 decisive steps).
prompt_52="Old stone north sea road harbour sea wind wind wind."
chunk=1024
case "$case_name" in
  b-q8)
    prompt="$prompt_43"; run_args=(--max-new 3) ;;
  b-q8-decode)
    prompt="$prompt_44"; run_args=(--max-new 9) ;;
  b-q8-no-graphs)
    prompt="$prompt_43"; run_args=(--max-new 3 --no-cuda-graph) ;;
  b-q8-chunk)
    prompt="$prompt_131"; chunk=128; run_args=(--max-new 3) ;;
  b-q8-kv-int8|b-q8-kv-fp8)
    prompt="$prompt_43"; kv_dtype="${case_name#b-q8-kv-}"; run_args=(--max-new 3) ;;
  b-q8-kv-nvfp4|b-q8-kv-k8v4)
    # The coarser caches widen the tolerance past b-q8's first margin.
    prompt="$prompt_131"; kv_dtype="${case_name#b-q8-kv-}"; run_args=(--max-new 3) ;;
  b-moe)
    model_name=real-geometry-moe; prompt="$prompt_44"; run_args=(--max-new 9) ;;
  a-nvfp4|a-fp8)
    model_name="real-geometry-$case_name"; prompt="$prompt_a"; run_args=(--max-new 5) ;;
  a-bf16)
    model_name=real-geometry-a-bf16; prompt="$prompt_52"; run_args=(--max-new 5) ;;
  a-q4q5)
    model_name=real-geometry-a-q4q5; prompt="$prompt_43"; run_args=(--max-new 5) ;;
  serve)
    prompt="$prompt_43" ;;
  *) echo "unknown case: $case_name" >&2; exit 2 ;;
esac
run_args+=(--greedy --max-context 512 --kv-capacity 512 --prefill-chunk "$chunk" --kv-dtype "$kv_dtype")
tree_kind="${DRELIX_EMULATED_BUILD:-emulated-o2}"
case "$tree_kind" in
  emulated) tree=build-emulated ;;
  emulated-o2) tree=build-emulated-o2 ;;
  *) echo "unknown DRELIX_EMULATED_BUILD: $tree_kind" >&2; exit 2 ;;
esac

if [ "$case_name" = serve ]; then
  DRELIX_BUILD_TARGETS="drelix-serve" "$here/scripts/build.sh" "$tree_kind"
  DRELIX_BUILD_TARGETS="drelix-serve drelix-make-test-model" "$here/scripts/build.sh" host
else
  DRELIX_BUILD_TARGETS="drelix drelix-step-logits" "$here/scripts/build.sh" "$tree_kind"
  DRELIX_BUILD_TARGETS="drelix drelix-make-test-model" "$here/scripts/build.sh" host
fi

model="$("$here/scripts/test-model.sh" "$model_name")"

out="${DRELIX_EMULATED_OUT:-$(mktemp -d)}"
mkdir -p "$out"
timed() {  # timed <label> <command...>: output to $out/<label>.stdout|stderr|time
  local label="$1"; shift
  /usr/bin/time -f "%U %S %e" -o "$out/$label.time" "$@" >"$out/$label.stdout" 2>"$out/$label.stderr" || {
    echo "$label run failed:" >&2
    tail -n 40 "$out/$label.stderr" >&2
    exit 1
  }
  read -r user sys wall <"$out/$label.time"
  echo "$label run: ${user}s user ${sys}s sys ${wall}s wall"
}
python="${DRELIX_PYTHON:-$here/.venv/bin/python}"
if [ "$case_name" = serve ]; then
  serve_args=(--max-context 512 --kv-capacity 512 --max-concurrency 1 --log-stats-interval-ms 0)
  for label in host emulated; do
    if [ "$label" = host ]; then server="$here/build/src/serve/main/drelix-serve"; else server="$here/$tree/src/serve/main/drelix-serve"; fi
    timed "serve-$label" "$python" "$here/scripts/emulated-serve-check.py" --server "$server" --model "$model" \
      --prompt "$prompt" --max-tokens 3 --log "$out/serve-$label.log" -- "${serve_args[@]}"
    echo "$label drelix-serve: $(cat "$out/serve-$label.stdout")"
  done
  same="$("$python" -c 'import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:])
for r in (a, b):
    r.pop("request_seconds"); r.pop("chunks")
print("yes" if a == b else "no")' "$out/serve-host.stdout" "$out/serve-emulated.stdout")"
  if [ "$same" != yes ]; then
    echo "the emulated drelix-serve's answer differs from the host backend's" >&2
    exit 1
  fi
  echo "output in $out"
  exit 0
fi
cli_ids() {  # cli_ids <tree> <label>
  timed "$2" "$here/$1/src/cli/drelix" "$model" --prompt "$prompt" "${run_args[@]}" --print-token-ids --raw-output
  sed -n 's/^tokens *generated ids *//p' "$out/$2.stderr" >"$out/$2.ids"
}
cli_ids build host
host_ids="$(cat "$out/host.ids")"
echo "case $case_name ($tree): host ids: $host_ids"
emulated_ids=""
if [ "${DRELIX_EMULATED_CLI:-1}" != 0 ]; then
  cli_ids "$tree" emulated
  emulated_ids="$(cat "$out/emulated.ids")"
  prompt_tokens="$(sed -n 's/^summary *prompt tokens *//p' "$out/emulated.stderr")"
  echo "emulated drelix: $prompt_tokens prompt tokens; ids: $emulated_ids"
fi
timed step-logits "$here/$tree/tools/step_logits/drelix-step-logits" --logits-out "$out/step-logits.f32" \
  "$model" --prompt "$prompt" "${run_args[@]}"
traced_ids="$("$python" -c 'import json, sys; print(*json.load(open(sys.argv[1]))["token_ids"])' "$out/step-logits.stdout")"
if [ -n "$emulated_ids" ] && [ "$traced_ids" != "$emulated_ids" ]; then
  echo "drelix-step-logits generated $traced_ids, the emulated drelix $emulated_ids" >&2
  exit 1
fi
"$python" "$here/scripts/emulated-check.py" --model "$model" --record "$out/step-logits.stdout" \
  --logits "$out/step-logits.f32" --host-ids "$host_ids" --chunk "$chunk" --kv-dtype "$kv_dtype" \
  --reference-out "$out/reference.json"
echo "output in $out"
