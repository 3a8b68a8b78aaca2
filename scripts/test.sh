#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang), runs every fuzz target for a short,
# bounded time, then runs the whole test suite through ctest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh

build=${QE_TEST_BUILD_DIR:-build/test}
# Let ccache share objects between checkouts and build folders of the same
# depth: paths are hashed relative to the checkout, not absolute.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
jobs=${QE_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQE_SANITIZE=ON -DQE_FUZZ=ON -DQE_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

bash scripts/fuzz.sh "$build"

# Window tests need an X server: a private Xvfb lives for the ctest run.
bash scripts/xvfb.sh ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300
