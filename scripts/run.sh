#!/usr/bin/env bash
# Installs what is needed, builds and starts the program.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh" "$ROOT/build"
cd "$ROOT/build"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No desktop session (a server or a container): run on a virtual display.
  echo "No display found; starting the program on a virtual X display (xvfb-run)." >&2
  exec xvfb-run -a ./BrevantSE_Headset_Upgrade "$@"
fi
exec ./BrevantSE_Headset_Upgrade "$@"
