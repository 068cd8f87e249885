#!/usr/bin/env bash
# build-windows.sh <build-dir>: the Windows program, its command-line tool,
# tools and test programs, cross-built with MinGW-w64 against what
# scripts/windows-toolchain.sh made (run that first), with its runtime DLLs,
# plugins and tool/7z/7z.exe beside the programs, and the Windows package
# (zip and installer).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="$1"
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$ROOT"
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$ROOT" -B "$DIR" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
  "${LAUNCHER[@]}" >/dev/null
cmake --build "$DIR" -j"$(nproc)"
cmake --build "$DIR" --target windows_package
