#!/usr/bin/env bash
# Runs a command on a virtual X display of its own, inside a D-Bus session of its own: how the
# window tests and scripts/run.sh open the program's window on a machine without a display.
#   headless.sh COMMAND [ARGS...]
# The X server picks a free display number itself (-displayfd), so several runs can start at
# once. The exit status is the command's; 127 when Xvfb or dbus-run-session is missing.
set -euo pipefail
for tool in Xvfb dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "headless: $tool is not installed (Debian packages xvfb and dbus)" >&2
    exit 127
  fi
done
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 1 400); do
  [ -s "$work/display" ] && break
  if ! kill -0 "$xvfb" 2>/dev/null; then
    echo "headless: the virtual X server did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
if [ ! -s "$work/display" ]; then
  echo "headless: the virtual X server did not tell its display" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
unset WAYLAND_DISPLAY
# Spares the accessibility bus's start-up.
export NO_AT_BRIDGE=1
# In the background, so that a TERM or INT reaches this script at once: it ends the command and
# the X server (whose end also ends any window program still on it).
dbus-run-session -- "$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null || true; exit 143' TERM INT
status=0
wait "$child" || status=$?
exit "$status"
