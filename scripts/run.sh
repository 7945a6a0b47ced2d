#!/usr/bin/env bash
# Installs what is missing, builds (default preset) and runs Vostrel against a local chat server.
#   bash scripts/run.sh [flags...]        with a display: starts the local test chat server
#                                         (loopback, in memory; it prints the sign-in codes) and
#                                         opens vostrel on it, its data in a temporary folder
#                                         unless -root or -db is given
#                                         without a display: the headless run (two windows on
#                                         virtual displays, two accounts signed in, pictures)
#   bash scripts/run.sh -preview [flags]  the window on seeded sample data (headless: a picture)
#   bash scripts/run.sh demo [args...]    the console demo of the messaging core
# Nothing here reaches a real chat server: the one started is the project's local test server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"

bin=build/default
vostrel=$bin/desktop/vostrel
chatserver=$bin/tests/chatserver/vostrel-chatserver
launcher=desktop/internal/webshell/testing/headless.sh

if [ "${1:-}" = demo ]; then
  shift
  exec "$bin/cmd/vostrel-demo" "$@"
fi

display=false
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then display=true; fi
preview=false
own_data=false
for arg in "$@"; do
  case "$arg" in
    -preview | --preview | -preview=true | --preview=true) preview=true ;;
    -root | --root | -root=* | --root=* | -db | --db | -db=* | --db=*) own_data=true ;;
  esac
done

if ! $display; then
  out=$(mktemp -d "${TMPDIR:-/tmp}/vostrel-run.XXXXXX")
  if $preview; then
    bash "$launcher" "$vostrel" "$@" -smoke "$out/preview.png"
    echo "vostrel: no display; a picture of the preview window: $out/preview.png"
    exit 0
  fi
  if [ $# -gt 0 ]; then
    echo "vostrel: no display: run without arguments for the headless run, or with -preview" >&2
    exit 2
  fi
  exec bash desktop/testing/headless_run.sh "$vostrel" "$chatserver" "$out"
fi

if $preview; then
  exec "$vostrel" "$@"
fi

# The local chat server, its output (the sign-in codes) shown here as it comes.
work=$(mktemp -d "${TMPDIR:-/tmp}/vostrel-run.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
: >"$work/chatserver.log"
"$chatserver" > >(tee -a "$work/chatserver.log") 2>&1 &
server_pid=$!
server=""
for _ in $(seq 1 200); do
  server=$(sed -n 's/^vostrel-chatserver: listening at //p' "$work/chatserver.log" || true)
  [ -n "$server" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "vostrel: the local chat server did not start" >&2; exit 1; }
  sleep 0.05
done
[ -n "$server" ] || { echo "vostrel: the local chat server did not say its address" >&2; exit 1; }

data=()
if ! $own_data; then
  data=(-root "$work/data")
  echo "vostrel: its data is kept in $work/data until it closes"
fi
echo "vostrel: sign in with any e-mail address; its code shows up in this terminal, marked [local]"
status=0
# Nothing of the maker's is reached: no Zav sign-in, and no agent API or suite gateway for the
# local co-worker (its screen then says it is not available).
"$vostrel" -server "$server" -zav-client-id= -zav-api= -garvel-url= "${data[@]}" "$@" || status=$?
exit "$status"
