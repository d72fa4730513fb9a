#!/usr/bin/env bash
# Runs every test: the dev build (unit, end to end, umockdev, tool, python, packaging),
# ASan+UBSan, TSan, the Windows build under Wine, the Linux driver over a real kernel USB
# stack in a QEMU guest (TCG when no hardware KVM), the fuzzers for a bounded time, and a
# short run of the benchmarks, and canaltool's capture tests on the fuzz build (clang UBSan).
# FUZZ_SECONDS sets each fuzzer's time (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh all

jobs=$(nproc)
# The tests wait far more than they compute (at one per core they keep about a third of the
# cores busy), so twice as many run at once as there are cores.
test_jobs=$((2 * jobs))
export CTEST_OUTPUT_ON_FAILURE=1

step() { printf '\n==== %s ====\n' "$*"; }

# Every CTest summary of this run, to count the tests at the end.
ctest_log=$(mktemp)
trap 'rm -f "$ctest_log"' EXIT

# CTest starts the longest tests first when it knows their times from an earlier run: a
# tree without such a record borrows the dev tree's, whose tests have the same names, so
# that a long test is not left to run alone at the end.
borrow_test_times() {
  local record=Testing/Temporary/CTestCostData.txt
  if [ ! -f "build/$1/$record" ] && [ -f "build/dev/$record" ]; then
    mkdir -p "build/$1/Testing/Temporary"
    cp "build/dev/$record" "build/$1/$record"
  fi
}

run_preset() {
  local preset=$1
  step "build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  step "test: $preset"
  borrow_test_times "$preset"
  ctest --preset "$preset" -j"$test_jobs" | tee -a "$ctest_log"
}

run_preset dev
run_preset asan
run_preset tsan

if grep -q '"name": "mingw"' CMakePresets.json; then
  run_preset mingw
fi

# The guest's tests in a build of their own (build/qemu), so that the dev preset's run never
# boots a guest; ctest takes only their label.
if [ -f tests/qemu/CMakeLists.txt ]; then
  step "build: qemu guest"
  cmake -S . -B build/qemu -DCMAKE_BUILD_TYPE=Debug -DCANALUSB_TESTS=ON -DCANALUSB_BENCH=OFF \
    -DCANALUSB_QEMU_TESTS=ON >/dev/null
  cmake --build build/qemu -j"$jobs" --target canalusb_qemu_guest canalusb_qemu_redir_guest
  step "test: qemu guest (label qemu)"
  ctest --test-dir build/qemu -L qemu | tee -a "$ctest_log"
fi

if [ -x fuzz/run-fuzzers.sh ]; then
  step "build: fuzz"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j"$jobs"
  step "fuzz: ${FUZZ_SECONDS:-60} s per target"
  fuzz/run-fuzzers.sh build/fuzz "${FUZZ_SECONDS:-60}"
  # The fuzz build is clang's, with float-cast-overflow in its UBSan (GCC's undefined has
  # none): canaltool's format unit tests and its capture tests once more on it.
  step "test: canaltool's captures on the clang UBSan build"
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  build/fuzz/bin/canaltool_formats_ubsan --gtest_brief=1
  CANALTOOL=build/fuzz/bin/canaltool python3 tests/canaltool/formats/test_capture.py
  unset UBSAN_OPTIONS
fi

if [ -x bench/run ]; then
  step "benchmarks (short)"
  bench/run --short
fi

total=$(grep -oE 'tests passed, 0 tests failed out of [0-9]+' "$ctest_log" | awk '{s += $NF} END {print s + 0}')
step "all tests passed"
echo "tests: $total passed, 0 failed"
