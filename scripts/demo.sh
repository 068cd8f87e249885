#!/usr/bin/env bash
# demo.sh: the product at work without hardware.
# Installs what is needed, builds, and starts a demo bench in a fresh
# temporary directory: the unit simulator with a master headset and a slave
# headset with an RTX module (both older than the package), the simulated
# 2.4 GHz device, the local update server serving a generated package, and
# the real program pointed at that server; it finds the three units and
# offers the upgrade on each card. Without a display the same bench runs
# through `brevantse-upgrade update` on the terminal instead. Ctrl-C, or
# closing the program, stops everything the script started and removes the
# temporary directory. The server listens on 127.0.0.1 only; the program
# sees the simulated 2.4 GHz device instead of the HID bus.
#
# Environment:
#   BREVANT_DEMO_BUILD=DIR   use this build directory as it is (no install, no build)
#   BREVANT_DEMO_HEADLESS=1  run the terminal bench even when a display exists
#   BREVANT_DEMO_SMALL=1     small images (a quick run) instead of realistic ones
#   BREVANT_DEMO_PACE=0      simulated units answer as fast as they can instead of
#                            at the real line rate and flash times (--pace)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

if [ -n "${BREVANT_DEMO_BUILD:-}" ]; then
  BUILD="$(cd "$BREVANT_DEMO_BUILD" && pwd)"
else
  "$ROOT/scripts/install-deps.sh"
  "$ROOT/scripts/build.sh" "$ROOT/build"
  BUILD="$ROOT/build"
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/brevant-demo.XXXXXX")"
PIDS=()      # helpers: simulator, update server
APP_PID=""   # the program or the update command
# How long the program may take to end by itself after a signal, and after
# being told to, before it is killed.
GRACE_S=15

alive() { kill -0 "$1" 2>/dev/null; }

# Waits up to $2 seconds for process $1 to end.
wait_gone() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    alive "$1" || return 0
    sleep 0.1
  done
  return 1
}

stop_program() {
  local sig="$1"
  [ -n "$APP_PID" ] && alive "$APP_PID" || return 0
  # On Ctrl-C the terminal has sent SIGINT to the program already: it stops
  # its upgrades and reports. Anything else is forwarded.
  if [ "$sig" = INT ] && wait_gone "$APP_PID" "$GRACE_S"; then return 0; fi
  kill -TERM "$APP_PID" 2>/dev/null || true
  wait_gone "$APP_PID" "$GRACE_S" || kill -KILL "$APP_PID" 2>/dev/null || true
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_program "${SIGNAL:-}"
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait_gone "$p" 5 || kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
  echo "demo: stopped; removed $WORK" >&2
  exit "$rc"
}
trap cleanup EXIT
trap 'SIGNAL=INT; exit 130' INT
trap 'SIGNAL=TERM; exit 143' TERM

# Waits up to $2 seconds for the shell test $1 to hold.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  echo "demo: gave up waiting for: $1" >&2
  return 1
}

echo "demo: bench directory $WORK" >&2

# The package on the server: newer than the units (master V1.1.0.5/V1.0.2,
# slave V1.1.0.6/V1.0.2, 2.4 GHz device v1.3.0.0).
SIZE_OPT=()
[ -n "${BREVANT_DEMO_SMALL:-}" ] && SIZE_OPT=(--small)
"$BUILD/brevantse-pkgmaker" --out "$WORK/package" "${SIZE_OPT[@]}" >/dev/null

"$BUILD/brevantse-updateserver" --port 0 --package "$WORK/package" >"$WORK/server.log" 2>&1 &
PIDS+=($!)
wait_for "grep -q '^PORT ' '$WORK/server.log'" 60
PORT="$(sed -n 's/^PORT //p' "$WORK/server.log")"

# Each unit reports the package's versions once its burn completed.
PACE_OPT=(--pace)
[ "${BREVANT_DEMO_PACE:-1}" = 0 ] && PACE_OPT=()
"$BUILD/brevantse-unitsim" --paths-file "$WORK/ports" "${PACE_OPT[@]}" \
  --unit type=k3720-BS,role=0,mcu=V1.0.3.2,avd=V1.0.1,hd=H001,sn=BS000000001,new-mcu=V1.1.0.5,new-avd=V1.0.2 \
  --unit type=k3720pro-PU,role=1,rtx=1,mcu=V1.0.3.2,avd=V1.0.1,hd=H001,sn=PU000000002,new-mcu=V1.1.0.6,new-avd=V1.0.2 \
  >"$WORK/unitsim.log" 2>&1 &
PIDS+=($!)
wait_for "[ -s '$WORK/ports' ] && [ \$(wc -l <'$WORK/ports') -ge 2 ]" 30

# A fresh application directory whose settings point at the local server.
APP="$WORK/app"
mkdir -p "$APP/settings" "$WORK/tmp"
printf '[Config]\nNet=0\nTestNet=http://127.0.0.1:%s\nLanguage=0\n' "$PORT" | base64 -w0 >"$APP/settings/azM3NDAuaW5p"

export BREVANT_APP_DIR="$APP"
export BREVANT_HID_SIM=app,newmcu=v1.3.0.0
export BREVANT_EXTRA_PORTS="$(paste -sd, "$WORK/ports")"
export TMPDIR="$WORK/tmp"
cd "$WORK"

echo "demo: update server http://127.0.0.1:$PORT; master headset $(sed -n 1p "$WORK/ports")," \
     "slave headset with RTX $(sed -n 2p "$WORK/ports"), 2.4 GHz device HID (simulated)" >&2

# Only the bench's ports are listed: no real device on this machine is probed.
export BREVANT_ONLY_EXTRA_PORTS=1

rc=0
if [ -z "${BREVANT_DEMO_HEADLESS:-}" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  echo "demo: three cards will offer new firmware; press the upgrade button on each and confirm." >&2
  echo "demo: close the program or press Ctrl-C to end the demo." >&2
  "$BUILD/BrevantSE_Headset_Upgrade" >"$WORK/program.log" 2>&1 &
  APP_PID=$!
else
  echo "demo: no display found; running the bench through 'brevantse-upgrade update' on this terminal." >&2
  # Only the bench's units, whatever else is plugged in.
  "$BUILD/brevantse-upgrade" update --port "$BREVANT_EXTRA_PORTS,HID" &
  APP_PID=$!
fi
# In the background and waited for, so that a signal reaches the trap at once.
wait "$APP_PID" || rc=$?
APP_PID=""
exit "$rc"
