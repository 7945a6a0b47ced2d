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
log=build/ci/ctest-output.log
set +e
ctest --test-dir build/ci --output-on-failure -j"$jobs" --timeout 600 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e

fuzz_status=0
if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh || fuzz_status=$?
fi

# One closing line for the whole run.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
failed=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
if [ -z "$summary" ]; then total=1; failed=1; fi
passed=$((total - failed))
[ "$fuzz_status" -eq 0 ] || failed=$((failed + 1))
echo "tests: $passed passed, $failed failed"
if [ "$status" -ne 0 ] || [ "$fuzz_status" -ne 0 ] || [ "$failed" -ne 0 ]; then
  exit 1
fi
