#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, and runs every test:
# the unit and integration tests (ctest), the interop checks against the reference Signal peer,
# and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$jobs"
ctest --test-dir build/ci --output-on-failure -j"$jobs" --timeout 600

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
