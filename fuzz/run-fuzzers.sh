#!/usr/bin/env bash
# Runs every fuzz_* executable in a build directory for a bounded time, each on a fresh copy
# of its seed corpus. Builds nothing. Exits non-zero if any fuzzer finds a crash, a leak,
# undefined behaviour or a hang.
#
#   fuzz/run-fuzzers.sh BUILD_DIR [SECONDS_PER_FUZZER]   (default 60)
set -euo pipefail

usage() {
  echo "usage: $0 BUILD_DIR [SECONDS_PER_FUZZER]" >&2
  exit 2
}

[[ $# -ge 1 && $# -le 2 ]] || usage
build_dir=$1
seconds=${2:-60}
[[ -d $build_dir ]] || { echo "$0: no build directory $build_dir" >&2; exit 2; }
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "$0: seconds must be a positive number" >&2; exit 2; }

fuzz_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mapfile -t fuzzers < <(find "$build_dir" -type f -perm -u+x -name 'fuzz_*' | sort)
if [[ ${#fuzzers[@]} -eq 0 ]]; then
  echo "$0: no fuzz_* executables under $build_dir (configure with the fuzz preset)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/canalusb-fuzz.XXXXXX")
failed=()
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# One fuzzer runs on one processor: as many run at once as there are processors (at most
# FUZZ_JOBS, default 4, since each may take up to libFuzzer's 2 GB), so the whole run takes
# the time of one fuzzer per batch.
jobs=$(nproc 2>/dev/null || echo 1)
max_jobs=${FUZZ_JOBS:-4}
(( jobs > max_jobs )) && jobs=$max_jobs
(( jobs < 1 )) && jobs=1

# Runs one fuzzer; its outcome is the file $work/NAME/passed or its absence.
run_one() {
  local exe=$1 name seeds corpus artifacts
  name=$(basename "$exe")
  seeds="$fuzz_dir/corpus/${name#fuzz_}"
  corpus="$work/$name/corpus"
  artifacts="$work/$name/artifacts"
  mkdir -p "$corpus" "$artifacts"
  if [[ -d $seeds ]]; then
    cp -R "$seeds/." "$corpus/"
  fi
  local options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
                 -artifact_prefix="$artifacts/")
  if [[ -f $fuzz_dir/${name#fuzz_}.dict ]]; then
    options+=(-dict="$fuzz_dir/${name#fuzz_}.dict")
  fi
  if "$exe" "${options[@]}" "$corpus" >"$work/$name/log" 2>&1; then
    touch "$work/$name/passed"
  fi
}

running=0
for exe in "${fuzzers[@]}"; do
  echo "-- $(basename "$exe") started"
  run_one "$exe" &
  running=$((running + 1))
  if (( running >= jobs )); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

for exe in "${fuzzers[@]}"; do
  name=$(basename "$exe")
  echo "== $name: ${seconds}s"
  if [[ -f $work/$name/passed ]]; then
    tail -n 12 "$work/$name/log" | grep -E '^(stat::|Done|INFO: (Done|fuzzing))' || true
    rm -rf "${work:?}/$name"
  else
    echo "!! $name failed; log and reproducer kept in $work/$name" >&2
    grep -E 'ERROR|SUMMARY|Test unit written' "$work/$name/log" >&2 || tail -n 30 "$work/$name/log" >&2
    failed+=("$name")
  fi
done

if [[ ${#failed[@]} -ne 0 ]]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
rm -rf "$work"
echo "all ${#fuzzers[@]} fuzzer(s) ran ${seconds}s each without a finding"
