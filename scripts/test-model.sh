#!/usr/bin/env bash
# Prints the path of a test model in the test-model cache the tests use
# (tests/support/test_model_cache.cc: <model>-v<generator version>-seed1-
# bf16-split0/<model>.drelix), writing it with drelix-make-test-model first
# when it is not there. Expects build/tools/make_test_model/drelix-make-test-model.
#   scripts/test-model.sh MODEL
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
model_name="$1"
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
echo "$model"
