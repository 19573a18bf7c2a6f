#!/usr/bin/env bash
# Configures and builds one backend into build/ (host) or build-cuda/ (cuda),
# or into build-emulated/ (emulated: the cuda product, its device code
# compiled by the host compiler and run on the emulated device, with
# AddressSanitizer; the programs and tools, no tests), or into
# build-emulated-o2/ (emulated-o2: the same without the sanitizer, at -O2, for
# the long end-to-end runs), or into build-emulated-ci/ (emulated-ci: the
# same with the device code at -Og, which compiles in a third of -O2's time
# and runs as fast, for the emulated engine's CI-sized case), or into
# build-accounting/ (accounting: emulated-o2
# with the emulated device's memory accounting, its device code instrumented
# to count every access; only its test and the tools that use it are built),
# or into build-sim/ the
# sanitized test tree (sim: the host backend with device emulation and
# AddressSanitizer; only the emulated kernels with their tests and the
# engine's and the server's load tests are built).
# usage: scripts/build.sh [host|cuda|emulated|emulated-o2|emulated-ci|accounting|sim] [extra cmake args...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
backend="${1:-host}"; shift || true
case "$backend" in
  host) dir="$here/build" ;;
  cuda) dir="$here/build-cuda" ;;
  emulated) dir="$here/build-emulated" ;;
  emulated-o2) dir="$here/build-emulated-o2" ;;
  emulated-ci) dir="$here/build-emulated-ci" ;;
  accounting) dir="$here/build-accounting" ;;
  sim) dir="$here/build-sim" ;;
  *) echo "unknown backend: $backend" >&2; exit 2 ;;
esac
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/drelix-ccache}"
# Kept small: machines may have little free disk.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-4G}"
# Relative paths in the cache key let clones in other folders share hits.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# The tests' precompiled header is cached like any object, and the test
# objects that use it hit: ccache needs these to trust a compiled header.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  # The sanitized test tree's objects are found by no other tree: cached in
  # depend mode (scripts/ccache-launch.sh).
  launch="$here/scripts/ccache-launch.sh"
  if [ "$backend" = sim ]; then launch="$launch;--depend"; fi
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$launch"
    -DCMAKE_CXX_COMPILER_LAUNCHER="$launch"
    -DCMAKE_CUDA_COMPILER_LAUNCHER="$launch")
fi
extra=()
targets=()
configured="$backend"
if [ "$backend" = cuda ]; then extra+=(-DDRELIX_BUILD_TESTS=OFF); fi
if [ "$backend" = emulated ]; then extra+=(-DDRELIX_BUILD_TESTS=OFF -DDRELIX_ADDRESS_SANITIZER=ON); fi
if [ "$backend" = emulated-o2 ]; then
  configured=emulated
  extra+=(-DDRELIX_BUILD_TESTS=OFF -DDRELIX_ADDRESS_SANITIZER=OFF)
fi
if [ "$backend" = emulated-ci ]; then
  configured=emulated
  extra+=(-DDRELIX_BUILD_TESTS=OFF -DDRELIX_ADDRESS_SANITIZER=OFF -DDRELIX_EMULATED_DEVICE_LEVEL=-Og)
fi
if [ "$backend" = accounting ]; then
  configured=emulated
  extra+=(-DDRELIX_BUILD_TESTS=ON -DDRELIX_ADDRESS_SANITIZER=OFF -DDRELIX_MEMORY_ACCOUNTING=ON)
  targets+=(--target test_memory_accounting --target test_kernel_traffic --target drelix-perf-pass)
fi
if [ "$backend" = sim ]; then
  configured=host
  extra+=(-DDRELIX_DEVICE_EMULATION=ON)
  targets+=(--target emulation_tests --target load_tests)
fi
cmake -S "$here" -B "$dir" -G Ninja -DDRELIX_BACKEND="$configured" "${launcher[@]}" "${extra[@]}" "$@" >/dev/null
# DRELIX_BUILD_TARGETS (space-separated) builds only those targets.
if [ -n "${DRELIX_BUILD_TARGETS:-}" ]; then
  targets=()
  for target in $DRELIX_BUILD_TARGETS; do targets+=(--target "$target"); done
fi
jobs="${DRELIX_BUILD_JOBS:-$(nproc)}"
cmake --build "$dir" -j "$jobs" "${targets[@]}"
