#!/usr/bin/env bash
# The main job: set up, build, and run the drelix generator.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh" host
exec "$here/build/src/cli/drelix" --help
