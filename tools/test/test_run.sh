#!/usr/bin/env bash
# Tests of scripts/run.sh with a stand-in engine and nothing built
# (QE_RUN_NO_BUILD=1): the game's log is written into the build folder and
# shown, the log of an earlier run is never shown as this run's, a log folder
# given on the command line wins, the project is found relative to the caller
# (also as its folder), and a folder without a project or a missing project is
# refused before the engine starts. Each case runs under the display the test
# has (if any) and without one (the Xvfb half of run.sh).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build="$scratch/build"
mkdir -p "$build" "$scratch/game/empty" "$scratch/mine"
touch "$scratch/game/game.projectc"

# The stand-in writes its log where the engine would: the first
# project.log_dir setting, else the working folder (run.sh's is the
# checkout, which must stay clean: it refuses instead).
cat > "$build/qeengine" <<'EOF'
#!/usr/bin/env bash
dir=""
for arg in "$@"; do
  case "$arg" in
    --config=project.log_dir=*) [ -z "$dir" ] && dir=${arg#--config=project.log_dir=} ;;
  esac
done
project=${!#}
echo "engine: project $project"
[ -f "$project" ] || { echo "engine: Unable to load project"; exit 1; }
[ -n "$dir" ] || { echo "engine: no log folder; the log would land in $PWD"; exit 3; }
echo "new log of this run" > "$dir/log.txt"
EOF
chmod +x "$build/qeengine"

failures=0
fail() {
  echo "test_run: FAIL: $1"
  echo "--- output"
  cat "$scratch/out"
  echo "---"
  failures=$((failures + 1))
}

# run.sh MODE ARGS...: MODE "display" keeps the test's display, "headless" drops it.
run() {
  local mode=$1
  shift
  echo "old log of an earlier run" > "$build/log.txt"
  (
    cd "$scratch"
    [ "$mode" = headless ] && unset DISPLAY
    QE_BUILD_DIR="$build" QE_RUN_NO_BUILD=1 QE_RUN_SECONDS=2 bash "$root/scripts/run.sh" "$@"
  ) > "$scratch/out" 2>&1
}

modes=(headless)
if [ -n "${DISPLAY:-}" ]; then
  timeout -k 2 20 xdotool getdisplaygeometry >/dev/null 2>&1
  case $? in
    0) modes+=(display) ;;
    124 | 137) echo "test_run: the X server on $DISPLAY did not answer within 20 s"; exit 1 ;;
  esac
fi

for mode in "${modes[@]}"; do
  for project in game/game.projectc game; do
    what="$mode, project '$project'"
    run "$mode" "$project" || fail "$what: run.sh failed"
    grep -q "engine: project $scratch/game/game.projectc" "$scratch/out" || fail "$what: the project path is not absolute"
    grep -q "new log of this run" "$scratch/out" || fail "$what: the game's log is not shown"
    grep -q "old log" "$scratch/out" && fail "$what: an earlier run's log is shown as this run's"
    grep -q "new log of this run" "$build/log.txt" 2>/dev/null || fail "$what: the log is not in the build folder"
  done

  what="$mode, a log folder of its own"
  rm -f "$scratch/mine/log.txt"
  run "$mode" "--config=project.log_dir=$scratch/mine" game/game.projectc || fail "$what: run.sh failed"
  grep -q "new log of this run" "$scratch/mine/log.txt" 2>/dev/null || fail "$what: the log is not in the given folder"
  grep -q "game's log ($scratch/mine/log.txt)" "$scratch/out" || fail "$what: the given folder's log is not shown"

  for project in game/empty game/missing.projectc; do
    what="$mode, project '$project'"
    if run "$mode" "$project"; then
      fail "$what: run.sh succeeded"
    fi
    grep -q "run: .*'$project'" "$scratch/out" || fail "$what: the error does not name the path"
    grep -q "engine:" "$scratch/out" && fail "$what: the engine was started"
  done
done

if [ "$failures" -ne 0 ]; then
  echo "test_run: $failures failure(s)"
  exit 1
fi
echo "test_run: all cases passed (${modes[*]})"
