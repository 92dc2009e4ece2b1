#!/usr/bin/env bash
# Fuzzes the four index file readers: builds the libFuzzer targets of
# tests/fuzz with clang (AddressSanitizer, LeakSanitizer, UndefinedBehavior-
# Sanitizer), makes fresh seed corpora, runs each target for SECONDS and fails
# on any crash, leak, timeout or out-of-memory report.
#
#   scripts/fuzz.sh [SECONDS] [FORMAT...]     SECONDS defaults to 60;
#                                             FORMAT: rank rankquant bitmap sign_bitmap (default all)
#   FUZZ_PARALLEL=N   run N formats at the same time (default 1)
#   FUZZ_ARGS="..."   extra libFuzzer flags
#
# Findings are kept in build/fuzz/artifacts/FORMAT/, logs in build/fuzz/logs/.
# A finding replays with: build/fuzz/fuzz_FORMAT build/fuzz/artifacts/FORMAT/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
secs=${1:-60}
[ $# -gt 0 ] && shift
formats=("$@")
[ ${#formats[@]} -gt 0 ] || formats=(rank rankquant bitmap sign_bitmap)
parallel=${FUZZ_PARALLEL:-1}
out=build/fuzz

probe_dir=$(mktemp -d)
work_tmp=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo /tmp )/quibre-fuzz.XXXXXX")
trap 'rm -rf "$probe_dir" "$work_tmp"' EXIT

# A clang that has libFuzzer and the sanitizers and compiles the engine's C++20
# (std::source_location needs clang 15 or later with GCC's library).
find_clang() {
  local c
  for c in ${FUZZ_CXX:-} clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15; do
    command -v "$c" >/dev/null 2>&1 || continue
    if printf '%s\n' '#include <source_location>' \
        'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) {' \
        '  return std::source_location::current().line() > 0 ? 0 : 1; }' |
        "$c" -std=c++20 -fsanitize=fuzzer,address,undefined -x c++ - -o "$probe_dir/probe" >/dev/null 2>&1; then
      echo "$c"
      return 0
    fi
  done
  return 1
}

if ! cxx=$(find_clang); then
  source scripts/install-packages.sh
  # Debian 12's default clang (14) predates std::source_location: its clang 16 is the one to install.
  install_packages "A clang that builds the fuzz targets (libFuzzer, sanitizers, std::source_location)" \
    clang-16 libclang-rt-16-dev
  cxx=$(find_clang) || { echo "no usable clang with libFuzzer found" >&2; exit 1; }
fi

echo "== building the fuzz targets with $cxx"
cmake -S tests/fuzz -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" -DCMAKE_BUILD_TYPE= >/dev/null
ninja -C "$out" -j"${FUZZ_BUILD_JOBS:-2}" >/dev/null

rm -rf "$out/seeds"
"$out/make_seeds" "$out/seeds"
mkdir -p "$out/logs"

# Nearly every input ends in a thrown IoError; the fake-stack collection that
# stack-use-after-return detection runs at every throw would triple the cost
# of an input, so that one check is off.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=0:allocator_may_return_null=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export QUIBRE_FUZZ_TMP="${QUIBRE_FUZZ_TMP:-$work_tmp}"

run_format() {
  local f=$1
  rm -rf "$out/artifacts/$f"
  mkdir -p "$out/artifacts/$f" "$out/corpus/$f"
  # The first directory collects new inputs; the seeds are read as well.
  (cd "$out" && "./fuzz_$f" -max_total_time="$secs" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
      -use_value_profile=1 -print_final_stats=1 -artifact_prefix="artifacts/$f/" ${FUZZ_ARGS:-} \
      "corpus/$f" "seeds/$f") >"$out/logs/$f.log" 2>&1
}

declare -A status
declare -A pid_of
echo "== fuzzing ${formats[*]} for ${secs} s each"
for f in "${formats[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 1; done
  run_format "$f" &
  pid_of[$f]=$!
done
failed=0
for f in "${formats[@]}"; do
  if wait "${pid_of[$f]}"; then status[$f]=0; else status[$f]=$?; failed=1; fi
done

printf '%-12s %14s %10s %9s %9s  %s\n' format executions exec/s rss_mb findings result
for f in "${formats[@]}"; do
  log="$out/logs/$f.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
  findings=$(find "$out/artifacts/$f" -type f | wc -l)
  result=ok
  if [ "${status[$f]}" -ne 0 ] || [ "$findings" -ne 0 ] || grep -q -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|quibre fuzz:' "$log"; then
    result="FAILED (exit ${status[$f]}; see $log)"
    failed=1
  fi
  printf '%-12s %14s %10s %9s %9s  %s\n' "$f" "${execs:-?}" "${rate:-?}" "${rss:-?}" "$findings" "$result"
done
if [ "$failed" -ne 0 ]; then
  for f in "${formats[@]}"; do
    grep -m1 -E 'ERROR|runtime error|quibre fuzz' "$out/logs/$f.log" | sed "s/^/$f: /" || true
  done
  exit 1
fi
echo "== fuzzing passed"
