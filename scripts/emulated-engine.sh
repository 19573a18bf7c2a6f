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
#   ci: the CI-sized case, b-q8 made as small as what it proves allows: a 65-token
#     prompt, so that the prefill and the decode step both cross a KV page
#     (64 tokens), the prefill's token and one greedy decode step, graphs on
#     (the decode step replays the graph captured at start-up).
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
#   b-mtp: speculative decoding with the MTP head (--spec mtp --draft-tokens
#     2) on the real-geometry-mtp model (geometry B, 30 linear-attention
#     layers and one full-attention layer, real-geometry-moe's formats and
#     sparse MoE block, the echoing MTP head), a 52-token prompt and 9
#     tokens; the speculative run's ids must equal the
#     plain greedy run's on the same backend, on the host backend and on the
#     emulated one, over at least 3 rounds with an accepted draft.
#   b-dflash: the same with the DFlash block draft (--spec dflash) on the
#     real-geometry-spec-dflash model (the dense real-geometry model with 30
#     linear-attention layers sharing one set of matrices and one
#     full-attention layer, and a 5-layer echoing DFlash head, Q8), a
#     38-token prompt and 5 tokens.
#   a-dflash2: the same with DFlash2 (--spec dflash2) on the
#     real-geometry-a-spec-dflash2 model (geometry A, 48 linear-attention
#     layers sharing one set of matrices and one full-attention layer, NVFP4
#     with the tied FP8 table, and a 5-layer echoing DFlash2 head, NVFP4;
#     its tokenizer fills the 248077-token domain the sparse acceptance is
#     built for), b-moe's 44-token prompt and 6 tokens, graphs off.
#   a-mtp: the same with the MTP head (--spec mtp) on the
#     real-geometry-a-mtp model (geometry A, 48 linear-attention layers
#     sharing one set of matrices and one full-attention layer, NVFP4 with
#     the tied Q6 table, and the echoing Q8 MTP head), b-moe's 44-token
#     prompt and 8 tokens, graphs off; then the greedy run's logits against
#     the reference (steps 3 and 4).
#   vision: one image request on the real-geometry-vision model
#     (real-geometry with a one-layer 1152-wide vision encoder): a 64x64
#     image and the geometry A cases' words as one user message
#     (--messages, --vision), 3 greedy tokens; the emulated drelix's ids
#     must equal the host's.
#   serve: drelix-serve (the host tree's, then the emulated tree's) on the
#     b-q8 model answers one streamed Chat Completions request (b-q8's
#     prompt, 3 tokens, greedy) sent by the official openai SDK
#     (scripts/emulated-serve-check.py); the two servers' streamed text,
#     finish reason and usage must be equal.
# DRELIX_EMULATED_BUILD: emulated-o2 (the default), emulated, or emulated-ci
# (emulated-o2 with the device code at -Og, which compiles in a third of the
# time: the CI-sized case's tree).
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
# A 65-token prompt: both of ci's steps are decisive (reference margins 0.31
# and 0.55 against the tolerance 0.14).
prompt_65="Wind north boat road harbour bird blue snow wind stone night quiet."
prompt_131="Old stone north sea road harbour sea wind stone night river the tree blue quiet hill fire old fire boat snow road stone mill sea tide north star bird bird bird."
# A 46-token prompt mostly decisive on the geometry A models.
prompt_a="Old stone north sea road harbour sea wind."
# real-geometry-a-mtp's target repeats a token on prompt_44 (250 385 385 341
# 102 181 70 217), where the echoing MTP head's draft is accepted.
prompt_a_mtp="$prompt_44"
# A 52-token prompt whose steps all have reference margins above 0.40 on the
# BF16 attention model (prompt_a gives it 2 of 5 decisive steps).
prompt_52="Old stone north sea road harbour sea wind wind wind."
# A 38-token prompt whose first 5 greedy steps on real-geometry-spec-dflash
# have host margins of at least 0.16 (the sixth, 0.039, and the 52-token
# prompt's fourth are near ties, where the verification's other summation
# orders can take the runner-up).
prompt_38="Quiet river night lamp north."
chunk=1024
case "$case_name" in
  b-q8)
    prompt="$prompt_43"; run_args=(--max-new 3) ;;
  b-q8-decode)
    prompt="$prompt_44"; run_args=(--max-new 9) ;;
  ci)
    prompt="$prompt_65"; run_args=(--max-new 2) ;;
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
    # An MoE model's thinking preset has a presence penalty, which the
    # reference does not apply.
    model_name=real-geometry-moe; prompt="$prompt_44"; run_args=(--max-new 9 --presence-penalty 0) ;;
  a-nvfp4|a-fp8)
    model_name="real-geometry-$case_name"; prompt="$prompt_a"; run_args=(--max-new 5) ;;
  a-bf16)
    model_name=real-geometry-a-bf16; prompt="$prompt_52"; run_args=(--max-new 5) ;;
  a-q4q5)
    model_name=real-geometry-a-q4q5; prompt="$prompt_43"; run_args=(--max-new 5) ;;
  b-mtp)
    # Its target repeats tokens (170 twice, 39 three times), so the echoing
    # head's drafts are accepted there; no step of it is a near tie on the
    # host (smallest margin 0.039, five BF16 units).
    model_name=real-geometry-mtp; prompt="$prompt_52"
    run_args=(--max-new 9 --presence-penalty 0) ;;
  b-dflash)
    # The draft head echoes its mask token (125), the target's fourth token:
    # the third round, with one draft as two tokens remain, accepts it.
    model_name=real-geometry-spec-dflash; prompt="$prompt_38"; run_args=(--max-new 5) ;;
  a-dflash2)
    # Its mask token (36) is the target's third token (host margins at
    # least 0.031 over the 6 steps). Graphs off: the warm-up of every graph
    # topology costs several decode steps at this depth.
    model_name=real-geometry-a-spec-dflash2; prompt="$prompt_44"; run_args=(--max-new 6 --no-cuda-graph) ;;
  a-mtp)
    model_name=real-geometry-a-mtp; prompt="$prompt_a_mtp"; run_args=(--max-new 8 --no-cuda-graph) ;;
  vision)
    model_name=real-geometry-vision; prompt="$prompt_a"; run_args=(--max-new 3 --vision) ;;
  serve)
    prompt="$prompt_43" ;;
  *) echo "unknown case: $case_name" >&2; exit 2 ;;
