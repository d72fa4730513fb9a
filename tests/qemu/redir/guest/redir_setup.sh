# Sourced by the guest's init (tests/qemu/guest/init.sh) for canalusb_adapters=redir: the
# adapters are QEMU usb-redir devices on the guest's xHCI controller, served by canalusb_redir
# on the host, so the gadget stack stays unloaded. canalusb_redir_devices=N: how many devices
# the host forwards (adapters and look-alikes, all 1209:0001).
redir_devices=0
for arg in $(cat /proc/cmdline); do
  case $arg in canalusb_redir_devices=*) redir_devices=${arg#*=} ;; esac
done
# usbtest is loaded by the test that binds it to the adapters.
while read -r module; do
  case $module in */usb/gadget/* | */usbtest.ko) continue ;; esac
  insmod "$module" || fail_boot "insmod $module"
done < /lib/modules/load-order
systemd-udevd --daemon > /tmp/udevd.log 2>&1 || fail_boot "systemd-udevd: $(cat /tmp/udevd.log)"
# The firmware's control socket, relayed to canalusb_redir over the second serial port.
/bin/canalusb_redir_relay /dev/ttyS1 > /tmp/gadget.log 2>&1 ||
  fail_boot "canalusb_redir_relay: $(cat /tmp/gadget.log)"
i=0
while [ "$(grep -l "^$VID\$" /sys/bus/usb/devices/*/idVendor 2>/dev/null | wc -l)" -lt "$redir_devices" ]; do
  [ $i -lt 400 ] || { dmesg | tail -30; fail_boot "the forwarded devices did not enumerate"; }
  sleep 0.05
  i=$((i + 1))
done
for d in $(grep -l "^$VID\$" /sys/bus/usb/devices/*/idVendor); do
  d=${d%/idVendor}
  log "enumerated $(cat $d/serial) at $(cat $d/speed) Mb/s, USB$(cat $d/version), port ${d##*/}"
done
