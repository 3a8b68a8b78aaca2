#!/usr/bin/env bash
# Installs the Debian packages named on the command line whose command of the
# same name is missing, for the benchmark scripts that run a peer or a tool
# (love, valgrind, apitrace); the setup script does not install them:
#     bash bench/install_missing.sh COMMAND...
set -euo pipefail
missing=()
for command in "$@"; do
  command -v "$command" >/dev/null 2>&1 || missing+=("$command")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