esac
run_args+=(--greedy --max-context 512 --kv-capacity 512 --prefill-chunk "$chunk" --kv-dtype "$kv_dtype")
tree_kind="${DRELIX_EMULATED_BUILD:-emulated-o2}"
case "$tree_kind" in
  emulated) tree=build-emulated ;;
  emulated-o2) tree=build-emulated-o2 ;;
  emulated-ci) tree=build-emulated-ci ;;
  *) echo "unknown DRELIX_EMULATED_BUILD: $tree_kind" >&2; exit 2 ;;
esac

if [ "$case_name" = serve ]; then
  DRELIX_BUILD_TARGETS="drelix-serve" "$here/scripts/build.sh" "$tree_kind"
  DRELIX_BUILD_TARGETS="drelix-serve drelix-make-test-model" "$here/scripts/build.sh" host
else
  # The check's run alone (the cases checked against the reference) needs
  # no emulated drelix.
  emulated_targets="drelix drelix-step-logits"
  case "$case_name" in
    vision|b-mtp|a-mtp|b-dflash|a-dflash2) ;;
    *) if [ "${DRELIX_EMULATED_CLI:-1}" = 0 ]; then emulated_targets=drelix-step-logits; fi ;;
  esac
  DRELIX_BUILD_TARGETS="$emulated_targets" "$here/scripts/build.sh" "$tree_kind"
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
cli_ids() {  # cli_ids <tree> <label> [extra drelix options]
  local tree="$1" label="$2"; shift 2
  timed "$label" "$here/$tree/src/cli/drelix" "$model" --prompt "$prompt" "${run_args[@]}" "$@" --print-token-ids --raw-output
  sed -n 's/^tokens *generated ids *//p' "$out/$label.stderr" >"$out/$label.ids"
}
if [ "$case_name" = vision ]; then
  # A 64x64 RGB gradient (4 image tokens after the 2x2 merge), written here
  # as a PNG, and the prompt's words in one user message.
  "$python" - "$out" "$prompt" <<'PY'
