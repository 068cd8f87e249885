#!/usr/bin/env bash
# windows-package-check.sh [WINDOWS_BUILD] [SCREENSHOT_DIR]
#
# The Windows package as a user gets it: the zip unpacked into a fresh Wine
# prefix starts and shows its waiting window on a display (Xvfb here) with
# nothing else on its path; the installer installs silently for the user,
# with its Start-menu entry and uninstaller, and the uninstaller removes what
# it installed. With SCREENSHOT_DIR the window is photographed there
# (windows_waiting.png).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WIN="${1:-$ROOT/build-win}"
SHOTS="${2:-}"
ZIP="$(ls "$WIN"/BrevantSE_Headset_Upgrade-*-win64.zip | head -1)"
SETUP="${ZIP%.zip}-setup.exe"
[ -f "$ZIP" ] && [ -f "$SETUP" ] || { echo "windows-package-check: build the windows_package target first" >&2; exit 2; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/brevantse-winpkg.XXXXXX")"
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

# What the zip holds, as the program expects it beside itself.
unzip -q "$ZIP" -d "$WORK/unpacked"
APP="$WORK/unpacked/BrevantSE_Headset_Upgrade"
for f in BrevantSE_Headset_Upgrade.exe brevantse-upgrade.exe Qt5Core.dll Qt5Widgets.dll Qt5Network.dll \
         libcrypto-3-x64.dll libssl-3-x64.dll libwinpthread-1.dll platforms/qwindows.dll tool/7z/7z.exe \
         "Font/PingFang SC Medium.ttf" settings/azM3NDAuaW5p; do
  [ -f "$APP/$f" ] || { echo "windows-package-check: the zip lacks $f" >&2; exit 1; }
done

# The command-line tool runs from the unpacked tree alone.
(cd "$APP" && wine ./brevantse-upgrade.exe --help) > "$WORK/help.out" 2>&1 ||
  { cat "$WORK/help.out" >&2; echo "windows-package-check: brevantse-upgrade.exe --help failed" >&2; exit 1; }

# The program shows its window. With no unit and no server it waits.
export DISPLAY=":$((150 + RANDOM % 50))"
Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
sleep 1
(cd "$APP" && exec wine ./BrevantSE_Headset_Upgrade.exe > "$WORK/program.out" 2>&1) &
PIDS+=($!)
shown=""
for _ in $(seq 120); do
  if xdotool search --onlyvisible --class "brevantse_headset_upgrade" >/dev/null 2>&1; then shown=yes; break; fi
  sleep 0.5
done
[ -n "$shown" ] || { cat "$WORK/program.out" >&2; echo "windows-package-check: no window appeared" >&2; exit 1; }
if [ -n "$SHOTS" ]; then
  mkdir -p "$SHOTS"
  sleep 3
  import -window root "$SHOTS/windows_waiting.png"
  echo "wrote $SHOTS/windows_waiting.png"
fi
wineserver -k 2>/dev/null || true
wineboot --init >/dev/null 2>&1 || true

# The installer: silent, for this user, then the uninstaller.
wine "$SETUP" /S > "$WORK/setup.out" 2>&1 || { cat "$WORK/setup.out" >&2; exit 1; }
wineserver -w
INSTALLED="$(find "$WINEPREFIX/drive_c/users" -type d -path '*/Programs/BrevantSE Headset Upgrade' | head -1)"
[ -n "$INSTALLED" ] && [ -f "$INSTALLED/BrevantSE_Headset_Upgrade.exe" ] && [ -f "$INSTALLED/uninstall.exe" ] ||
  { echo "windows-package-check: the installer did not install the program" >&2; exit 1; }
find "$WINEPREFIX/drive_c" -name 'BrevantSE Headset Upgrade.lnk' | grep -q . ||
  { echo "windows-package-check: no Start-menu entry" >&2; exit 1; }
wine "$INSTALLED/uninstall.exe" /S _?="$(echo "Z:$INSTALLED" | tr / '\\')" > "$WORK/uninstall.out" 2>&1 || true
wineserver -w
if [ -f "$INSTALLED/BrevantSE_Headset_Upgrade.exe" ] || [ -f "$INSTALLED/Qt5Core.dll" ]; then
  echo "windows-package-check: the uninstaller left the program behind" >&2; exit 1
fi
echo "windows-package-check: zip starts, installer and uninstaller work"
