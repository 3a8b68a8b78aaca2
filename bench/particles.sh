#!/usr/bin/env bash
# The particle benchmark against LÖVE (bench/engine_particles.cpp):
#     bash bench/particles.sh [RUNS]
# Installs `love` when missing, builds bench_engine in build/release and runs
# BM_EngineParticles and BM_LoveParticles RUNS times (default 3) under a
# private Xvfb (bench/love_side_by_side.sh).
exec bash "$(dirname "$0")/love_side_by_side.sh" Particles "$@"
