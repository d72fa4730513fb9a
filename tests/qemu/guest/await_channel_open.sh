#!/bin/sh
# Waits until a program has opened a channel to the adapter SERIAL, on whichever bus and port:
# usbfs holds the adapter's interface 0, and half a second more lets the start request follow.
# Exit status 1 after ten seconds without.   await_channel_open.sh SERIAL
for d in /sys/bus/usb/devices/*; do [ "$(cat $d/serial 2>/dev/null)" = "$1" ] && dev=$d; done
[ -n "$dev" ] || { echo "no adapter $1"; exit 1; }
i=0
until readlink $dev/${dev##*/}:1.0/driver | grep -q usbfs; do
  [ $i -lt 100 ] || exit 1
  sleep 0.1
  i=$((i + 1))
done
sleep 0.5
