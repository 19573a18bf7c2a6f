#!/usr/bin/env bash
# The build's compiler launcher: ccache, in depend mode (the key is the
# headers the compiler itself reports, by content; no preprocessor run on a
# miss) for the compiles no other tree looks up, in the default direct and
# preprocessed modes for the others.
# - A precompiled header's compile, always: GCC's compiled header records the
#   size and checksum of every header it holds, and a unit that loads it
#   skips a header's include only if the file on disk still matches; a
#   header cached from another checkout whose change the preprocessed-mode
#   key does not see leaves every unit of the tree re-reading its headers on
#   top of the compiled ones (redefinitions) or compiling against a stale
#   declaration.
# - Every compile with --depend first (the sanitized test tree, scripts/
#   build.sh sim): only that tree finds its objects, while the cuda tree
#   finds the host tree's objects through the preprocessed mode alone. Depend
#   mode hashes a loaded precompiled header too, and its keys hold paths
#   below CCACHE_BASEDIR as relative ones, so other clones still hit.
depend=""
if [ "${1:-}" = --depend ]; then
  depend=1
  shift
fi
for arg in "$@"; do
  if [ "$arg" = c++-header ]; then
    depend=1
    break
  fi
done
if [ -n "$depend" ]; then export CCACHE_DEPEND=1; fi
exec ccache "$@"
