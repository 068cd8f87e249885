#!/usr/bin/env bash
# fuzz.sh [seconds-per-target] [target ...]
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz and runs
# each for the given time (default 30 s) over its seed corpus in
# tests/fuzz/corpus/<target>, one per core at a time. New inputs that reach new
# code go to build-fuzz/fuzz-corpus/<target> (the kept seeds are not touched);
# a crash, leak, hang or sanitizer report is kept as a file in
# build-fuzz/fuzz-crashes/<target>/ and fails the run. Environment:
# BREVANT_FUZZ_DIR (build directory), BREVANT_FUZZ_JOBS (build jobs),
# BREVANT_FUZZ_PARALLEL (targets run at once, default one per core).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_PER_TARGET="${1:-30}"
shift || true
DIR="${BREVANT_FUZZ_DIR:-$ROOT/build-fuzz}"
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=(hup fifo hex spihex flashloader iap devinfo zip settings verini netreply)
fi

LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$ROOT"
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$ROOT" -B "$DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ -DBREVANT_FUZZ=ON "${LAUNCHER[@]}" >/dev/null
BUILD_TARGETS=()
for t in "${TARGETS[@]}"; do BUILD_TARGETS+=("fuzz_$t"); done
cmake --build "$DIR" -j"${BREVANT_FUZZ_JOBS:-$(nproc)}" --target "${BUILD_TARGETS[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:allocator_may_return_null=1"
export LSAN_OPTIONS="suppressions=$ROOT/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export QT_QPA_PLATFORM=offscreen BREVANT_HID_SIM=absent

# run_target <name>: one target for its time; exit status 0 when it found nothing.
run_target() {
  local t="$1"
  local seeds="$ROOT/tests/fuzz/corpus/$t"
  local work="$DIR/fuzz-corpus/$t"
  local crashes="$DIR/fuzz-crashes/$t"
  local scratch
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/brevant-fuzz-$t.XXXXXX")"
  mkdir -p "$work" "$crashes"
  # New inputs go to the first directory; the seeds are read only.
  local status=0
  TMPDIR="$scratch" "$DIR/fuzz/fuzz_$t" "$work" "$seeds" \
    -max_total_time="$SECONDS_PER_TARGET" -timeout=25 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$crashes/" >"$DIR/fuzz-$t.log" 2>&1 || status=$?
  rm -rf "$scratch"
  return $status
}

report_target() {
  local t="$1" status="$2"
  echo "=== fuzz_$t: ${SECONDS_PER_TARGET} s ==="
  if [ "$status" -eq 0 ]; then
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|cov: " "$DIR/fuzz-$t.log" | tail -3 || true
  else
    echo "fuzz_$t FAILED; input kept in $DIR/fuzz-crashes/$t, log: $DIR/fuzz-$t.log"
    grep -E "ERROR|FUZZ_CHECK|runtime error|SUMMARY" "$DIR/fuzz-$t.log" | head -5 || true
    failed+=("$t")
  fi
}

# Each target is one process on one core for its time; BREVANT_FUZZ_PARALLEL
# of them (default: one per core) run at once, each for the full time.
PARALLEL="${BREVANT_FUZZ_PARALLEL:-$(nproc)}"
failed=()
for ((i = 0; i < ${#TARGETS[@]}; i += PARALLEL)); do
  batch=("${TARGETS[@]:i:PARALLEL}")
  pids=()
  for t in "${batch[@]}"; do
    run_target "$t" &
    pids+=($!)
  done
  for j in "${!batch[@]}"; do
    status=0
    wait "${pids[$j]}" || status=$?
    report_target "${batch[$j]}" "$status"
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "fuzzing: no faults in ${TARGETS[*]}"
