#!/usr/bin/env bash
# Installs what is missing, checks the formatting of every tracked C++ file, builds everything
# with warnings as errors, and runs every test: the unit and integration tests (ctest), the
# interop checks against the reference Signal peer, and a short run of each fuzz target. Then it
# runs the tests of the threaded packages again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, each when it fits in the run's time
# budget (see below).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
start=$SECONDS
# phase <name>: prints how long the run has taken so far, with the CPU time of finished commands.
phase() {
  local cpu
  cpu=$(times | tail -1)
  echo "time: $1 done at $(((SECONDS - start) / 60))m$(((SECONDS - start) % 60))s (children's user/sys: $cpu)"
}
passed=0
failed=0
status=0
# The names of what failed, repeated at the very end so that the last lines of a long log say it.
failures=()

# Formatting: clang-format (Google style, 100 columns, .clang-format) over tracked C++ files.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' sources < <(git ls-files -z -- '*.cc' '*.h')
else
  mapfile -d '' sources < <(find . -path ./build -prune -o -path ./node_modules -prune -o \
    \( -name '*.cc' -o -name '*.h' \) -print0)
fi
format_log=$(mktemp)
if clang-format-14 --dry-run -Werror "${sources[@]}" >"$format_log" 2>&1; then
  echo "format: ${#sources[@]} files clean"
  passed=$((passed + 1))
else
  echo "format: FAILED (clang-format-14 -i on these files fixes them)"
  failures+=("format")
  grep -E '^[^ ].*: error:' "$format_log" | cut -d: -f1 | sort -u | sed 's/^/  /'
  failed=$((failed + 1))
  status=1
fi
rm -f "$format_log"

# run_ctest <build-dir> <label>: runs the tests of one build and adds them to the tally.
run_ctest() {
  local dir=$1 label=$2 log summary total bad rc
  log="$dir/ctest-output.log"
  set +e
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$summary" ]; then
    echo "$label: ctest gave no summary"
    failures+=("$label: no ctest summary")
    failed=$((failed + 1))
    status=1
    return
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
  echo "$label: $((total - bad)) of $total tests passed"
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [ "$rc" -ne 0 ] || [ "$bad" -ne 0 ]; then status=1; fi
  # ctest lists each failed test after "The following tests FAILED:" as "<n> - <name> (<why>)".
  local name
  while IFS= read -r name; do
    failures+=("$label: $name")
  done < <(sed -n '/^The following tests FAILED:/,$p' "$log" | sed -nE 's/^[[:space:]]+[0-9]+ - (.*)$/\1/p')
}

cmake --preset ci >/dev/null
cmake --build --preset ci -j"$jobs"
phase "ci build"
run_ctest build/ci "ci"
phase "ci tests"
ci_done=$SECONDS

if [ -x scripts/fuzz.sh ]; then
  if bash scripts/fuzz.sh; then
    passed=$((passed + 1))
  else
    failures+=("fuzz")
    failed=$((failed + 1))
    status=1
  fi
  phase "fuzz"
fi

# The sanitizer builds build only the tests of the packages that start threads (the presets'
# VOSTREL_TEST_PACKAGES) and what those tests need. VOSTREL_SANITIZERS=1 runs both, 0 neither.
# By default each runs only when it fits in the run's budget (VOSTREL_TEST_BUDGET_MINUTES, 45).
# Its cost is estimated from this run's own ci phase: on two cores the ASan build and tests took
# 0.85 times as long as the ci build and tests (then built at -O2 -g), so 1.2 times the ci phase
# leaves a margin. A two-core machine, where the ci phase alone takes over half the budget,
# skips them and says so.
ci_cost=$(((ci_done - start) * 6 / 5))
budget=$((${VOSTREL_TEST_BUDGET_MINUTES:-45} * 60))
# fits <name>: whether a sanitizer phase is to run now.
fits() {
  case "${VOSTREL_SANITIZERS:-auto}" in
    1) return 0 ;;
    0) echo "$1: skipped (VOSTREL_SANITIZERS=0)"; return 1 ;;
  esac
  local left=$((budget - (SECONDS - start)))
  if [ "$ci_cost" -le "$left" ]; then return 0; fi
  echo "$1: skipped: about $((ci_cost / 60)) minutes, and $((left / 60)) of the" \
    "$((budget / 60))-minute budget are left (VOSTREL_SANITIZERS=1 runs it anyway)"
  return 1
}

if fits asan; then
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j"$jobs" --target vostrel_tests
  phase "asan build"
  run_ctest build/asan "asan"
  phase "asan tests"
fi

if fits tsan; then
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j"$jobs" --target vostrel_tests
  phase "tsan build"
  run_ctest build/tsan "tsan"
  phase "tsan tests"
fi

# What failed, then one closing line for the whole run.
for name in "${failures[@]}"; do echo "failed: $name"; done
echo "tests: $passed passed, $failed failed"
exit "$status"
