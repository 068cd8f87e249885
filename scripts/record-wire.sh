#!/usr/bin/env bash
# record-wire.sh [build-dir]   Records the wire transcripts anew after a
# deliberate change of the wire: runs test_wire_replay and
# test_hid_wire_replay of a built tree with BREVANT_WIRE_RECORD=1, outside
# the test command (which refuses the variable, as CI=true does). Review the
# result with: git diff tests/*/fixtures
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
for t in upgrade/test_wire_replay hid/test_hid_wire_replay; do
  work="$BUILD/tests/$t.work"
  mkdir -p "$work/tmp"
  (cd "$work" && env -u CI -u BREVANT_UNDER_TEST_COMMAND BREVANT_WIRE_RECORD=1 BREVANT_HID_SIM=absent \
     QT_QPA_PLATFORM=offscreen TMPDIR="$work/tmp" "$BUILD/tests/$t")
done
echo "recorded; review with: git diff tests/*/fixtures"
