#!/usr/bin/env bash
# screenshots-keyboard.sh [out-dir]   (default: build/screenshots)
# The real program on a virtual X display scaled to 150 % (QT_SCALE_FACTOR,
# as many laptops run), driven with the keyboard only (xdotool keys, no
# pointer): a master headset at the real line pace, a local update server.
# Photographs the card's offer with the keyboard's focus ring on 升级, the
# question Return opens, the upgrading page (stage and time left) and the
# result. Touches no real device. Needs a build (scripts/build.sh build).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="$(realpath -m "${1:-$ROOT/build/screenshots}")"
BUILD="${BREVANT_BUILD:-$ROOT/build}"
SCALE="${BREVANT_SHOTS_SCALE:-1.5}"
mkdir -p "$OUT"

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BUILD/brevantse-pkgmaker" --out "$WORK/package" >/dev/null
"$BUILD/brevantse-updateserver" --port 0 --package "$WORK/package" >"$WORK/server.log" &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^PORT ' "$WORK/server.log" && break; sleep 0.1; done
PORT="$(sed -n 's/^PORT //p' "$WORK/server.log")"

"$BUILD/brevantse-unitsim" --pace --paths-file "$WORK/ports" \
  --unit type=k3720-BS,role=0,mcu=V1.0.3.2,avd=V1.0.1,hd=H001,sn=BS000000001,new-mcu=V1.1.0.5,new-avd=V1.0.2 >/dev/null &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/ports" ] && break; sleep 0.1; done

APP="$WORK/app"
mkdir -p "$APP/settings"
printf '[Config]\nNet=0\nTestNet=http://127.0.0.1:%s\nLanguage=1\nMS_Func=1\n' "$PORT" |
  base64 -w0 >"$APP/settings/azM3NDAuaW5p"

export DISPLAY=":$((90 + RANDOM % 100))"
Xvfb "$DISPLAY" -screen 0 1600x900x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
sleep 1
(cd "$WORK" && QT_SCALE_FACTOR="$SCALE" BREVANT_APP_DIR="$APP" BREVANT_HID_SIM=absent BREVANT_ONLY_EXTRA_PORTS=1 \
   BREVANT_EXTRA_PORTS="$(paste -sd, "$WORK/ports")" "$BUILD/BrevantSE_Headset_Upgrade" >/dev/null 2>&1) &
PIDS+=($!)
# Discovery, the 2.5 s check and the download.
sleep 12
CARD="$(xdotool search --onlyvisible --name 'Brevant SE' | tail -1)"
# The keyboard goes to the card (a window manager gives a new window the
# focus; Xvfb has none).
xdotool windowfocus --sync "$CARD"
shot() {
  import -window root -crop 1000x560+0+0 "$OUT/$1"
  echo "wrote $OUT/$1"
}
xdotool windowmove --sync "$CARD" 40 30
sleep 3
shot keyboard_150_offer_focus.png
xdotool key Return
sleep 1
shot keyboard_150_question.png
xdotool key Return
sleep 8
shot keyboard_150_upgrading.png
for _ in $(seq 180); do grep -q "read-back: .* reports" "$WORK/debuglog.txt" 2>/dev/null && break; sleep 1; done
sleep 1
shot keyboard_150_done.png
