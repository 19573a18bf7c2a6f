#!/usr/bin/env bash
# Compiles a libFuzzer target one translation unit at a time, in parallel and
# through ccache when present, then links it:
#   scripts/fuzz-compile.sh OUTPUT [clang flags and sources...]
# Arguments ending in .cc are sources; -l, -L and -Wl, arguments are passed to
# the link only; everything else goes to every compile and to the link. The
# sanitizer and language flags shared by all fuzz targets are added here.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
output="$1"; shift
common=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
sources=(); compile=(); link=()
for arg in "$@"; do
  case "$arg" in
    *.cc) sources+=("$arg") ;;
    -l*|-L*|-Wl,*) link+=("$arg") ;;
    *) compile+=("$arg") ;;
  esac
done
objects="$(dirname "$output")/obj-$(basename "$output")"
mkdir -p "$objects"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/drelix-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-2G}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
compiler=(clang++-14)
command -v ccache >/dev/null 2>&1 && compiler=(ccache clang++-14)
object_of() {  # a source path as a flat object name under the objects folder
  local relative="${1#"$here"/}"
  echo "$objects/${relative//\//__}.o"
}
jobs="${DRELIX_BUILD_JOBS:-$(nproc)}"
pids=(); objs=(); failed=0
for source in "${sources[@]}"; do
  object="$(object_of "$source")"
  objs+=("$object")
  "${compiler[@]}" "${common[@]}" "${compile[@]}" -c "$source" -o "$object" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ "$failed" = 0 ] || { echo "fuzz-compile: compiling $(basename "$output") failed" >&2; exit 1; }
clang++-14 "${common[@]}" "${compile[@]}" "${objs[@]}" "${link[@]}" -o "$output"
