#!/usr/bin/env bash
# Installs what is needed, builds and starts the program.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh" "$ROOT/build"
cd "$ROOT/build"
exec ./BrevantSE_Headset_Upgrade "$@"
