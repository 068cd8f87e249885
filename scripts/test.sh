#!/usr/bin/env bash
# test.sh [stage ...]   stages: plain asan tsan fuzz (default), windows (on request)
#
# Installs what is needed, builds and runs every test: the plain build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build (whole suite), the
# ThreadSanitizer build (tests labelled "tsan", and only what they need is
# built) and a brief run of every libFuzzer target (scripts/fuzz.sh); on
# request the Windows build (scripts/windows-toolchain.sh, then the program
# and its tests cross-built with MinGW-w64, the tests run under Wine). Any
# failure, crash, leak, hang or sanitizer report fails the run. Each stage's
# build and test times are printed at the end.
#
# One test of one stage: build the stage (scripts/build.sh, see README), then
#   (cd build-asan && ctest --output-on-failure -R '^test_myzip$')
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
STAGES=("$@")
# The windows stage is not yet part of the default run: see the README's
# Windows section for what it covers and what is still open.
[ ${#STAGES[@]} -eq 0 ] && STAGES=(plain asan tsan fuzz)
"$ROOT/scripts/install-deps.sh"
export QT_QPA_PLATFORM=offscreen
CTEST_ARGS=(--output-on-failure --no-compress-output)
# The tests spend nearly all their time waiting on simulated units (the
# prescribed pauses of an upgrade): a whole plain or AddressSanitizer run
# takes well under a minute of CPU in six minutes with four at once, and a
# ThreadSanitizer run under a minute. So four times as many run at once as
# there are cores; the long programs are split into shards (SHARDS in
# tests/CMakeLists.txt), so that no single entry holds up the end of a stage.
# BREVANT_TEST_JOBS overrides every stage.
CORES="$(nproc)"
TEST_JOBS="${BREVANT_TEST_JOBS:-$(( CORES * 4 ))}"

TIMES=()
# timed <label> <command...>: runs the command and keeps its wall time.
timed() {
  local label="$1"; shift
  local start=$SECONDS
  "$@"
  TIMES+=("$(printf '%-22s %5d s' "$label" $((SECONDS - start)))")
}
report_times() {
  echo "=== times ==="
  printf '%s\n' "${TIMES[@]}"
}
trap report_times EXIT

stage_plain() {
  echo "=== plain build ==="
  timed "plain build" "$ROOT/scripts/build.sh" "$ROOT/build"
  timed "plain tests" bash -c "cd '$ROOT/build' && ctest ${CTEST_ARGS[*]} -j$TEST_JOBS"
}

stage_asan() {
  echo "=== AddressSanitizer + UndefinedBehaviorSanitizer build ==="
  timed "asan build" "$ROOT/scripts/build.sh" "$ROOT/build-asan" address
  timed "asan tests" env \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=23:detect_stack_use_after_return=0" \
    LSAN_OPTIONS="suppressions=$ROOT/sanitizers/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=24" \
    bash -c "cd '$ROOT/build-asan' && ctest ${CTEST_ARGS[*]} -j$TEST_JOBS"
}

stage_tsan() {
  echo "=== ThreadSanitizer build ==="
  timed "tsan build" env BREVANT_TARGET=brevant_tsan_tests \
    "$ROOT/scripts/build.sh" "$ROOT/build-tsan" thread
  timed "tsan tests" env \
    TSAN_OPTIONS="suppressions=$ROOT/sanitizers/tsan.supp:halt_on_error=1:exitcode=66:second_deadlock_stack=1" \
    bash -c "cd '$ROOT/build-tsan' && ctest ${CTEST_ARGS[*]} -j$TEST_JOBS -L tsan"
}

stage_fuzz() {
  echo "=== fuzz targets (clang, libFuzzer + ASan + UBSan), 20 s each ==="
  timed "fuzz (build + runs)" env BREVANT_FUZZ_DIR="$ROOT/build-fuzz" "$ROOT/scripts/fuzz.sh" 20
}

# The Windows program: toolchain (from its cache, or built from Debian's
# sources: about half an hour on 2 cores), the cross build with its package,
# its tests under Wine, and upgrades of simulated units through a Wine COM
# port compared byte for byte with the Linux program's (which needs the
# plain build's tools).
#
# Building the toolchain and the Windows program is CPU work that the Linux
# stages' test runs (mostly waiting on simulated units) leave room for, so
# when the windows stage is asked for it starts at once, in the background
# at the lowest priority, and the stage waits for it.
WIN_PREP_PID=""
WIN_PREP_LOG="$ROOT/build-win-prep.log"
start_windows_prep() {
  ( set -e
    renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
    start=$SECONDS
    "$ROOT/scripts/windows-toolchain.sh"
    echo "windows prep: toolchain $((SECONDS - start)) s"
    start=$SECONDS
    "$ROOT/scripts/build-windows.sh" "$ROOT/build-win"
    echo "windows prep: build $((SECONDS - start)) s"
  ) > "$WIN_PREP_LOG" 2>&1 &
  WIN_PREP_PID=$!
}
wait_windows_prep() {
  if ! wait "$WIN_PREP_PID"; then
    tail -60 "$WIN_PREP_LOG" >&2
    echo "windows toolchain or build failed (whole log: $WIN_PREP_LOG)" >&2
    return 1
  fi
  grep '^windows prep:\|^windows-toolchain: .* took' "$WIN_PREP_LOG" || true
}

stage_windows() {
  echo "=== Windows build (MinGW-w64, tests under Wine) ==="
  timed "windows toolchain+build" wait_windows_prep
  timed "windows tests" bash -c "cd '$ROOT/build-win' && ctest ${CTEST_ARGS[*]} -j$TEST_JOBS"
  if [ ! -x "$ROOT/build/brevantse-unitsim" ] || [ ! -x "$ROOT/build/brevantse-upgrade" ]; then
    timed "linux tools build" env BREVANT_TARGET="brevantse-unitsim brevantse-pkgmaker brevantse-updateserver brevantse-upgrade" \
      "$ROOT/scripts/build.sh" "$ROOT/build"
  fi
  timed "windows com port" "$ROOT/scripts/windows-comport.sh" "$ROOT/build" "$ROOT/build-win"
}

for s in "${STAGES[@]}"; do
  [ "$s" = windows ] && start_windows_prep
done
for s in "${STAGES[@]}"; do
  case "$s" in
    plain|asan|tsan|fuzz|windows) start=$SECONDS; "stage_$s"; TIMES+=("$(printf '%-22s %5d s' "= $s stage" $((SECONDS - start)))") ;;
    *) echo "unknown stage: $s (plain, asan, tsan, fuzz, windows)" >&2; exit 2 ;;
  esac
done
