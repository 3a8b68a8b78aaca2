#!/usr/bin/env bash
# Sets up the machine, builds the engine (release) and runs it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
build=${QE_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${QE_JOBS:-$(nproc)}"
if [ -x "$build/qeengine" ]; then
  exec "$build/qeengine" "$@"
fi
echo "run: the engine executable 'qeengine' is not part of the build yet; the libraries and tests were built."
