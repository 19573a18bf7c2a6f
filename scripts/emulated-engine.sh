#!/usr/bin/env bash
# Builds the emulated tree (scripts/build.sh emulated: the cuda product, its
# device code run on the emulated device, with AddressSanitizer) and runs one
# case end to end through build-emulated/src/cli/drelix: greedy decoding of a
# test model, whose generated token ids must equal the host backend's
# (build/src/cli/drelix, built here if it is missing or stale).
# usage: scripts/emulated-engine.sh [b-q8]
#   b-q8 (the default): the real-geometry model (geometry B, Q8 matrices, a
#   tied Q6 head), a short prompt (15 tokens with the chat template), the
#   prefill's token and 2 greedy decode steps, graphs on.
# DRELIX_EMULATED_OUT keeps the runs' output (default: a temporary folder).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
case_name="${1:-b-q8}"
case "$case_name" in
  b-q8)
    model_name=real-geometry
    prompt="Hi"
    run_args=(--max-new 3 --greedy --max-context 256 --kv-capacity 256)
    ;;
  *) echo "unknown case: $case_name" >&2; exit 2 ;;
esac

DRELIX_BUILD_TARGETS=drelix "$here/scripts/build.sh" emulated
DRELIX_BUILD_TARGETS="drelix drelix-make-test-model" "$here/scripts/build.sh" host

# The test-model cache the tests use (tests/support/test_model_cache.cc):
# <model>-v<generator version>-seed1-bf16-split0/<model>.drelix.
cache="${DRELIX_TEST_MODEL_CACHE:-${HOME:-/tmp}/.cache/drelix-test-models}"
version="$(sed -n 's/.*kTestModelGeneratorVersion = \([0-9]*\);.*/\1/p' "$here/tools/test_models/test_model.h")"
name="$model_name-v$version-seed1-bf16-split0"
model="$cache/$name/$model_name.drelix"
if [ ! -f "$model" ]; then
  mkdir -p "$cache"
  staging="$cache/$name.tmp$$"
  rm -rf "$staging"
  mkdir -p "$staging"
  (flock 9
   if [ ! -f "$model" ]; then
     "$here/build/tools/make_test_model/drelix-make-test-model" --model "$model_name" \
       --out "$staging/$model_name.drelix" >/dev/null
     mv "$staging" "$cache/$name" 2>/dev/null || true
   fi) 9>"$cache/$name.lock"
  rm -rf "$staging"
fi

out="${DRELIX_EMULATED_OUT:-$(mktemp -d)}"
mkdir -p "$out"
run() {  # run <tree> <label>
  local tree="$1" label="$2"
  /usr/bin/time -f "%U %S %e" -o "$out/$label.time" \
    "$here/$tree/src/cli/drelix" "$model" --prompt "$prompt" "${run_args[@]}" --print-token-ids --raw-output \
    >"$out/$label.stdout" 2>"$out/$label.stderr" || {
      echo "$label run failed:" >&2
      tail -n 40 "$out/$label.stderr" >&2
      exit 1
    }
  sed -n 's/^tokens *generated ids *//p' "$out/$label.stderr"
}
host_ids="$(run build host)"
emulated_ids="$(run build-emulated emulated)"
read -r user sys wall <"$out/emulated.time"
prompt_tokens="$(sed -n 's/^summary *prompt tokens *//p' "$out/emulated.stderr")"
echo "case $case_name: $prompt_tokens prompt tokens; host ids: $host_ids; emulated ids: $emulated_ids"
echo "emulated run: ${user}s user ${sys}s sys ${wall}s wall (output in $out)"
if [ -z "$emulated_ids" ] || [ "$host_ids" != "$emulated_ids" ]; then
  echo "the emulated backend's tokens differ from the host backend's" >&2
  exit 1
fi
