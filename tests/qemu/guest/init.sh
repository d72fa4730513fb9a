#!/bin/sh
# PID 1 of the test guest: loads the USB gadget modules, presents the adapters through
# dummy_hcd as configfs gadgets served by canalusb_gadget, runs the tests of /tests/manifest
# and powers off. Kernel arguments: canalusb_speed=full-speed|high-speed (the gadgets'
# max_speed), canalusb_tests=NAME,NAME (only these tests), canalusb_manifest=FILE (the file of
# /tests to run instead of manifest: bench-manifest runs the benchmark, whose size
# canalusb_bench_frames=N and canalusb_bench_rounds=N set, and scaling-manifest's adapter
# counts canalusb_bench_adapters=N,N), canalusb_gadgets=N (1 to 8 FunctionFS adapters,
# SIM00001 up, instead of the two). For each test the console shows
#   QEMU-TEST-BEGIN <name>
#   ... the test's own output ...
#   QEMU-TEST-RESULT <name> PASS|FAIL exit=<status> seconds=<run time>
# (status 137: the test ran out of time and was killed)
# and at the end "QEMU-GUEST-DONE tests=<n> failed=<n>".
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp /run
log() { echo "[guest $(cut -d' ' -f1 /proc/uptime)] $*"; }
fail_boot() { log "boot failed: $*"; echo "QEMU-GUEST-DONE tests=0 failed=boot"; poweroff -f; }

VID=1209 PID=0001
ADAPTERS="SIM00001:1 SIM00002:2"
speed=full-speed
only= # a comma-separated list of the tests to run; all of them when empty
manifest=/tests/manifest
for arg in $(cat /proc/cmdline); do
  case $arg in
    canalusb_speed=*) speed=${arg#*=} ;;
    canalusb_tests=*) only=,${arg#*=}, ;;
    canalusb_adapters=*) adapters_from=${arg#*=} ;; # redir: forwarded by the host
    canalusb_manifest=*) manifest=/tests/${arg#*=} ;;
    canalusb_bench_frames=*) export CANALUSB_BENCH_FRAMES="${arg#*=}" ;;
    canalusb_bench_rounds=*) export CANALUSB_BENCH_ROUNDS="${arg#*=}" ;;
    canalusb_bench_adapters=*) CANALUSB_BENCH_ADAPTERS=$(echo "${arg#*=}" | tr , ' ')
      export CANALUSB_BENCH_ADAPTERS ;;
    canalusb_gadgets=[1-8])
      ADAPTERS=
      k=1
      while [ $k -le "${arg#*=}" ]; do ADAPTERS="$ADAPTERS SIM0000$k:$k"; k=$((k + 1)); done ;;
  esac
done
# What the link check expects: the speed in Mb/s and the bulk endpoints' wMaxPacketSize.
case $speed in
  high-speed) export CANALUSB_LINK_MBPS=480 CANALUSB_BULK_PACKET=0200 ;;
  *) export CANALUSB_LINK_MBPS=12 CANALUSB_BULK_PACKET=0040 ;;
esac
count=$(echo $ADAPTERS | wc -w)
log "kernel $(uname -r); $count adapters at $speed"

# Adapters that QEMU usb-redir forwards from the host have a setup of their own.
if [ "${adapters_from:-}" = redir ]; then . /bin/redir_setup.sh; else
while read -r module; do
  case $module in
    */dummy_hcd.ko) insmod "$module" num="$count" is_super_speed=1 ;;
    *) insmod "$module" ;;
  esac || fail_boot "insmod $module"
done < /lib/modules/load-order
mount -t configfs none /sys/kernel/config || fail_boot "configfs"

