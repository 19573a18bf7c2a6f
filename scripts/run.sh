#!/usr/bin/env bash
# The main job: set up, build, generate the tiny test model once into the
# test-model cache, and run the drelix generator on it with a prompt,
# streaming the answer. The tiny model has random weights: its text is
# noise; it shows the whole path from prompt to streamed tokens.
# usage: scripts/run.sh [drelix options...]   (DRELIX_PROMPT sets the prompt)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh" host
cache="${DRELIX_TEST_MODEL_CACHE:-${HOME:-/tmp}/.cache/drelix-test-models}"
model="$cache/run/tiny-q8_g32_fp16.drelix"
if [ ! -f "$model" ]; then
  mkdir -p "$cache/run"
  staging="$(mktemp -d "$cache/run/.staging.XXXXXX")"
  trap 'rm -rf "$staging"' EXIT
  "$here/build/tools/make_test_model/drelix-make-test-model" --out "$staging/tiny.drelix" --model tiny \
    --format q8_g32_fp16 >/dev/null
  mv -f "$staging/tiny.drelix" "$model"
fi
"$here/build/src/cli/drelix" "$model" --prompt "${DRELIX_PROMPT:-Write one sentence about the sea.}" "$@"
