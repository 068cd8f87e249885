#!/usr/bin/env bash
# screenshots.sh [out-dir]   (default: build/screenshots)
# Starts the real program on a virtual X display against simulated units (a
# master headset, a slave headset with an RTX radio, the 2.4 GHz device) and
# a local update server, and photographs the screen once the three cards
# offer their upgrade, again after a pointer click on the front card's
# upgrade button has brought up its question, and once more after a click on
# its confirmation, when the run has ended and the unit was read back. Then
# renders every window, card page and notice page in the three languages with
# brevantse-uishots.
# Touches no real device.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="$(realpath -m "${1:-$ROOT/build/screenshots}")"
BUILD="$ROOT/build"
if [ -z "${BREVANT_SKIP_BUILD:-}" ]; then
  "$ROOT/scripts/install-deps.sh"
  "$ROOT/scripts/build.sh" "$BUILD"
fi
mkdir -p "$OUT"

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The package on the server: newer than what the simulated units report.
"$BUILD/brevantse-pkgmaker" --out "$WORK/package" >/dev/null
"$BUILD/brevantse-updateserver" --port 0 --package "$WORK/package" >"$WORK/server.log" &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^PORT ' "$WORK/server.log" && break; sleep 0.1; done
PORT="$(sed -n 's/^PORT //p' "$WORK/server.log")"

"$BUILD/brevantse-unitsim" --paths-file "$WORK/ports" \
  --unit type=k3720-BS,role=0,mcu=V1.0.3.2,avd=V1.0.1,hd=H001,sn=BS000000001,new-mcu=V1.1.0.5,new-avd=V1.0.2 \
  --unit type=k3720pro-PU,role=1,rtx=1,mcu=V1.0.3.2,avd=V1.0.1,hd=H001,sn=PU000000002,new-mcu=V1.1.0.6,new-avd=V1.0.2 >/dev/null &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/ports" ] && [ "$(wc -l <"$WORK/ports")" -ge 2 ] && break; sleep 0.1; done

APP="$WORK/app"
mkdir -p "$APP/settings"
printf '[Config]\nNet=0\nTestNet=http://127.0.0.1:%s\nLanguage=0\nMS_Func=1\n' "$PORT" |
  base64 -w0 >"$APP/settings/azM3NDAuaW5p"

export DISPLAY=":$((90 + RANDOM % 100))"
Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
sleep 1
(cd "$WORK" && BREVANT_APP_DIR="$APP" BREVANT_HID_SIM="app,newmcu=v1.3.0.0" BREVANT_ONLY_EXTRA_PORTS=1 \
   BREVANT_EXTRA_PORTS="$(paste -sd, "$WORK/ports")" "$BUILD/BrevantSE_Headset_Upgrade" >/dev/null 2>&1) &
PIDS+=($!)
# Discovery, the 2.5 s check and the download take a few seconds.
sleep 12
import -window root "$OUT/program_three_cards.png"
echo "wrote $OUT/program_three_cards.png"
# A real pointer click at the centre of the front card's 升级 button (the
# card's 5 + 48 + 140/2, 53 + 184 + 44/2) asks the question over that card.
FRONT="$(for w in $(xdotool search --onlyvisible --name 'Brevant SE'); do
           eval "$(xdotool getwindowgeometry --shell "$w")"; echo "$X $Y"; done | sort -n | tail -1)"
read -r FX FY <<<"$FRONT"
xdotool mousemove $((FX + 123)) $((FY + 259)) click 1
sleep 1
import -window root "$OUT/program_question.png"
echo "wrote $OUT/program_question.png"
# Confirmed with the pointer (the question's 确认, at the same offset from
# the card), the run goes to its end and the unit is read back: the success
# page shows the versions it reports.
xdotool mousemove $((FX + 361)) $((FY + 209)) click 1
for _ in $(seq 120); do grep -q "read-back: .* reports" "$WORK/debuglog.txt" 2>/dev/null && break; sleep 1; done
sleep 1
import -window root "$OUT/program_upgraded.png"
echo "wrote $OUT/program_upgraded.png"
cp "$WORK/debuglog.txt" "$OUT/program_debuglog.txt" 2>/dev/null || true

"$BUILD/brevantse-uishots" --out "$OUT"
