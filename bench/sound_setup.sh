#!/usr/bin/env bash
# The sound benchmark compares the resampling kernel with Debian's speexdsp
# resampler; only the benchmark needs it, so it is installed here and not by
# scripts/setup.sh. Without it bench_sound leaves that comparison out.
set -euo pipefail
if dpkg-query -W -f='${db:Status-Status}' libspeexdsp-dev 2>/dev/null | grep -q installed; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y -qq --no-install-recommends libspeexdsp-dev >/dev/null
