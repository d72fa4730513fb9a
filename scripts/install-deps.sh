#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Usage: scripts/install-deps.sh [demo|all]   (demo: just what building and running needs)
set -euo pipefail

profile=${1:-all}
packages=(cmake g++ make pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
          libusb-1.0-0-dev)
if [ "$profile" = all ]; then
  packages+=(umockdev libumockdev-dev clang libclang-rt-14-dev clang-format
             g++-mingw-w64-x86-64 mingw-w64-tools wine64 wine
             python3 python3-can python3-pytest gnuplot-nox
             dpkg-dev file fakeroot lintian nsis unzip)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# wine64 brings /usr/bin/wine through its recommended packages: keep recommends on.
$sudo apt-get install -y -qq "${missing[@]}" </dev/null
