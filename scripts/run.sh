#!/usr/bin/env bash
# Sets up the machine, builds the engine executable (release) and runs it.
#
#   bash scripts/run.sh              runs the bundled demo project when there is one
#   bash scripts/run.sh ARGS...      runs qeengine with ARGS (e.g. a path to a game.projectc)
#
# QE_BUILD_DIR (default build/release), QE_JOBS (default: all cores) and
# QE_DEMO_PROJECT (default demo/game.projectc) change the defaults.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
build=${QE_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${QE_JOBS:-$(nproc)}" --target qeengine
engine="$build/qeengine"

if [ $# -gt 0 ]; then
  exec "$engine" "$@"
fi

demo=${QE_DEMO_PROJECT:-demo/game.projectc}
if [ -f "$demo" ]; then
  exec "$engine" "$demo"
fi

# No demo project yet: run the engine without one, so the build and the
# start-up are still exercised, and say what the failure means.
echo "run: no demo project at '$demo'; starting qeengine without a project."
status=0
"$engine" || status=$?
if [ "$status" -eq 1 ]; then
  echo "run: qeengine stopped with exit code 1 because it found no project file (expected until a demo project is bundled)."
  echo "run: give it one with: bash scripts/run.sh path/to/game.projectc"
  exit 0
fi
exit "$status"
