#!/usr/bin/env bash
# A second start in the same data folder hands over to the copy that runs there and ends, while
# the first keeps running. Run under the headless launcher (a display and a D-Bus session).
#   single_instance.sh VOSTREL
set -euo pipefail
prog=$1
work=$(mktemp -d)
first=""
cleanup() {
  if [ -n "$first" ]; then kill "$first" 2>/dev/null || true; wait "$first" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config"
flags=(-root "$work/data" -zav-client-id= -server http://127.0.0.1:9)
"$prog" "${flags[@]}" >"$work/first.log" 2>&1 &
first=$!
# No second start before the first copy holds the folder's lock: a second start that came first
# would take the folder itself and run on its own, which is right for it but not what is tested.
# The lock is looked for in /proc/locks, so that looking never takes it.
lock="$work/data/vostrel.lock"
held=""
for _ in $(seq 1 600); do
  if [ -e "$lock" ]; then
    inode=$(stat -c %i "$lock")
    if awk -v ino="$inode" '$2 == "FLOCK" && $6 ~ (":" ino "$") { found = 1 } END { exit !found }' \
      /proc/locks; then
      held=1
      break
    fi
  fi
  if ! kill -0 "$first" 2>/dev/null; then
    echo "single instance: the first copy ended before it locked its folder" >&2
    cat "$work/first.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$held" ]; then
  echo "single instance: the first copy never locked its folder" >&2
  cat "$work/first.log" >&2
  exit 1
fi
# Until the first copy has its name on the bus, a second start meets the folder's lock instead.
for _ in $(seq 1 150); do
  status=0
  # A hand-over waits for the first copy's main loop, which a loaded machine can hold up for a
  # while; a second start that hangs beyond that fails the test instead of stalling it.
  timeout 60 "$prog" "${flags[@]}" >"$work/second.log" 2>&1 || status=$?
  if [ "$status" = 0 ] && grep -q "showing the copy that already runs" "$work/second.log"; then
    if ! kill -0 "$first" 2>/dev/null; then
      echo "single instance: the first copy ended" >&2
      cat "$work/first.log" >&2
      exit 1
    fi
    echo "single instance: the second start handed over"
    exit 0
  fi
  if ! grep -q "another copy uses this folder" "$work/second.log"; then
    echo "single instance: the second start ran on its own (status $status):" >&2
    cat "$work/second.log" >&2
    exit 1
  fi
  sleep 0.2
done
echo "single instance: the first copy never took the hand-over" >&2
cat "$work/first.log" >&2
exit 1
