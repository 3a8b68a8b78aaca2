#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time, seeded from
# fuzz/corpus/<target>/. Fails when any target crashes or a sanitizer reports.
#     bash scripts/fuzz.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/test}
list="$build/fuzz/targets.txt"
[ -f "$list" ] || { echo "fuzz: no targets built"; exit 0; }
# One fixed budget of target-seconds for the whole run (QE_FUZZ_TOTAL_SECONDS,
# default 240), shared evenly, at least 5 s a target; QE_FUZZ_SECONDS sets a
# per-target time instead. Targets run QE_JOBS at a time (default: one per
# core), so the stage takes about the budget divided by the cores.
count=$(grep -c . "$list" || true)
total=${QE_FUZZ_TOTAL_SECONDS:-240}
seconds=${QE_FUZZ_SECONDS:-$(( count > 0 ? total / count : total ))}
[ "$seconds" -ge 5 ] || seconds=5
jobs=${QE_JOBS:-$(nproc)}
[ "$jobs" -ge 1 ] || jobs=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One target; its log stays in $work/<name>.log, its verdict in <name>.failed.
run_target() {
  local name=$1 corpus="$work/$1"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  if "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=0 "$corpus" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name for ${seconds}s: $(grep -E '^(#[0-9]+|Done)' "$work/$name.log" | tail -n 1 || true)"
  else
    touch "$work/$name.failed"
    echo "fuzz: $name FAILED"
  fi
}

echo "fuzz: $count targets, ${seconds}s each, $jobs at a time"
running=0
while read -r name; do
  [ -n "$name" ] || continue
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done < "$list"
wait

failed=0
for marker in "$work"/*.failed; do
  [ -e "$marker" ] || continue
  name=$(basename "$marker" .failed)
  echo "----- fuzz: $name"
  tail -n 60 "$work/$name.log"
  failed=1
done
if [ "$failed" != 0 ]; then
  echo "fuzz: FAILED"
  exit 1
fi
