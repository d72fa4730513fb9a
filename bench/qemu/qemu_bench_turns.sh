#!/bin/sh
# In the test guest: the driver and the bare libusb program take turns, CANALUSB_BENCH_ROUNDS
# turns each, every turn moving CANALUSB_BENCH_FRAMES frames each way (see bench_window.h).
frames=${CANALUSB_BENCH_FRAMES:?} rounds=${CANALUSB_BENCH_ROUNDS:?}
turn=0
while [ $turn -lt "$rounds" ]; do
  turn=$((turn + 1))
  qemu_bench_driver "$frames" 1 || exit 1
  qemu_bench_bare "$frames" 1 || exit 1
done
