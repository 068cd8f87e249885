#!/usr/bin/env bash
# build.sh <build-dir> [sanitizer]   sanitizer: address | thread
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="$1"; SAN="${2:-}"
cmake -S "$ROOT" -B "$DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVANT_SANITIZE="$SAN" >/dev/null
cmake --build "$DIR" -j"$(nproc)"
