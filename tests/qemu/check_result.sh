#!/usr/bin/env bash
# One guest test's result from the console log the boot wrote:   check_result.sh LOG NAME
# Prints the test's output and passes when the guest reported it passed with exit status 0.
set -uo pipefail

log=$1 name=$2
if [ ! -f "$log" ]; then
  echo "no console log $log: the guest did not boot" >&2
  exit 1
fi
console=$(tr -d '\r' < "$log") # the serial console ends its lines with CR LF
awk -v name="$name" '
  $0 == "QEMU-TEST-BEGIN " name { show = 1 }
  show { print }
  $1 == "QEMU-TEST-RESULT" && $2 == name { show = 0 }' <<< "$console"
grep -qx "QEMU-TEST-RESULT $name PASS exit=0 seconds=[0-9.]*" <<< "$console" && exit 0
grep -q "^QEMU-TEST-RESULT $name " <<< "$console" || echo "the guest never reported $name" >&2
exit 1
