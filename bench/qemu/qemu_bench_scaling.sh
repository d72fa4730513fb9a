#!/bin/sh
# In a test guest booted with canalusb_gadgets=8: the driver and the bare libusb program (one
# libusb context for all adapters, as the driver has; one per adapter; and one per adapter with
# a read of bulk IN kept submitted while it sends) take turns on 1, 2, 4 and 8 adapters at once,
# CANALUSB_BENCH_ROUNDS turns of CANALUSB_BENCH_FRAMES frames each way per adapter
# (scaling_windows.h). CANALUSB_BENCH_ADAPTERS (default "1 2 4 8") names the adapter counts.
frames=${CANALUSB_BENCH_FRAMES:?} rounds=${CANALUSB_BENCH_ROUNDS:?}
turn=0
while [ $turn -lt "$rounds" ]; do
  turn=$((turn + 1))
  for adapters in ${CANALUSB_BENCH_ADAPTERS:-1 2 4 8}; do
    qemu_bench_driver_scaling "$adapters" "$frames" || exit 1
    qemu_bench_bare_scaling "$adapters" "$frames" || exit 1
    qemu_bench_bare_scaling "$adapters" "$frames" --context-per-device || exit 1
    qemu_bench_bare_scaling "$adapters" "$frames" --listening || exit 1
  done
done
