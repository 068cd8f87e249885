#!/usr/bin/env bash
# Installs what is needed, builds and runs every test: the plain build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build (whole suite), the
# ThreadSanitizer build (tests labelled "tsan") and a brief run of every
# libFuzzer target (scripts/fuzz.sh). Any failure, crash, leak, hang or
# sanitizer report fails the run.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
export QT_QPA_PLATFORM=offscreen
CTEST_ARGS=(--output-on-failure --no-compress-output -j"$(nproc)")

echo "=== plain build ==="
"$ROOT/scripts/build.sh" "$ROOT/build"
(cd "$ROOT/build" && ctest "${CTEST_ARGS[@]}")

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer build ==="
"$ROOT/scripts/build.sh" "$ROOT/build-asan" address
(cd "$ROOT/build-asan" &&
 ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=23:detect_stack_use_after_return=0" \
 LSAN_OPTIONS="suppressions=$ROOT/sanitizers/lsan.supp:print_suppressions=0" \
 UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=24" \
 ctest "${CTEST_ARGS[@]}")

echo "=== ThreadSanitizer build ==="
"$ROOT/scripts/build.sh" "$ROOT/build-tsan" thread
(cd "$ROOT/build-tsan" &&
 TSAN_OPTIONS="suppressions=$ROOT/sanitizers/tsan.supp:halt_on_error=1:exitcode=66:second_deadlock_stack=1" \
 ctest "${CTEST_ARGS[@]}" -L tsan)

echo "=== fuzz targets (clang, libFuzzer + ASan + UBSan), 20 s each ==="
BREVANT_FUZZ_DIR="$ROOT/build-fuzz" "$ROOT/scripts/fuzz.sh" 20
