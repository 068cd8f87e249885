#!/usr/bin/env bash
# windows-comport.sh [--update] [LINUX_BUILD] [WINDOWS_BUILD]
#
# The Windows command-line program upgrades simulated units through a Wine
# COM port, and the units receive and send exactly the bytes they do with the
# Linux program: for each kind of run (MCU+DSP with the country code; the AVD
# chip with its line-speed changes; the RTX module) the Linux unit simulator
# plays the unit on a pseudo-terminal, which the Wine prefix maps to COM5;
# the same run is made by the Linux program on a pseudo-terminal of its own;
# the two wire transcripts (every byte both ways, with the line setting it
# went at) must be equal. The RTX module is upgraded in a run with the MCU and
# DSP (the simulated unit reports its new versions after an MCU burn). The upgrade packages are unpacked by each
# platform's archive tool (7z.exe under Wine). With --update it goes on to
# `update` of the Windows program, which is to find a unit on COM5 through
# discovery, fetch the package from the local update server, unpack it with
# 7z.exe and upgrade the unit (not passing yet: discovery finds no unit).
#
# Needs the Linux build (simulator, package maker, update server, the Linux
# command-line program) and the Windows build with its runtime.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WITH_UPDATE=""
[ "${1:-}" = "--update" ] && { WITH_UPDATE=yes; shift; }
LINUX="${1:-$ROOT/build}"
WIN="${2:-$ROOT/build-win}"
for f in "$LINUX/brevantse-unitsim" "$LINUX/brevantse-pkgmaker" "$LINUX/brevantse-upgrade" \
         "$LINUX/brevantse-updateserver" "$WIN/brevantse-upgrade.exe" "$WIN/tool/7z/7z.exe"; do
  [ -e "$f" ] || { echo "windows-comport: $f is missing" >&2; exit 2; }
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/brevantse-comport.XXXXXX")"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

export WINEPREFIX="${BREVANT_WINEPREFIX:-$WIN/wineprefix}"
export WINEDEBUG=-all
export WINEPATH="Z:${WIN//\//\\}"
export WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX/dosdevices" ] || wineboot --init >/dev/null 2>&1
COM=com5
# Hang guards only: a run of small images takes seconds.
RUN_GUARD_S=600

win_path() { echo "Z:${1//\//\\}"; }

# app_dir DIR SETTINGS_INI: a data directory with the settings and, for the
# Windows program, its archive tool.
app_dir() {
  mkdir -p "$1/settings" "$1/tool/7z"
  printf '%s' "$2" | base64 -w 0 > "$1/settings/azM3NDAuaW5p"
  cp "$WIN/tool/7z/7z.exe" "$1/tool/7z/7z.exe"
}

# start_unit NAME UNIT: the simulator with one unit; its terminal in $UNIT_PTY.
start_unit() {
  local name="$1" unit="$2"
  mkfifo "$WORK/$name.ctl"
  "$LINUX/brevantse-unitsim" --exit-on-stdin-eof --paths-file "$WORK/$name.ports" \
    --wire-file "$WORK/$name.wire" --unit "$unit" < "$WORK/$name.ctl" > "$WORK/$name.sim.log" 2>&1 &
  SIM_PID=$!
  PIDS+=("$SIM_PID")
  exec {SIM_CTL}>"$WORK/$name.ctl"
  local waited=0
  until [ -s "$WORK/$name.ports" ]; do
    sleep 0.1; waited=$((waited + 1))
    [ $waited -lt 300 ] || { echo "windows-comport: the simulator did not start" >&2; cat "$WORK/$name.sim.log" >&2; exit 1; }
  done
  UNIT_PTY="$(head -1 "$WORK/$name.ports")"
}

# stop_unit: ends the simulator, which then writes its wire transcript.
stop_unit() {
  exec {SIM_CTL}>&-
  wait "$SIM_PID"
}

# first_difference A B: where two transcripts part.
first_difference() {
  diff <(tr ' ' '\n' < "$1" | fold -w 64) <(tr ' ' '\n' < "$2" | fold -w 64) | head -12
}

PKG="$WORK/pkg"
"$LINUX/brevantse-pkgmaker" --out "$PKG" --small --zip "$WORK/pkg.zip" >/dev/null
COUNTRY_SETTINGS=$'[Config]\nSetCountryCode=1\nCountryCode=2B\n'
PLAIN_SETTINGS=$'[Config]\nSetCountryCode=0\n'

