#!/usr/bin/env bash
# The bunnymark benchmark against LÖVE (bench/engine_bunnymark.cpp):
#     bash bench/bunnymark.sh [RUNS] [--build DIR] [--cpus LIST]
# Installs `love` when missing, builds bench_engine in build/release (or takes
# the one in DIR as it is) and runs the two bunnymark benchmarks, the engine
# then LÖVE for each N, RUNS times (default 3) under a private Xvfb, pinned
# to the cores of LIST (bench/love_side_by_side.sh).
exec bash "$(dirname "$0")/love_side_by_side.sh" Bunnymark "$@"
