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
# Debug information is line tables only: the sanitizers' stack traces name
# every file and line, and compiling and linking take a quarter less than
# with full debug information. The tests' and benchmarks' own sources (four
# fifths of the compile time) build unoptimised, which halves their compile
# time; the engine libraries they test keep -O2. They also build in unity
# batches of QE_TEST_UNITY_BATCH files and without the fuzzer's coverage
# counters (cmake/QeHelpers.cmake, qe_test_sources). lld links the
# executables in half the time of the default linker.
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DQE_TEST_COMPILE_OPTIONS=-O0 \
  -DQE_SANITIZE=ON -DQE_FUZZ=ON -DQE_WERROR=ON >/dev/null
stage() { echo "test: $1 took $(( SECONDS - stage_start )) s"; stage_start=$SECONDS; }
stage_start=$SECONDS
cmake --build "$build" -j "$jobs"
stage build

# intercept_tls_get_addr=0: this toolchain's sanitizer runtime misreads the
# dynamic TLS blocks glibc gives the GL driver's libraries, and its leak
# tracer then crashes at exit on a bogus range; stacks and static TLS are
# still scanned.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

QE_JOBS=$jobs bash scripts/fuzz.sh "$build"
stage fuzzing

# Many tests spend most of their time waiting (for child processes, servers,
# the X server or timeouts), so ctest runs twice as many at once as there are
# build jobs (QE_TEST_JOBS). Window tests need an X server: private Xvfb
# servers live for the ctest run, one per parallel test process, so that
# tests which take the keyboard focus do not wait for each other.
# The longest entries (the replacement generator's) carry a ctest COST, so
# that a first run, with no timings of ctest's own yet, starts them first
# and the short ones fill the other slots beside them.
# An entry that fails runs once more (its first output stays in the log):
# now and then the window library cannot reach a test X server at start-up,
# which has nothing to do with the code under test.
test_jobs=${QE_TEST_JOBS:-$(( 2 * jobs ))}
QE_XVFB_SERVERS=${QE_XVFB_SERVERS:-$test_jobs} \
  bash scripts/xvfb.sh ctest --test-dir "$build" -j "$test_jobs" --output-on-failure --timeout 300 \
  --repeat until-pass:2
stage ctest
