#!/usr/bin/env bash
# Compiles a libFuzzer target one translation unit at a time, in parallel and
# through ccache when present, then links it:
#   scripts/fuzz-compile.sh OUTPUT [clang flags and sources...]
# Arguments ending in .cc are sources; -l, -L and -Wl, arguments are passed to
# the link only; everything else goes to every compile and to the link. The
# sanitizer and language flags shared by all fuzz targets are added here.
#
# Several targets fuzz the same product sources (the tokenizer, the template
# engine, UTF-8): their objects are shared in build/fuzz-objects. A product
# source (under src/) compiles without the target's own test and tool include
# folders and DRELIX_ definitions, so every target that uses it names the
# same object; a lock per object makes targets built side by side (scripts/
# fuzz.sh) wait for one compile instead of each compiling it.
# Product sources of one folder compile together, up to eight in a bundle
# that includes them (the product build bundles the same folders): most of a
# compile is the headers they share. Targets that list the same sources of a
# folder, or the same families of its sources, share those bundles.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
output="$1"; shift
# Line tables are enough for symbolised sanitizer and crash reports, and
# compile faster than full debug information.
common=(-std=c++20 -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
sources=(); compile=(); link=()
for arg in "$@"; do
  case "$arg" in
    *.cc) sources+=("$arg") ;;
    -l*|-L*|-Wl,*) link+=("$arg") ;;
    *) compile+=("$arg") ;;
  esac
