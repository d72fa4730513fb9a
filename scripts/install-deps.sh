#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Usage: scripts/install-deps.sh [demo|all|qemu]
#   demo: just what building and running needs
#   qemu: that, plus the test guest's kernel, emulator and root file system parts
#         (for CANALUSB_QEMU_TESTS; see docs/linux.md); all installs them too
set -euo pipefail

profile=${1:-all}
packages=(cmake g++ make pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
          libusb-1.0-0-dev zlib1g-dev)
if [ "$profile" = all ]; then
  packages+=(umockdev libumockdev-dev clang libclang-rt-14-dev clang-format
             g++-mingw-w64-x86-64 mingw-w64-tools wine64 wine
             python3 python3-can python3-pytest gnuplot-nox
             dpkg-dev file fakeroot lintian nsis unzip)
  # Real readers of canaltool's captures and logs (tshark's debconf question takes its default).
  packages+=(tshark can-utils)
fi
# can-utils' candump and cansend check the SocketCAN bridge (copied into the test guest).
if [ "$profile" = all ] || [ "$profile" = qemu ]; then
  packages+=(can-utils)
fi
# The guest needs none of the emulator's recommended firmware and tools: installed without
# recommends, apart from the rest.
guest_packages=()
if [ "$profile" = qemu ] || [ "$profile" = all ]; then
  guest_packages=(qemu-system-x86 linux-image-amd64 busybox-static cpio kmod udev
                  libusbredirparser-dev)
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
missing_guest=()
for p in "${guest_packages[@]}"; do
  installed "$p" || missing_guest+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_guest[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]} ${missing_guest[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# wine64 brings /usr/bin/wine through its recommended packages: keep recommends on.
if [ ${#missing[@]} -ne 0 ]; then
  $sudo apt-get install -y -qq "${missing[@]}" </dev/null
fi
if [ ${#missing_guest[@]} -ne 0 ]; then
  $sudo apt-get install -y -qq --no-install-recommends "${missing_guest[@]}" </dev/null
fi
