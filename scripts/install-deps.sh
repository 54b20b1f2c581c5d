#!/usr/bin/env bash
# Installs the Debian packages the project needs that are not installed yet.
#   scripts/install-deps.sh test   what building and testing needs
#   scripts/install-deps.sh app    what building and running tolva-demo needs
set -euo pipefail
what=${1:-test}

common=(build-essential cmake ninja-build pkg-config libudev-dev)
# lld: the faster linker the test trees link with (cmake/BuildTime.cmake);
# clang-format: the test command checks the source's format.
test_pkgs=(googletest libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux umockdev libumockdev-dev
           clang libclang-rt-14-dev lld clang-format)
# GUI tests: a virtual X server per test binary, its own D-Bus session bus with
# the accessibility bus, fonts with Cyrillic, the test keyboard's loader and
# layouts, and the tools that drive a window from outside in the end-to-end
# tests.
gui_pkgs=(xvfb xauth dbus dbus-daemon at-spi2-core fonts-dejavu-core
          x11-xkb-utils xkb-data xdotool libatspi2.0-dev libxtst-dev)
# The program, and the network namespace its run command makes.
app_pkgs=(libgtkmm-4.0-dev iproute2 util-linux)

pkgs=("${common[@]}")
case "$what" in
  test) pkgs+=("${test_pkgs[@]}" "${app_pkgs[@]}" "${gui_pkgs[@]}") ;;
  app)  pkgs+=("${app_pkgs[@]}") ;;
  *) echo "usage: $0 [test|app]" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