# One gadget per controller, each with one FunctionFS function.
functions=
n=0
for adapter in $ADAPTERS; do
  serial=${adapter%%:*}
  gadget=/sys/kernel/config/usb_gadget/adapter$n
  mkdir "$gadget" || fail_boot "configfs gadget $n"
  echo 0x$VID > "$gadget/idVendor"
  echo 0x$PID > "$gadget/idProduct"
  echo 0x0210 > "$gadget/bcdUSB"
  echo $speed > "$gadget/max_speed"
  mkdir "$gadget/strings/0x409"
  echo "$serial" > "$gadget/strings/0x409/serialnumber"
  echo canalusb > "$gadget/strings/0x409/manufacturer"
  echo "canalusb gadget adapter" > "$gadget/strings/0x409/product"
  mkdir "$gadget/configs/c.1" "$gadget/functions/ffs.adapter$n"
  echo 100 > "$gadget/configs/c.1/MaxPower"
  ln -s "$gadget/functions/ffs.adapter$n" "$gadget/configs/c.1/"
  mkdir -p /dev/ffs/adapter$n
  mount -t functionfs adapter$n /dev/ffs/adapter$n || fail_boot "functionfs $n"
  functions="$functions $adapter:/dev/ffs/adapter$n:$gadget"
  n=$((n + 1))
done
# libusb hears of devices that come and go through udev, as on any distribution.
systemd-udevd --daemon > /tmp/udevd.log 2>&1 || fail_boot "systemd-udevd: $(cat /tmp/udevd.log)"
/bin/canalusb_gadget $functions 2>&1 | while read -r line; do
  echo "[$(cut -d' ' -f1 /proc/uptime)] $line"
done > /tmp/gadget.log &
i=0
until grep -q ready /tmp/gadget.log 2> /dev/null; do
  [ $i -lt 100 ] || { cat /tmp/gadget.log; fail_boot "canalusb_gadget not ready"; }
  sleep 0.1
  i=$((i + 1))
done
n=0
for udc in $(ls /sys/class/udc | sort); do
  [ $n -lt $count ] && echo "$udc" > /sys/kernel/config/usb_gadget/adapter$n/UDC
  n=$((n + 1))
done
i=0
while [ "$(grep -l "^$VID\$" /sys/bus/usb/devices/*/idVendor 2>/dev/null | wc -l)" -lt $count ]; do
  [ $i -lt 200 ] || fail_boot "the adapters did not enumerate"
  sleep 0.05
  i=$((i + 1))
done
for d in $(grep -l "^$VID\$" /sys/bus/usb/devices/*/idVendor); do
  d=${d%/idVendor}
  log "enumerated $(cat $d/serial) at $(cat $d/speed) Mb/s, bus $(cat $d/busnum) device $(cat $d/devnum)"
done
fi

export CANALUSB_USB_IDS=$VID:$PID LD_LIBRARY_PATH=/opt/canalusb HOME=/tmp GTEST_COLOR=no
log "running the tests"
# Seconds; a test that hangs is killed and reported with status 137. A manifest line's third
# field, when there is one, is that test's own limit.
TEST_LIMIT=120
total=0 failed=0
while IFS='	' read -r name command limit; do
  [ -n "$name" ] || continue
  case $only in "" | *,$name,*) ;; *) continue ;; esac
  echo "QEMU-TEST-BEGIN $name"
  start=$(cut -d' ' -f1 /proc/uptime)
  timeout -s KILL "${limit:-$TEST_LIMIT}" sh -c "$command" < /dev/null 2>&1
  status=$?
  seconds=$(awk -v a="$start" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { printf "%.1f", b - a }')
  result=PASS
  [ $status -eq 0 ] || { result=FAIL; failed=$((failed + 1)); }
  total=$((total + 1))
  echo "QEMU-TEST-RESULT $name $result exit=$status seconds=$seconds"
done < "$manifest"
if grep -qv ready /tmp/gadget.log; then log "gadget messages:"; grep -v ready /tmp/gadget.log; fi
if [ $failed -ne 0 ]; then log "kernel messages:"; dmesg | tail -40; fi
echo "QEMU-GUEST-DONE tests=$total failed=$failed"
poweroff -f
