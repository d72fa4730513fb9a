#!/usr/bin/env bash
# Builds the test guest's initramfs from the installed Debian packages and the built programs:
#   build_initramfs.sh OUT_DIR LIBCANALUSB INIT MANIFEST_DIR PROGRAM...
# OUT_DIR receives initrd.cpio.gz and kernel (the path of the matching kernel image). The
# root holds busybox, systemd-udevd (libusb learns of devices that arrive later from udev),
# the kernel modules of the USB gadget stack with their dependencies (in
# load order), libcanalusb.so.1 in /opt/canalusb, the programs in /bin, every shared library
# they need (found with ldd) at its own path, the init, and the manifests (MANIFEST_DIR's files)
# in /tests.
set -euo pipefail

if [ $# -lt 5 ]; then
  echo "usage: $0 OUT_DIR LIBCANALUSB INIT MANIFEST_DIR PROGRAM..." >&2
  exit 2
fi
out=$1 driver=$2 init=$3 manifests=$4
shift 4

# The newest kernel that has both its image and its modules (a CI container may carry the
# modules folder of its host's kernel alone).
kernel_version=
for version in $(ls /lib/modules 2>/dev/null | sort -V); do
  [ -r "/boot/vmlinuz-$version" ] && [ -d "/lib/modules/$version/kernel" ] && kernel_version=$version
done
kernel=/boot/vmlinuz-$kernel_version
if [ -z "$kernel_version" ]; then
  echo "$0: no kernel image with modules (scripts/install-deps.sh qemu installs one)" >&2
  exit 1
fi
busybox=$(command -v busybox || true)
if [ -z "$busybox" ] || ldd "$busybox" > /dev/null 2>&1; then
  echo "$0: a static busybox is needed (busybox-static)" >&2
  exit 1
fi

udevadm=$(command -v udevadm || true)
if [ -z "$udevadm" ]; then
  echo "$0: udevadm is needed (udev)" >&2
  exit 1
fi

root=$out/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,run,opt/canalusb,tests,lib/modules}
cp "$busybox" "$root/bin/busybox"
for applet in $("$root/bin/busybox" --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done
# The kernel opens the console for PID 1 before devtmpfs is mounted.
mknod -m 600 "$root/dev/console" c 5 1
# udevadm runs as the daemon when called by that name.
cp -L "$udevadm" "$root/bin/udevadm"
ln -s udevadm "$root/bin/systemd-udevd"
install -m 755 "$init" "$root/init"
cp "$manifests"/* "$root/tests/"
cp -L "$driver" "$root/opt/canalusb/libcanalusb.so.1"
for program in "$@"; do
  cp -L "$program" "$root/bin/"
done

# Shared libraries, each at the path the loader looks for it (scripts need none).
for binary in "$root/opt/canalusb/libcanalusb.so.1" "$udevadm" "$@"; do
  { LD_LIBRARY_PATH=$(dirname "$driver") ldd "$binary" 2> /dev/null || true; } |
    awk '/=>/ && $3 ~ /^\// { print $3 } /^\t\// { print $1 }'
done | sort -u | while read -r library; do
  case $library in */libcanalusb.so*) continue ;; esac
  mkdir -p "$root$(dirname "$library")"
  cp -L "$library" "$root$library"
done

# The gadget stack's and SocketCAN's modules (and those CANALUSB_GUEST_MODULES names) with
# their dependencies, in load order.
for module in dummy_hcd usb_f_fs vcan can_raw ${CANALUSB_GUEST_MODULES:-}; do
  modprobe -S "$kernel_version" --show-depends "$module"
done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' > "$root/lib/modules/load-order"
while read -r module; do
  mkdir -p "$root$(dirname "$module")"
  cp "$module" "$root$module"
done < "$root/lib/modules/load-order"

(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -4 > "$out/initrd.cpio.gz.new"
mv "$out/initrd.cpio.gz.new" "$out/initrd.cpio.gz"
echo "$kernel" > "$out/kernel"
echo "test guest: $(du -h "$out/initrd.cpio.gz" | cut -f1) initramfs, kernel $kernel_version"
