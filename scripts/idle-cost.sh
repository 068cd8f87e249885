#!/usr/bin/env bash
# idle-cost.sh [build-dir] [seconds]
# CPU the program costs while it waits, as CPU seconds per wall second:
#   idle      the program with no unit (discovery running, the main window
#             waiting for a unit);
#   one card  one simulated unit older than the package: its card checked
#             the local update server and waits on the upgrade offer.
# Each case runs the real program (offscreen) for the given time (default
# 60 s) after a settling time that is not counted; its CPU is read from
# /proc (user + system, all threads). Discovery lists the machine's own
# serial ports and HID devices as it always does (unplug real units first).
# Needs an existing build (default ./build). Linux only.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
SECS="${2:-60}"
SETTLE_S=10
TICKS="$(getconf CLK_TCK)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/brevant-idle.XXXXXX")"
PIDS=()

cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${BREVANT_IDLE_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

# utime + stime of a process, in clock ticks (fields 14 and 15 of its stat
# line, counted after the command name in parentheses).
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

wait_for() {  # command, seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do eval "$1" && return 0; sleep 0.1; done
  echo "idle-cost: gave up waiting for: $1" >&2
  return 1
}

# Runs the program in app dir $2 with ports $3, prints "label cpu wall ratio".
measure() {
  local label="$1" app="$2" ports="$3" pid c0 c1 t0 t1
  mkdir -p "$WORK/run-$label/tmp"
  (cd "$WORK/run-$label" &&
   exec env -u BREVANT_HID_SIM -u BREVANT_ONLY_EXTRA_PORTS QT_QPA_PLATFORM=offscreen \
     BREVANT_APP_DIR="$app" BREVANT_EXTRA_PORTS="$ports" TMPDIR="$WORK/run-$label/tmp" \
     "$BUILD/BrevantSE_Headset_Upgrade" >"$WORK/run-$label/program.log" 2>&1) &
  pid=$!
  PIDS+=("$pid")
  sleep "$SETTLE_S"
  c0="$(cpu_ticks "$pid")"; t0="$(date +%s.%N)"
  sleep "$SECS"
  c1="$(cpu_ticks "$pid")"; t1="$(date +%s.%N)"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  awk -v l="$label" -v c="$((c1 - c0))" -v hz="$TICKS" -v t0="$t0" -v t1="$t1" \
    'BEGIN { printf "%-9s cpu %.2f s  wall %.1f s  cpu/wall %.2f %%\n", l, c / hz, t1 - t0, 100 * c / hz / (t1 - t0) }'
}

# Idle: default settings, no unit.
mkdir -p "$WORK/idle-app"
measure idle "$WORK/idle-app" ""

# One card waiting on the offer: a package on the local update server and a
# unit older than it.
"$BUILD/brevantse-pkgmaker" --out "$WORK/package" --small >/dev/null
"$BUILD/brevantse-updateserver" --port 0 --package "$WORK/package" >"$WORK/server.log" 2>&1 &
PIDS+=($!)
wait_for "grep -q '^PORT ' '$WORK/server.log'" 60
PORT="$(sed -n 's/^PORT //p' "$WORK/server.log")"
"$BUILD/brevantse-unitsim" --paths-file "$WORK/ports" \
  --unit type=k3720-BS,role=0,mcu=V1.0.3.2,avd=V1.0.1,hd=H001,sn=BS000000001 >"$WORK/unitsim.log" 2>&1 &
PIDS+=($!)
wait_for "[ -s '$WORK/ports' ]" 30
mkdir -p "$WORK/card-app/settings"
printf '[Config]\nNet=0\nTestNet=http://127.0.0.1:%s\nLanguage=0\n' "$PORT" | base64 -w0 >"$WORK/card-app/settings/azM3NDAuaW5p"
measure one-card "$WORK/card-app" "$(cat "$WORK/ports")"
