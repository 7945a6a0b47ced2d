#!/usr/bin/env bash
# The program's run on a machine without a display: starts the local chat server, opens two
# vostrel windows on virtual displays (each with its own data), signs one account in on each
# through its loopback bridge with the codes the server prints, waits until both are ready and
# connected, sends a message from the first to the second and checks that it arrived
# decrypted, and writes a picture of each window.
#   headless_run.sh <vostrel> <vostrel-chatserver> <folder for the pictures>
# Exit 0 when all of that held; the pictures' paths are printed.
set -euo pipefail
vostrel=$1
chatserver=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
launcher=$here/../internal/webshell/testing/headless.sh
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
pids=()          # the chat server's and the launchers'
declare -A launched program_pid bridge
cleanup() {
  for pid in "${program_pid[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "headless run: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] || continue
    echo "--- $(basename "$log")" >&2
    # The programs' output holds the bridges' tokens: keep them out of a shared log.
    sed -E 's/token=[0-9a-f]+/token=[redacted]/' "$log" >&2
  done
  exit 1
}

# Waits until the file has a line matching the sed expression (which prints what it captures)
# while the process lives; prints the capture.
wait_for_line() {
  local file=$1 expr=$2 pid=$3 what=$4 got=""
  for _ in $(seq 1 1200); do
    got=$(sed -n "$expr" "$file" 2>/dev/null | head -n 1)
    if [ -n "$got" ]; then
      echo "$got"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || fail "$what: the process ended first"
    sleep 0.05
  done
  fail "$what: not seen in time"
}

"$chatserver" >"$work/chatserver.log" 2>&1 &
pids+=($!)
server=$(wait_for_line "$work/chatserver.log" 's/^vostrel-chatserver: listening at //p' "$!" \
  "the chat server's address")
echo "headless run: local chat server at $server"

# Opens one window: its data, per-user folders and output stay in the scratch folder.
open_window() {
  local name=$1
  mkdir -p "$work/$name"
  XDG_CONFIG_HOME="$work/$name" HOME="$work/$name" bash "$launcher" "$vostrel" \
    -server "$server" -zav-client-id= -root "$work/$name/data" -bridge -smoke "$out/$name.png" \
    >"$work/$name.log" 2>&1 &
  launched[$name]=$!
  pids+=($!)
  program_pid[$name]=$(wait_for_line "$work/$name.log" \
    's/^vostrel: SIGUSR2 to pid \([0-9]*\) takes the picture$/\1/p' "$!" "window $name")
  bridge[$name]=$(wait_for_line "$work/$name.log" 's/^vostrel: bridge at //p' "$!" \
    "window $name's bridge")
}
open_window first
open_window second

node "$here/two_accounts.mjs" "$server" "$work/chatserver.log" "${bridge[first]}" \
  "${bridge[second]}" || fail "the two accounts did not sign in and exchange a message"

# The pictures: each window loads its page again and is photographed once it shows the
# signed-in workspace; the program then ends (3: the picture was blank, 4: no workspace shown).
for name in first second; do
  kill -USR2 "${program_pid[$name]}"
done
for name in first second; do
  status=0
  wait "${launched[$name]}" || status=$?
  [ "$status" = 0 ] || fail "window $name ended with status $status"
  [ -s "$out/$name.png" ] || fail "window $name wrote no picture"
done
echo "headless run: both accounts signed in and connected"
echo "headless run: pictures of the two windows:"
echo "  $out/first.png"
echo "  $out/second.png"
