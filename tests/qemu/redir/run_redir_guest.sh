#!/usr/bin/env bash
# Boots the usb-redir test guest with its devices served by canalusb_redir on this host:
#   run_redir_guest.sh GUEST_DIR LOG CANALUSB_REDIR SERIAL:DEVICE_ID:PRESENTATION:PORT...
# Each device is a usb-redir device on port PORT of the guest's xHCI controller, its chardev a
# socket QEMU listens on; the guest's second serial port carries the tests' commands to
# canalusb_redir. canalusb_redir's messages go to LOG.host. GUEST_KERNEL_ARGUMENTS adds kernel
# arguments (canalusb_tests=NAME,NAME runs only those tests). The exit status is
# run_guest.sh's, or 1 when canalusb_redir failed.
set -uo pipefail

if [ $# -lt 4 ]; then
  echo "usage: $0 GUEST_DIR LOG CANALUSB_REDIR SERIAL:DEVICE_ID:PRESENTATION:PORT..." >&2
  exit 2
fi
guest=$1 log=$2 redir=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
sockets=$(mktemp -d /tmp/canalusb-redir.XXXXXX)
trap 'rm -rf "$sockets"' EXIT

ports=$(for device in "$@"; do echo "${device##*:}"; done | sort -n | tail -1)
options="-device qemu-xhci,id=xhci,p2=$ports,p3=$ports"
options+=" -chardev socket,id=control,path=$sockets/control,server=on,wait=off"
# Naming the console serial port keeps it first (ttyS0), the commands second (ttyS1).
options+=" -serial mon:stdio -serial chardev:control"
devices=()
n=0
for device in "$@"; do
  port=${device##*:}
  options+=" -chardev socket,id=redir$n,path=$sockets/device$n,server=on,wait=off"
  options+=" -device usb-redir,chardev=redir$n,bus=xhci.0,port=$port"
  devices+=("${device%:*}:$sockets/device$n")
  n=$((n + 1))
done

"$redir" "$sockets/control" "${devices[@]}" 2> "$log.host" &
redir_pid=$!
QEMU_DEVICE_OPTIONS=$options "$here/../run_guest.sh" "$guest" "$log" canalusb_adapters=redir \
  canalusb_redir_devices=$n ${GUEST_KERNEL_ARGUMENTS:-}
status=$?
# canalusb_redir ends when QEMU closes the control socket.
for _ in $(seq 50); do
  kill -0 $redir_pid 2> /dev/null || break
  sleep 0.1
done
if kill -0 $redir_pid 2> /dev/null; then
  echo "canalusb_redir outlived QEMU" | tee -a "$log.host"
  kill $redir_pid
fi
wait $redir_pid
redir_status=$?
echo "canalusb_redir exit status $redir_status (its messages: $log.host)"
[ $redir_status -eq 0 ] || status=1
exit $status
