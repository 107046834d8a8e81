#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the example
# program, which creates a session, sets and reads options and prints the
# library version and some error texts.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=${VELORN_BUILD_DIR:-$src/build-demo}
bash "$src/scripts/deps.sh"
bash "$src/scripts/build.sh" "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORN_TESTS=OFF >/dev/null
"$out/examples/session_demo" "$@"
