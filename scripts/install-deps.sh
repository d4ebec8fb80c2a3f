#!/usr/bin/env bash
# Installs the Debian packages that Velmora needs, by set:
#   run   building and running the applications and the pages (`make run`)
#   test  all of run, and the test suites, the real peers, the browser and the benchmarks (`make test`)
# Without an argument: test, everything. Idempotent: when everything is present it only checks and exits.
set -euo pipefail

set_name="${1:-test}"
case "$set_name" in
  run | test) ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  # libraries
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  # desktop shell: window with the system web engine, tray icon
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev
)
if [ "$set_name" = test ]; then packages+=(
  # tests and benchmarks; clang with its libFuzzer runtime for the fuzz targets
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # real RTMP peers used by the integration tests and benchmarks
  ffmpeg nginx-light libnginx-mod-rtmp
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-libav
  # browser tests
  chromium nodejs npm
  # GUI tests: virtual X server, private session bus, keyboard input, screenshots
  xvfb xauth dbus dbus-x11 libglib2.0-bin xdotool imagemagick
  # misc tools the tests use
  curl procps
); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm may already be provided outside Debian's package (e.g. a newer npm bundled with node);
# do not fight over it.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [ "$p" = npm ] || [ "$p" = nodejs ] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser-test driver and accessibility checker, pinned by package-lock.json.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "$set_name" = test ] && [ -f "$here/tests/web/package.json" ] && { [ ! -d "$here/tests/web/node_modules/playwright-core" ] ||
  [ ! -d "$here/tests/web/node_modules/axe-core" ]; }; then
  (cd "$here/tests/web" && npm ci --no-audit --no-fund --silent)
fi
exit 0
