#!/usr/bin/env bash
# Installs what is missing, builds, and runs the most complete end-to-end program so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"
if [ -x build/default/cmd/vostrel-demo ]; then
  exec build/default/cmd/vostrel-demo "$@"
fi
echo "vostrel: only the base libraries exist so far; running their tests instead"
exec ctest --test-dir build/default --output-on-failure
