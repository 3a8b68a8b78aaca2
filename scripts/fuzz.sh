#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time, seeded from
# fuzz/corpus/<target>/. Fails on the first crash or sanitizer report.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/test}
list="$build/fuzz/targets.txt"
[ -f "$list" ] || { echo "fuzz: no targets built"; exit 0; }
# One fixed budget for the whole run (QE_FUZZ_TOTAL_SECONDS, default 240),
# shared evenly, at least 5 s a target; QE_FUZZ_SECONDS sets a per-target time.
count=$(grep -c . "$list" || true)
total=${QE_FUZZ_TOTAL_SECONDS:-240}
seconds=${QE_FUZZ_SECONDS:-$(( count > 0 ? total / count : total ))}
[ "$seconds" -ge 5 ] || seconds=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
while read -r name; do
  [ -n "$name" ] || continue
  corpus="$work/$name"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  echo "fuzz: $name for ${seconds}s"
  if ! "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=0 "$corpus" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log"
    echo "fuzz: $name FAILED"
    exit 1
  fi
  grep -E '^(#[0-9]+|Done)' "$work/$name.log" | tail -n 1 || true
done < "$list"
