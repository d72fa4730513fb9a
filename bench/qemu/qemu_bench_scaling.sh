#!/bin/sh
# In a test guest booted with canalusb_gadgets=8: the driver on 1, 2, 4 and 8 adapters at
# once, CANALUSB_BENCH_ROUNDS turns of CANALUSB_BENCH_FRAMES frames each way per adapter.
frames=${CANALUSB_BENCH_FRAMES:?} rounds=${CANALUSB_BENCH_ROUNDS:?}
turn=0
while [ $turn -lt "$rounds" ]; do
  turn=$((turn + 1))
  for adapters in 1 2 4 8; do
    qemu_bench_driver_scaling $adapters "$frames" || exit 1
  done
done
