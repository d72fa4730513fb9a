#!/usr/bin/env bash
# Builds the Debian packages from a /usr build of this tree, checks them with lintian,
# installs them into an empty root with dpkg, uses them there as a user would, and removes
# them again. The root is made with dpkg --instdir/--admindir and the host's package list,
# so the packages' Depends are checked against the host's installed packages (offline, no
# chroot). The loader and the tools look under /, not under the root: where a real install
# needs no setting, the checks point LD_LIBRARY_PATH, PKG_CONFIG_PATH (with
# PKG_CONFIG_SYSROOT_DIR), CMAKE_PREFIX_PATH and PYTHONPATH at the root instead.
# Usage: debian_packages_test.sh SOURCE_DIR WORK_DIR CMAKE CPACK C_COMPILER MULTIARCH
set -euo pipefail
source_dir=$1 work=$2 cmake=$3 cpack=$4 cc=$5 multiarch=$6
version=$(sed -n 's/^project(canalusb VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
extra_id=cafe:0042 # built in, so the udev rule must list it

rm -rf "$work"
mkdir -p "$work"
step() { printf '== %s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

step "build and package"
"$cmake" -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_COMPILER="$cc" -DCANALUSB_TESTS=OFF -DCANALUSB_BENCH=OFF \
  -DCANALUSB_USB_IDS="$extra_id" >"$work/configure.log"
"$cmake" --build "$work/build" -j4 >"$work/build.log"
(cd "$work/build" && "$cpack" -G DEB >"$work/cpack.log")
debs=("$work"/build/packages/*.deb)
names=(libcanalusb1 libcanalusb-dev canaltool python3-can-canal)
[ ${#debs[@]} -eq ${#names[@]} ] || fail "expected ${#names[@]} packages, got ${debs[*]}"

step "lintian"
lintian --fail-on error "${debs[@]}" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "${debs[@]}" >/dev/null 2>&1 || fail "lintian reports errors"

step "package contents"
runtime=$work/build/packages/libcanalusb1_${version}_$(dpkg --print-architecture).deb
[[ $(dpkg-deb -f "$runtime" Depends) == *libusb-1.0-0* ]] || fail "libcanalusb1 does not depend on libusb"
contents=$(dpkg-deb -c "$runtime")
for lib in libcanalusb libcanalusb-sim libcanalusb-list; do
  grep -q "usr/lib/$multiarch/$lib.so.$version\$" <<<"$contents" ||
    fail "$lib.so.$version is not in /usr/lib/$multiarch"
done

root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
cp /var/lib/dpkg/status "$admin/status"
# Empty file lists for the host's packages, which are in the list but not in the root.
(cd "$admin/info" && dpkg-query -W -f '${binary:Package}.list\n' | xargs touch)
touch "$admin/available"
(cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort) >"$work/before"
# Maintainer scripts run without a chroot (the root has no shell); ours do nothing when
# DPKG_ROOT is set. dpkg needs root privileges: fakeroot stands in for a normal user.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(fakeroot)
dpkg_root() {
  "${as_root[@]}" dpkg --instdir="$root" --admindir="$admin" --force-script-chrootless \
    --log=/dev/null "$@"
}

step "install"
dpkg_root -i "${debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
usr=$root/usr
libdir=$usr/lib/$multiarch
for lib in libcanalusb libcanalusb-sim libcanalusb-list; do
  [[ $(objdump -p "$libdir/$lib.so.$version") =~ SONAME\ +$lib\.so\.1$'\n' ]] || fail "$lib has no soname $lib.so.1"
done
rule=$usr/lib/udev/rules.d/70-canalusb.rules
for id in 1209:0001 $extra_id; do
  grep -q "ATTR{idVendor}==\"${id%:*}\", ATTR{idProduct}==\"${id#*:}\", .*GROUP=\"plugdev\", TAG+=\"uaccess\"" "$rule" ||
    fail "the udev rule does not give access to $id"
done

export CANALUSB_SIM="SIM00001:1,SIM00002:2"
unset CANALUSB_SIM_BUS
step "canaltool demo, driver found beside the tool"
"$usr/bin/canaltool" demo --seconds 1 >"$work/demo.log" || fail "canaltool demo"
step "canaltool demo, driver found by the loader"
mkdir -p "$work/elsewhere"
cp "$usr/bin/canaltool" "$work/elsewhere/"
LD_LIBRARY_PATH=$libdir "$work/elsewhere/canaltool" demo --seconds 1 >"$work/demo2.log" ||
  fail "canaltool demo with the driver from the loader's path"
# Without the loader's path, nothing else leads it to a driver (none is installed on the host).
if ! [ -e "/usr/lib/$multiarch/libcanalusb-sim.so.1" ] &&
  "$work/elsewhere/canaltool" demo --seconds 1 >/dev/null 2>&1; then
  fail "canaltool found a driver where there is none"
fi

extcap_dir=$("$cmake" -L -N "$work/build" | sed -n 's/^CANALUSB_WIRESHARK_EXTCAP_DIR:PATH=//p')
if [[ $extcap_dir == /usr/* ]]; then
  step "canaltool linked into Wireshark's extcap folder $extcap_dir"
  link=$root$extcap_dir/canaltool
  [ -L "$link" ] && [ "$(readlink -f "$link")" = "$(readlink -f "$usr/bin/canaltool")" ] ||
    fail "no link to canaltool in $extcap_dir"
  "$link" --extcap-interfaces | grep -q '^interface {value=canalusb-sim_SIM00002}' ||
    fail "canaltool in the extcap folder does not list the simulated adapters"
else
  step "no Wireshark extcap folder on this machine: its link is not checked"
fi

step "pkg-config"
# The .pc files name /usr: pkg-config leaves the system's directories out of a real install's
# flags, and puts the sysroot in front of them here.
pc() { PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config "$@"; }
grep -qx "libdir=/usr/lib/$multiarch" "$libdir/pkgconfig/canalusb.pc" || fail "canalusb.pc names another libdir"
libs=$(pc --libs canalusb)
[ "${libs% }" = "-L$libdir -lcanalusb" ] || fail "pkg-config --libs canalusb says '$libs'"
flags=$(pc --cflags --libs canalusb-sim)
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror "$source_dir/tests/packaging/consumer/canal_roundtrip.c" $flags \
  -o "$work/roundtrip-pc"
LD_LIBRARY_PATH=$libdir "$work/roundtrip-pc" "$version" sim >/dev/null || fail "the pkg-config client"

step "find_package(canalusb)"
"$cmake" -S "$source_dir/tests/packaging/consumer" -B "$work/consumer" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DEXPECTED_VERSION="$version" -DEXPECTED_PREFIX="$usr" >"$work/consumer.log"
"$cmake" --build "$work/consumer" >>"$work/consumer.log"
"$work/consumer/roundtrip_canalusb-sim" "$version" sim >/dev/null || fail "the find_package client"

if /usr/bin/python3 -c 'import can' 2>/dev/null; then
  step "python-can with interface canal"
  PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=$usr/lib/python3/dist-packages LD_LIBRARY_PATH=$libdir \
    /usr/bin/python3 - <<'PY' || fail "python-can on the installed plugin"
import can
kw = dict(interface="canal", driver="libcanalusb-sim.so.1")
with can.Bus(channel="1;SIM00001;500", **kw) as a, can.Bus(channel="2;SIM00002;500", **kw) as b:
    a.send(can.Message(arbitration_id=0x123, data=b"\x01\x02", is_extended_id=False))
    got = b.recv(2.0)
    assert got is not None and got.arbitration_id == 0x123 and bytes(got.data) == b"\x01\x02", got
PY
else
  step "python-can with interface canal: skipped, Debian's python3-can is not installed"
fi

step "remove"
dpkg_root --purge "${names[@]}" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg --purge"; }
(cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort) >"$work/after"
diff "$work/before" "$work/after" || fail "removal left files behind"
left=$(cd "$admin/info" && ls | grep -E '^(libcanalusb|canaltool|python3-can-canal)' || true)
[ -z "$left" ] || fail "dpkg still holds $left"
rm -rf "$work"
echo "all package checks passed"
