#!/usr/bin/env bash
# The bunnymark benchmark against LÖVE (bench/engine_bunnymark.cpp):
#     bash bench/bunnymark.sh [RUNS]
# Installs `love` when missing, builds bench_engine in build/release and runs
# the two bunnymark benchmarks RUNS times (default 3) under a private Xvfb
# (bench/love_side_by_side.sh).
exec bash "$(dirname "$0")/love_side_by_side.sh" Bunnymark "$@"
