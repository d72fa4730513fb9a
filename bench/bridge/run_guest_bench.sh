#!/usr/bin/env bash
# canaltool bridge's figures on the real kernel stack: boots the QEMU test guest (from the
# Release build BUILD_DIR, the one bench/qemu/run uses) for the bridge's benchmark manifest,
# prints the figures and writes them to RESULTS/bridge.json. Skips with a note when the guest
# cannot be built here.
#
#   bench/bridge/run_guest_bench.sh RESULTS SECONDS [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
results=$1 seconds=$2 build=${3:-build/release-qemu}

missing=""
command -v qemu-system-x86_64 > /dev/null || missing+=" qemu-system-x86"
ls /boot/vmlinuz-* > /dev/null 2>&1 || missing+=" linux-image-amd64"
command -v candump > /dev/null || missing+=" can-utils"
if [ -n "$missing" ]; then
  echo "bridge: skipped, the QEMU test guest needs$missing (scripts/install-deps.sh qemu)"
  exit 0
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCANALUSB_TESTS=ON -DCANALUSB_BENCH=OFF \
  -DCANALUSB_QEMU_TESTS=ON > /dev/null
cmake --build "$build" -j"$(nproc)" --target canalusb_qemu_guest > /dev/null
log=$results/bridge-console.log
QEMU_TIMEOUT=$((seconds * 6 + 120)) tests/qemu/run_guest.sh "$build/tests/qemu/guest" "$log" \
  canalusb_manifest=bridge-bench-manifest canalusb_bench_seconds="$seconds" > /dev/null || true
tr -d '\r' < "$log" | awk -v json="$results/bridge.json" -v console="$log" '
  /^BRIDGE-BENCH / {
    way = $2 " at " substr($3, 11)
    for (i = 3; i <= NF; i++) { split($i, kv, "="); value[way, kv[1]] = kv[2] }
    ways[++n] = way
  }
  /^QEMU-TEST-RESULT bridge_benchmark / { result = $3 }
  END {
    if (n == 0 || result != "PASS") { print "bridge: no figures; see " console; exit 1 }
    printf "%-30s %7s %7s %6s %9s %8s %8s  %s\n", "bridge, 1 Mbit/s", "sent", "got",
      "lost", "frames/s", "bridge", "driver", "(CPU us per frame)"
    printf "[\n" > json
    for (i = 1; i <= n; i++) {
      w = ways[i]
      goal = value[w, "lost"] != 0 || value[w, "reordered"] != 0 ? "LOST FRAMES" : \
        value[w, "rate"] < 0.95 * value[w, "goal_rate"] ? "no loss, carried below the rate" : \
        "no loss"
      printf "%-30s %7d %7d %6d %9d %8.1f %8.1f  %s\n", w, value[w, "sent"],
        value[w, "received"], value[w, "lost"], value[w, "rate"],
        value[w, "bridge_us_per_frame"], value[w, "peer_us_per_frame"], goal
      printf "  {\"direction\": \"%s\", \"goal_rate\": %s, \"sent\": %d, \"received\": %d, \"lost\": %d, \"reordered\": %d, \"frames_per_second\": %s, \"bridge_cpu_us_per_frame\": %s, \"driver_cpu_us_per_frame\": %s}%s\n",
        substr(w, 1, index(w, " ") - 1), value[w, "goal_rate"], value[w, "sent"],
        value[w, "received"], value[w, "lost"], value[w, "reordered"], value[w, "rate"],
        value[w, "bridge_us_per_frame"], value[w, "peer_us_per_frame"], i < n ? "," : "" > json
    }
    printf "]\n" > json
    print "Goal: 9,009 frames/s each way with no loss. CPU per frame: the bridge process (driver"
    print "included) and the peer process moving the same frames through libcanalusb.so, in the"
    print "emulated (TCG) guest, where the whole guest tops out near 3,000 frames/s."
  }' -
