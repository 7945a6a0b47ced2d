#!/usr/bin/env bash
# Checks the bridge's guards, then runs the front end's page tests against the vostrel program's loopback bridge in preview mode
# (no window): pages_via_bridge.sh <vostrel> <frontend dir>
set -euo pipefail
program=$1
frontend=$2
work=$(mktemp -d)
out=$work/vostrel.out
# Made here: the background program's own redirections may come after the first look below.
: >"$out"
: >"$work/vostrel.err"
# The program's per-user folders stay inside the scratch directory.
XDG_CONFIG_HOME=$work HOME=$work "$program" -preview -bridge -no-window >"$out" 2>"$work/vostrel.err" &
pid=$!
cleanup() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
url=""
for _ in $(seq 1 200); do
  url=$(sed -n 's/^vostrel: bridge at //p' "$out")
  [ -n "$url" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "vostrel ended before its bridge was up:" >&2
    cat "$work/vostrel.err" >&2
    exit 1
  fi
  sleep 0.05
done
if [ -z "$url" ]; then
  echo "vostrel did not print its bridge address" >&2
  exit 1
fi
node "$(dirname "$0")/bridge_check.mjs" "$url"
cd "$frontend"
VOSTREL_PAGE_URL=$url node pagetest/run.mjs