# run_both NAME UNIT SETTINGS
run_both() {
  local name="$1" unit="$2" settings="$3"
  echo "=== $name: Linux program on a pseudo-terminal"
  app_dir "$WORK/$name-linux" "$settings"
  start_unit "$name-linux" "$unit"
  if ! (cd "$WORK/$name-linux" && BREVANT_APP_DIR="$WORK/$name-linux" timeout $RUN_GUARD_S "$LINUX/brevantse-upgrade" upgrade \
       --port "$UNIT_PTY" --package "$WORK/pkg.zip") > "$WORK/$name-linux.out" 2>&1; then
    cat "$WORK/$name-linux.out" >&2; echo "windows-comport: $name: the Linux run failed" >&2; exit 1
  fi
  stop_unit

  echo "=== $name: Windows program on ${COM^^} (Wine)"
  app_dir "$WORK/$name-win" "$settings"
  start_unit "$name-win" "$unit"
  ln -sfn "$UNIT_PTY" "$WINEPREFIX/dosdevices/$COM"
  if ! (cd "$WORK/$name-win" && BREVANT_APP_DIR="$(win_path "$WORK/$name-win")" timeout $RUN_GUARD_S \
       wine "$WIN/brevantse-upgrade.exe" upgrade --port "${COM^^}" --package "$(win_path "$WORK/pkg.zip")") \
       > "$WORK/$name-win.out" 2>&1; then
    cat "$WORK/$name-win.out" >&2; echo "windows-comport: $name: the Windows run failed" >&2; exit 1
  fi
  rm -f "$WINEPREFIX/dosdevices/$COM"
  stop_unit
  grep -q "result ok" "$WORK/$name-win.out" || { cat "$WORK/$name-win.out" >&2; exit 1; }

  if ! cmp -s "$WORK/$name-linux.wire" "$WORK/$name-win.wire"; then
    echo "windows-comport: $name: the unit saw other bytes from the Windows program:" >&2
    first_difference "$WORK/$name-linux.wire" "$WORK/$name-win.wire" >&2
    exit 1
  fi
  echo "$name: $(wc -c < "$WORK/$name-win.wire") bytes of transcript, equal ($(cut -d' ' -f4 "$WORK/$name-win.wire" | sort -u | tr '\n' ' ')baud)"
}

run_both mcu_dsp_country "type=k3720-BS,role=0,mcu=V1.0.3.2,avd=V1.0.2,hd=H001,sn=BS000000001,new-mcu=V1.1.0.5" \
  "$COUNTRY_SETTINGS"
run_both avd "type=k3720-BS,role=0,mcu=V1.1.0.5,avd=V1.0.1,hd=H001,sn=BS000000002,new-avd=V1.0.2" "$PLAIN_SETTINGS"
run_both mcu_dsp_rtx "type=k3720pro-PU,role=1,rtx=1,mcu=V1.0.3.2,avd=V1.0.1,hd=H001,sn=PU000000003,new-mcu=V1.1.0.6,new-avd=V1.0.2" \
  "$PLAIN_SETTINGS"

if [ -z "$WITH_UPDATE" ]; then
  echo "windows-comport: all runs equal"
  exit 0
fi

echo "=== update: the Windows program finds the unit on ${COM^^}, downloads, unpacks with 7z.exe, upgrades"
"$LINUX/brevantse-updateserver" --package "$PKG" > "$WORK/server.out" 2>&1 &
PIDS+=("$!")
waited=0
until grep -qs '^PORT ' "$WORK/server.out"; do
  sleep 0.1; waited=$((waited + 1))
  [ $waited -lt 300 ] || { echo "windows-comport: the update server did not start" >&2; exit 1; }
done
SERVER_PORT="$(sed -n 's/^PORT //p' "$WORK/server.out" | head -1)"
app_dir "$WORK/update-win" $'[Config]\nNet=0\nTestNet=http://127.0.0.1:'"$SERVER_PORT"$'\nSetCountryCode=0\n'
start_unit update "type=k3720-BS,role=0,mcu=V1.0.3.2,avd=V1.0.1,hd=H001,sn=BS000000009,new-mcu=V1.1.0.5,new-avd=V1.0.2"
ln -sfn "$UNIT_PTY" "$WINEPREFIX/dosdevices/$COM"
if ! (cd "$WORK/update-win" && BREVANT_APP_DIR="$(win_path "$WORK/update-win")" BREVANT_ONLY_EXTRA_PORTS=1 \
     BREVANT_EXTRA_PORTS="${COM^^}" timeout $RUN_GUARD_S wine "$WIN/brevantse-upgrade.exe" update) \
     > "$WORK/update-win.out" 2>&1; then
  cat "$WORK/update-win.out" >&2; echo "windows-comport: update failed" >&2; exit 1
fi
rm -f "$WINEPREFIX/dosdevices/$COM"
stop_unit
grep -q "Everything is Ok" "$WORK/update-win/debuglog.txt" ||
  { echo "windows-comport: 7z.exe did not unpack the download" >&2; exit 1; }
cat "$WORK/update-win.out"
echo "windows-comport: all runs equal, update ok"
