#!/usr/bin/env bash
# fuzz.sh [seconds-per-target] [target ...]
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz and runs
# each for the given time (default 30 s) over its seed corpus in
# tests/fuzz/corpus/<target>, one after the other. New inputs that reach new
# code go to build-fuzz/fuzz-corpus/<target> (the kept seeds are not touched);
# a crash, leak, hang or sanitizer report is kept as a file in
# build-fuzz/fuzz-crashes/<target>/ and fails the run. Environment:
# BREVANT_FUZZ_DIR (build directory), BREVANT_FUZZ_JOBS (build jobs).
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

failed=()
for t in "${TARGETS[@]}"; do
  seeds="$ROOT/tests/fuzz/corpus/$t"
  work="$DIR/fuzz-corpus/$t"
  crashes="$DIR/fuzz-crashes/$t"
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/brevant-fuzz-$t.XXXXXX")"
  mkdir -p "$work" "$crashes"
  echo "=== fuzz_$t: ${SECONDS_PER_TARGET} s ==="
  # New inputs go to the first directory; the seeds are read only.
  if TMPDIR="$scratch" "$DIR/fuzz/fuzz_$t" "$work" "$seeds" \
       -max_total_time="$SECONDS_PER_TARGET" -timeout=25 -rss_limit_mb=2048 -max_len=65536 \
       -print_final_stats=1 -artifact_prefix="$crashes/" >"$DIR/fuzz-$t.log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|cov: " "$DIR/fuzz-$t.log" | tail -3 || true
  else
    echo "fuzz_$t FAILED; input kept in $crashes, log: $DIR/fuzz-$t.log"
    grep -E "ERROR|FUZZ_CHECK|runtime error|SUMMARY" "$DIR/fuzz-$t.log" | head -5 || true
    failed+=("$t")
  fi
  rm -rf "$scratch"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "fuzzing: no faults in ${TARGETS[*]}"