done
# The compile flags, NUL-separated: all of them ($1 = 1) or those of a
# product source ($1 = 0: without include folders under tests/, tools/ or
# build/ (headers a target generates for its test code), written "-I DIR" or
# "-IDIR", and without DRELIX_ definitions).
split_flags() {
  local keep_all="$1" i arg next
  for ((i = 0; i < ${#compile[@]}; i++)); do
    arg="${compile[$i]}"
    if [ "$arg" = -I ] && [ $((i + 1)) -lt ${#compile[@]} ]; then
      next="${compile[$((i + 1))]}"
      i=$((i + 1))
      case "$next" in
        "$here"/tests*|"$here"/tools*|"$here"/build/*) [ "$keep_all" = 1 ] && printf '%s\0%s\0' "$arg" "$next" ;;
        *) printf '%s\0%s\0' "$arg" "$next" ;;
      esac
      continue
    fi
    case "$arg" in
      -I"$here"/tests*|-I"$here"/tools*|-I"$here"/build/*|-DDRELIX_*) [ "$keep_all" = 1 ] && printf '%s\0' "$arg" ;;
      *) printf '%s\0' "$arg" ;;
    esac
  done
}
mapfile -d '' target_flags < <(split_flags 1)
mapfile -d '' product_flags < <(split_flags 0)
objects="$here/build/fuzz-objects"
mkdir -p "$objects" "$(dirname "$output")"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/drelix-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-4G}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
compiler=(clang++-14)
command -v ccache >/dev/null 2>&1 && compiler=(ccache clang++-14)
object_of() {  # source, flags...: a flat object name keyed by the flags
  local source="$1"; shift
  local relative="${source#"$here"/}"
  local key
  key="$(printf '%s\0' "${common[@]}" "$@" | sha1sum | cut -c1-10)"
  echo "$objects/${relative//\//__}.$key.o"
}
# One fuzz.sh run (DRELIX_FUZZ_RUN) compiles each object once; a target
# built on its own always recompiles (through ccache). In a fuzz.sh run each
# compile takes a token from the run's pool (the pipe DRELIX_FUZZ_POOL_FD)
# once it holds its object's lock, and gives it back when done, so the
# targets built side by side run as many compiles in all as the pool holds.
run="${DRELIX_FUZZ_RUN:-$$.$RANDOM}"
pool_fd="${DRELIX_FUZZ_POOL_FD:-}"
compile_one() {  # source object flags...
  local source="$1" object="$2"; shift 2
  (
    flock 9
    if [ ! -f "$object" ] || [ "$(cat "$object.run" 2>/dev/null)" != "$run" ]; then
      [ -z "$pool_fd" ] || read -r -n 1 -u "$pool_fd" _
      status=0
      "${compiler[@]}" "${common[@]}" "$@" -c "$source" -o "$object" || status=$?
      [ -z "$pool_fd" ] || printf x >&"$pool_fd"
      [ "$status" = 0 ] || exit "$status"
      echo "$run" > "$object.run"
    fi
  ) 9>"$object.lock"
}
# nlohmann/json, the heaviest header the fuzzed sources share, is compiled
# once per run into a precompiled header that the sources reaching it load
# (others would only pay for loading it). It is a header outside the checkout
# and carries no timestamps, so every clone's compile of it and of its users
# hits the compiler cache alike.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
json_header=/usr/include/nlohmann/json.hpp
json_pch="$objects/nlohmann_json.$(printf '%s\0' "${common[@]}" | sha1sum | cut -c1-10).pch"
include_dirs=()
for ((i = 0; i < ${#target_flags[@]}; i++)); do
  case "${target_flags[$i]}" in
    -I) include_dirs+=("${target_flags[$((i + 1))]}") ;;
    -I*) include_dirs+=("${target_flags[$i]#-I}") ;;
  esac
done
declare -A uses_json=()
if [ -f "$json_header" ]; then
  while IFS= read -r source; do uses_json[$source]=1; done < <(
    python3 "$here/scripts/reaches-header.py" nlohmann/json.hpp "${include_dirs[@]}" -- "${sources[@]}")
fi
if [ "${#uses_json[@]}" -gt 0 ]; then
  compile_one "$json_header" "$json_pch" -Xclang -fno-pch-timestamp -x c++-header
fi
# The groups of one folder's sources that are bundled apart, one a line. A
# family of a folder is its sources whose names start with the same word (up
# to the first "_"). When a target takes two or more families of several
# sources whole, but not the whole folder, each of them is a group of its
# own and the target's other sources of the folder are one more: targets
# that take the same family (the tokenizer's sources, the tool-call
# decoder's) share its bundles whatever else of the folder they take.
# Otherwise the target's sources of the folder are one group.
folder_groups() {  # folder sources...
  local folder="$1"; shift
  local -A taken=() size=() partial=() groups=()
  local path name family rest="" line
  for path in "$@"; do taken[${path#"$here"/}]=1; done
  local all=("$folder"/*.cc)
  for path in "${all[@]}"; do
    name="$(basename "$path")"; family="${name%%_*}"
    size[$family]=$(( ${size[$family]:-0} + 1 ))
    if [ -z "${taken[${path#"$here"/}]:-}" ]; then partial[$family]=1; fi
  done
  for path in "${!taken[@]}"; do
    name="$(basename "$path")"; family="${name%%_*}"
    if [ "${size[$family]}" -gt 1 ] && [ -z "${partial[$family]:-}" ]; then
      groups[$family]+=" $path"
    else
      rest+=" $path"
    fi
  done
  if [ "${#groups[@]}" -lt 2 ] || [ "${#taken[@]}" -eq "${#all[@]}" ]; then
    groups=(); rest="${!taken[*]}"
  fi
  for line in "${groups[@]}" "$rest"; do
    if [ -n "${line// /}" ]; then printf '%s\n' $line | sort | tr '\n' ' '; echo; fi
  done
}
# The units to compile: each source outside src/, and the product sources in
# bundles of up to eight per group of a folder (folder_groups), grouped as
# the product build groups its bundles (cmake/bundle_sources.py: no two
# members define the same name).
units=(); declare -A folder_sources=()
for source in "${sources[@]}"; do
  case "$source" in
    "$here"/src/*) folder="$(dirname "$source")"; folder_sources[$folder]+=" ${source#"$here"/}" ;;
    *) units+=("$source") ;;
  esac
done
if [ "${#folder_sources[@]}" -gt 0 ]; then
  manifest="$(mktemp)"; listing="$(mktemp)"
  for folder in "${!folder_sources[@]}"; do
    relative="${folder#"$here"/}"
    while IFS= read -r members; do
      echo "${relative//\//__}_$(printf '%s' "$members" | sha1sum | cut -c1-10) 8 $members" >> "$manifest"
    done < <(folder_groups "$folder" ${folder_sources[$folder]})
  done
  # Targets built side by side write the same bundles: one at a time.
  flock "$objects/bundles.lock" python3 "$here/cmake/bundle_sources.py" "$here" "$manifest" \
    "$objects/bundles" "$listing"
  while IFS= read -r line; do
    line="${line#*\"}"; line="${line%\"*}"
    IFS=';' read -ra paths <<< "$line"
    for path in "${paths[@]}"; do
      units+=("$path")
      case "$path" in
        "$objects"/bundles/*)
          while IFS= read -r member; do
            if [ -n "${uses_json[$here/$member]:-}" ]; then uses_json[$path]=1; fi
          done < <(sed -n 's/^#include "\(.*\)"$/\1/p' "$path") ;;
      esac
    done
  done < "$listing"
  rm -f "$manifest" "$listing"
fi
jobs="${DRELIX_BUILD_JOBS:-$(nproc)}"
# The run's pool bounds the compiles; each waits for its token (or its lock).
[ -z "$pool_fd" ] || jobs="${#units[@]}"
pids=(); objs=(); failed=0
for source in "${units[@]}"; do
  flags=("${target_flags[@]}")
  case "$source" in
    "$here"/src/*) flags=("${product_flags[@]}") ;;
    "$objects"/bundles/*) flags=("${product_flags[@]}" -iquote "$here") ;;
  esac
  if [ -n "${uses_json[$source]:-}" ]; then flags+=(-include-pch "$json_pch"); fi
  object="$(object_of "$source" "${flags[@]}")"
  objs+=("$object")
  compile_one "$source" "$object" "${flags[@]}" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ "$failed" = 0 ] || { echo "fuzz-compile: compiling $(basename "$output") failed" >&2; exit 1; }
# Linked once per run: its objects do not change within one.
if [ ! -f "$output" ] || [ "$(cat "$output.run" 2>/dev/null)" != "$run" ]; then
  clang++-14 "${common[@]}" "${target_flags[@]}" "${objs[@]}" "${link[@]}" -o "$output"
  echo "$run" > "$output.run"
fi
