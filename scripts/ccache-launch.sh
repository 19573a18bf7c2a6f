#!/usr/bin/env bash
# The build's compiler launcher: ccache, with a precompiled header's compile
# cached in depend mode (its key is the headers the compiler itself reports,
# by content). GCC's compiled header records the size and checksum of every
# header it holds, and a unit that loads it skips a header's include only if
# the file on disk still matches; a header cached from another checkout whose
# change the preprocessed-mode key does not see leaves every unit of the tree
# re-reading its headers on top of the compiled ones (redefinitions) or
# compiling against a stale declaration.
for arg in "$@"; do
  if [ "$arg" = c++-header ]; then
    export CCACHE_DEPEND=1
    break
  fi
done
exec ccache "$@"
