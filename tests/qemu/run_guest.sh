#!/usr/bin/env bash
# Boots the test guest built by build_initramfs.sh and writes its console to LOG:
#   run_guest.sh GUEST_DIR LOG [KERNEL_ARGUMENT...]   (canalusb_speed=high-speed, for one)
# Exit status 0 when the guest ran its tests to the end (whatever they answered).
# QEMU_ACCEL=kvm|tcg overrides the accelerator: KVM only when a hardware KVM module is loaded
# (a paravirtual nested /dev/kvm leaves the Debian kernel stuck in its decompressor), TCG
# otherwise. QEMU_TIMEOUT (seconds, default 640) bounds the run. QEMU_DEVICE_OPTIONS: more
# QEMU options (devices), split at spaces.
set -uo pipefail

guest=$1 log=$2
shift 2
kernel=$(cat "$guest/kernel")
accel=${QEMU_ACCEL:-}
if [ -z "$accel" ]; then
  accel=tcg
  if [ -w /dev/kvm ] && { [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; }; then
    accel=kvm
  fi
fi
case $accel in
  kvm) accel_options=(-enable-kvm -cpu host) ;;
  *) accel_options=(-accel tcg) ;;
esac

start=$(date +%s.%N)
timeout "${QEMU_TIMEOUT:-640}" qemu-system-x86_64 "${accel_options[@]}" -m 512M -smp 2 \
  -nographic -no-reboot -nic none ${QEMU_DEVICE_OPTIONS:-} -kernel "$kernel" -initrd "$guest/initrd.cpio.gz" \
  -append "console=ttyS0 quiet loglevel=4 panic=-1 $*" < /dev/null > "$log" 2>&1
status=$?
end=$(date +%s.%N)
echo "accelerator $accel; boot to power-off $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }') s" |
  tee -a "$log"
if [ $status -eq 124 ]; then
  echo "the guest did not power off within ${QEMU_TIMEOUT:-640} s" | tee -a "$log"
fi
grep -E '^QEMU-(TEST-RESULT|GUEST-DONE)' "$log"
grep -qE '^QEMU-GUEST-DONE tests=[0-9]+ failed=[0-9]+' "$log"
