#!/usr/bin/env bash
# windows-screenshots.sh [OUT_DIR] [LINUX_BUILD] [WINDOWS_BUILD]
#
# Photographs the Windows build as a user sees it, under Wine on Xvfb, from
# the unpacked Windows zip in a fresh Wine prefix: the waiting window
# (windows_waiting.png), then a card offering new firmware to a simulated
# master headset on COM5, served by the local update server
# (windows_card.png). Needs the Linux build's simulator, package
# maker and update server, and the Windows package.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="$(realpath -m "${1:-$ROOT/docs/screenshots}")"
LINUX="${2:-$ROOT/build}"
WIN="${3:-$ROOT/build-win}"
ZIP="$(ls "$WIN"/BrevantSE_Headset_Upgrade-*-win64.zip | head -1)"
mkdir -p "$OUT"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/brevantse-winshots.XXXXXX")"
PIDS=()
cleanup() {
  local p
  WINEPREFIX="$WORK/prefix" wineserver -k 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WINEPATH QT_QPA_PLATFORM QT_PLUGIN_PATH
wineboot --init >/dev/null 2>&1
unzip -q "$ZIP" -d "$WORK/unpacked"
APP="$WORK/unpacked/BrevantSE_Headset_Upgrade"

export DISPLAY=":$((150 + RANDOM % 50))"
Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
sleep 1

# wait_window CLASS_OR_NAME: until a visible window of the program exists.
wait_window() {
  local _
  for _ in $(seq 120); do
    xdotool search --onlyvisible --class "brevantse_headset_upgrade" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  echo "windows-screenshots: no window appeared" >&2
  return 1
}

# The waiting window: no unit, no server.
(cd "$APP" && exec wine ./BrevantSE_Headset_Upgrade.exe >/dev/null 2>&1) &
PIDS+=($!)
wait_window
sleep 4
import -window root "$OUT/windows_waiting.png"
wineserver -k 2>/dev/null || true
sleep 1

# A card: one master headset older than the package, on COM5.
"$LINUX/brevantse-pkgmaker" --out "$WORK/package" --small >/dev/null
"$LINUX/brevantse-updateserver" --port 0 --package "$WORK/package" > "$WORK/server.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^PORT ' "$WORK/server.log" && break; sleep 0.1; done
PORT="$(sed -n 's/^PORT //p' "$WORK/server.log")"
mkfifo "$WORK/sim.ctl"
"$LINUX/brevantse-unitsim" --exit-on-stdin-eof --paths-file "$WORK/ports" \
  --unit type=k3720-BS,role=0,mcu=V1.0.3.2,avd=V1.0.1,hd=H001,sn=BS000000001,new-mcu=V1.1.0.5,new-avd=V1.0.2 \
  < "$WORK/sim.ctl" > "$WORK/sim.log" 2>&1 &
PIDS+=($!)
exec {SIM_CTL}>"$WORK/sim.ctl"
for _ in $(seq 100); do [ -s "$WORK/ports" ] && break; sleep 0.1; done
ln -sfn "$(head -1 "$WORK/ports")" "$WINEPREFIX/dosdevices/com5"
printf '[Config]\nNet=0\nTestNet=http://127.0.0.1:%s\nLanguage=0\nMS_Func=1\nSetCountryCode=0\n' "$PORT" |
  base64 -w0 > "$APP/settings/azM3NDAuaW5p"
(cd "$APP" && BREVANT_ONLY_EXTRA_PORTS=1 BREVANT_EXTRA_PORTS=COM5 exec wine ./BrevantSE_Headset_Upgrade.exe \
   > "$WORK/program.log" 2>&1) &
PIDS+=($!)
wait_window
# Discovery, the package check and the card's 2.5 s wait.
sleep 15
import -window root "$OUT/windows_card.png"
echo "wrote $OUT/windows_waiting.png $OUT/windows_card.png"
