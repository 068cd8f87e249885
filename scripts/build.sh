#!/usr/bin/env bash
# build.sh <build-dir> [sanitizer]   sanitizer: address | thread
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="$1"; SAN="${2:-}"
LAUNCHER=()
# ccache, where a developer has it, lets several build trees share objects.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$ROOT"
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$ROOT" -B "$DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVANT_SANITIZE="$SAN" "${LAUNCHER[@]}" >/dev/null
cmake --build "$DIR" -j"$(nproc)" ${BREVANT_TARGET:+--target $BREVANT_TARGET}
