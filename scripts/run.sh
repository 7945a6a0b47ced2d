#!/usr/bin/env bash
# Installs what is missing, builds (default preset) and runs a program:
#   bash scripts/run.sh -preview [flags...]   the desktop window on seeded sample data
#   bash scripts/run.sh -bridge -preview      the same, also served to a browser on this machine
#   bash scripts/run.sh [demo] [args...]      the console demo (also with no arguments)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"

if [ $# -gt 0 ] && [ "$1" != "demo" ]; then
  exec build/default/desktop/vostrel "$@"
fi
if [ $# -gt 0 ]; then shift; fi
if [ -x build/default/cmd/vostrel-demo ]; then
  exec build/default/cmd/vostrel-demo "$@"
fi
echo "vostrel: only the base libraries exist so far; running their tests instead"
exec ctest --test-dir build/default --output-on-failure
