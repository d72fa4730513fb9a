#!/bin/sh
# In the test guest: canaltool bridge between the gadget adapter SIM00001 and vcan0 at a
# saturated 1 Mbit/s bus, measured by bridge_rate_probe from SIM00002 and vcan0, for
# canalusb_bench_seconds (default 10) each way, at the bus limit and at a rate the emulated
# guest keeps up with. The bridge-bench-manifest's one entry (bench/bridge/run_guest_bench.sh).
seconds=10
for arg in $(cat /proc/cmdline); do
  case $arg in canalusb_bench_seconds=*) seconds=${arg#*=} ;; esac
done
driver=/opt/canalusb/libcanalusb.so.1
canaltool --driver $driver --params "1;SIM00001;1000" bridge vcan0 2> /tmp/bridge.err &
bridge=$!
i=0
until grep -q bridging /tmp/bridge.err; do
  [ $i -lt 100 ] || { cat /tmp/bridge.err; exit 1; }
  sleep 0.1
  i=$((i + 1))
done
bridge_rate_probe "2;SIM00002;1000" vcan0 $bridge 9009,1500 "$seconds"
status=$?
kill -INT $bridge
wait $bridge || status=1
cat /tmp/bridge.err
exit $status
