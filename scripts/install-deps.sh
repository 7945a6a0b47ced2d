#!/usr/bin/env bash
# Installs everything Vostrel needs to build and test on a fresh Debian 12 machine.
# Idempotent; run as root (or with sudo available). Also installs the npm packages used by
# the interop tests from the committed lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  build-essential g++ cmake ninja-build pkg-config git clang-format-14
  clang-14 libclang-rt-14-dev
  libssl-dev libsodium-dev libargon2-dev libsqlite3-dev
  libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libcurl4-openssl-dev zlib1g-dev libicu-dev
  libboost-dev libboost-system-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xdg-utils
  libayatana-appindicator3-dev libnotify-dev libpng-dev libjpeg62-turbo-dev libstb-dev
  libarchive-dev
  xvfb xauth dbus libxtst-dev media-types
  libsecret-1-dev gnome-keyring
  nodejs npm
  chromium
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # nodejs/npm may come from elsewhere on a machine that already has Node; do not fight it.
  if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
    filtered=()
    for p in "${missing[@]}"; do
      case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
    done
    missing=("${filtered[@]}")
  fi
fi
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi

# The call helper's own packages (the LiveKit Node SDK with its prebuilt native library).
helper=agent/call/helper
if [ -f "$helper/package-lock.json" ]; then
  if [ ! -d "$helper/node_modules" ] || [ "$helper/package-lock.json" -nt "$helper/node_modules/.package-lock.json" ]; then
    (cd "$helper" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

# The web front end's own packages (build, vitest, playwright-core; no browser download: the page
# tests drive Debian's chromium).
frontend=desktop/frontend
if [ -f "$frontend/package-lock.json" ]; then
  if [ ! -d "$frontend/node_modules" ] || [ "$frontend/package-lock.json" -nt "$frontend/node_modules/.package-lock.json" ]; then
    (cd "$frontend" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