import json, struct, sys, zlib
out, prompt = sys.argv[1], sys.argv[2]
side = 64
rows = b"".join(b"\0" + bytes(v for x in range(side) for v in (x * 4 % 256, y * 4 % 256, (x + y) * 2 % 256))
                for y in range(side))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
with open(f"{out}/image.png", "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
with open(f"{out}/messages.json", "w") as f:
    json.dump([{"role": "user", "content": [{"type": "image", "image": f"{out}/image.png"},
                                             {"type": "text", "text": prompt}]}], f)
PY
  for backend in host emulated; do
    if [ "$backend" = host ]; then backend_tree=build; else backend_tree="$tree"; fi
    timed "$backend" "$here/$backend_tree/src/cli/drelix" "$model" --messages "$out/messages.json" "${run_args[@]}" \
      --print-token-ids --raw-output
    sed -n 's/^tokens *generated ids *//p' "$out/$backend.stderr" >"$out/$backend.ids"
    echo "$backend: $(sed -n 's/^summary *prompt tokens *//p' "$out/$backend.stderr") prompt tokens; ids $(cat "$out/$backend.ids")"
  done
  if [ ! -s "$out/host.ids" ] || ! cmp -s "$out/host.ids" "$out/emulated.ids"; then
    echo "the emulated backend's ids differ from the host backend's" >&2
    exit 1
  fi
  echo "output in $out"
  exit 0
fi
spec=""
case "$case_name" in
  b-mtp|a-mtp) spec=mtp ;;
  b-dflash) spec=dflash ;;
  a-dflash2) spec=dflash2 ;;
esac
if [ -n "$spec" ]; then
  for backend in host emulated; do
    if [ "$backend" = host ]; then backend_tree=build; else backend_tree="$tree"; fi
    cli_ids "$backend_tree" "$backend"
    cli_ids "$backend_tree" "$backend-$spec" --spec "$spec" --draft-tokens 2
    rounds="$(sed -n "s/^summary *$spec rounds *//p" "$out/$backend-$spec.stderr")"
    accepted="$(sed -n "s/^summary *$spec accepted tokens *//p" "$out/$backend-$spec.stderr")"
    echo "$backend: greedy ids $(cat "$out/$backend.ids"); --spec $spec ids $(cat "$out/$backend-$spec.ids")" \
      "($rounds rounds, $accepted drafts accepted)"
    if [ ! -s "$out/$backend.ids" ] || ! cmp -s "$out/$backend.ids" "$out/$backend-$spec.ids"; then
      echo "$backend: the speculative run's ids differ from the greedy run's" >&2
      exit 1
    fi
    if [ "${rounds:-0}" -lt 3 ] || [ "${accepted:-0}" -lt 1 ]; then
      echo "$backend: fewer than 3 rounds or no accepted draft" >&2
      exit 1
    fi
  done
  if ! cmp -s "$out/host.ids" "$out/emulated.ids"; then
    echo "the emulated backend's ids differ from the host backend's" >&2
    exit 1
  fi
  # a-mtp goes on to check the greedy run's logits against the reference.
  if [ "$case_name" != a-mtp ]; then
    echo "output in $out"
    exit 0
  fi
fi
if [ -z "$spec" ]; then cli_ids build host; fi
host_ids="$(cat "$out/host.ids")"
echo "case $case_name ($tree): host ids: $host_ids"
emulated_ids=""
if [ -n "$spec" ]; then
  emulated_ids="$(cat "$out/emulated.ids")"
elif [ "${DRELIX_EMULATED_CLI:-1}" != 0 ]; then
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
