#!/usr/bin/env bash
# windows-toolchain.sh: builds what the Windows program links and ships, from
# Debian's source packages only, with Debian's MinGW-w64 cross compilers:
#   qt/       Qt 5.15 (Core, Gui, Widgets, Network, Concurrent, Test; the
#             windows, offscreen and minimal platform plugins) and its host
#             tools (qmake, moc, rcc, uic) for this machine
#   openssl/  OpenSSL's DLLs, which Qt Network loads for the update client's TLS
#   hidapi/   hidapi's Windows backend (windows/hid.c), a static library
#   7zip/     7-Zip's console tool, shipped as tool/7z/7z.exe
#   cmake/win64.cmake   the CMake toolchain file that points at all of it
#
# Usage: windows-toolchain.sh [part ...]   parts: openssl qt hidapi 7zip
# The prefix is outside the work tree (BREVANT_WIN_PREFIX, default
# ~/.cache/brevantse-win64). Each part is rebuilt only when its stamp (source
# version and options) changes, so a second run takes a second.
# Nothing is downloaded from anywhere but Debian's archive: a deb-src entry is
# made from this machine's own apt sources (same addresses), then
# `apt-get source`.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PREFIX="${BREVANT_WIN_PREFIX:-$HOME/.cache/brevantse-win64}"
JOBS="${BREVANT_WIN_JOBS:-$(nproc)}"
HOST=x86_64-w64-mingw32
SRC="$PREFIX/src"
mkdir -p "$SRC"

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"

# --- packages -------------------------------------------------------------
PKGS=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
      binutils-mingw-w64-x86-64 wine wine64 nsis dpkg-dev perl python3 zip)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
# The POSIX-threads flavour: std::thread and the FIFO pool's pthreads need it.
CXX="$(command -v $HOST-g++-posix)"
CC="$(command -v $HOST-gcc-posix)"

# --- source packages --------------------------------------------------------
# A deb-src twin of each of this machine's deb entries, same addresses.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/brevantse-deb-src.sources
  local legacy=/etc/apt/sources.list.d/brevantse-deb-src.list
  [ -f "$list" ] || [ -f "$legacy" ] && return 0
  if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1 && \
     grep -qh '^Types: deb$' /etc/apt/sources.list.d/*.sources; then
    sed -n '/^Types: deb$/,/^$/p' /etc/apt/sources.list.d/*.sources |
      sed 's/^Types: deb$/Types: deb-src/' | $SUDO tee "$list" >/dev/null
  fi
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee "$legacy" >/dev/null
  fi
  $SUDO apt-get update
}

# fetch <source package> <dir>: unpacks the newest version the archive gives
# (an update's files are sometimes withdrawn; the next older is taken then).
fetch() {
  local pkg="$1" dir="$2"
  [ -d "$SRC/$dir" ] && return 0
  ensure_deb_src
  local v
  for v in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -rV); do
    rm -rf "$SRC/dl-$pkg" && mkdir -p "$SRC/dl-$pkg"
    if (cd "$SRC/dl-$pkg" && apt-get source --download-only "$pkg=$v" >/dev/null 2>&1); then
      (cd "$SRC/dl-$pkg" && dpkg-source -x ./*.dsc "$SRC/$dir" >/dev/null)
      echo "$v" > "$SRC/$dir.version"
      rm -rf "$SRC/dl-$pkg"
      return 0
    fi
  done
  echo "windows-toolchain: no version of the source package $pkg could be fetched" >&2
  exit 1
}
version_of() { cat "$SRC/$1.version"; }

# stamp_ok <part> <text>: the part is built and was built from this text.
stamp_ok() { [ -f "$PREFIX/$1.stamp" ] && [ "$(cat "$PREFIX/$1.stamp")" = "$2" ]; }
stamp_write() { printf '%s' "$2" > "$PREFIX/$1.stamp"; }

timed() {
  local label="$1"; shift
  local start=$SECONDS
  "$@"
  echo "windows-toolchain: $label took $((SECONDS - start)) s"
}

# --- OpenSSL ------------------------------------------------------------------
OPENSSL_OPTS=(mingw64 shared no-tests no-engine no-module no-legacy)
build_openssl() {
  fetch openssl openssl
  local stamp="openssl $(version_of openssl) ${OPENSSL_OPTS[*]}"
  stamp_ok openssl "$stamp" && return 0
  rm -rf "$PREFIX/openssl" "$SRC/openssl-build"
  cp -a "$SRC/openssl" "$SRC/openssl-build"
  (cd "$SRC/openssl-build" &&
   ./Configure "${OPENSSL_OPTS[@]}" --cross-compile-prefix=$HOST- --prefix="$PREFIX/openssl" \
     CC=gcc-posix > build.log 2>&1 &&
   make -s -j"$JOBS" build_libs >> build.log 2>&1 &&
   make -s install_dev install_runtime_libs >> build.log 2>&1) ||
    { tail -30 "$SRC/openssl-build/build.log" >&2; exit 1; }
  rm -rf "$SRC/openssl-build"
  stamp_write openssl "$stamp"
}

# --- Qt -------------------------------------------------------------------------
# Only what the program uses; every feature left out is build time saved.
QT_OPTS=(-xplatform win32-g++ -device-option CROSS_COMPILE=$HOST- -opensource -confirm-license
         -release -shared -nomake examples -nomake tests -no-pch
         -no-opengl -no-dbus -no-icu -no-vulkan -no-harfbuzz -no-freetype -no-fontconfig
         -qt-zlib -qt-libpng -no-libjpeg -no-gif -qt-pcre
         -no-feature-sql -no-feature-xml -no-feature-printer -no-feature-tabletevent
         -openssl-runtime)
build_qt() {
  fetch qtbase-opensource-src qtbase
  local stamp="qtbase $(version_of qtbase) ${QT_OPTS[*]}"
  stamp_ok qt "$stamp" && return 0
  rm -rf "$PREFIX/qt" "$SRC/qt-build"
  mkdir -p "$SRC/qt-build"
  (cd "$SRC/qt-build" &&
   "$SRC/qtbase/configure" "${QT_OPTS[@]}" -prefix "$PREFIX/qt" \
     OPENSSL_INCDIR="$PREFIX/openssl/include" > configure.log 2>&1 ||
     { tail -40 configure.log >&2; exit 1; }
   make -s -j"$JOBS" > build.log 2>&1 || { grep -B5 -A5 -m5 'rror' build.log >&2; tail -40 build.log >&2; exit 1; }
   make -s install > install.log 2>&1)
  rm -rf "$SRC/qt-build"
  stamp_write qt "$stamp"
}

# --- hidapi -----------------------------------------------------------------------
# windows/hid.c loads hid.dll and cfgmgr32.dll itself; a static library.
build_hidapi() {
  fetch hidapi hidapi
  local stamp="hidapi $(version_of hidapi) static"
  stamp_ok hidapi "$stamp" && return 0
  rm -rf "$PREFIX/hidapi" && mkdir -p "$PREFIX/hidapi/include/hidapi" "$PREFIX/hidapi/lib"
  local obj="$PREFIX/hidapi/lib/hid.o"
  "$CC" -O2 -c "$SRC/hidapi/windows/hid.c" -I"$SRC/hidapi/hidapi" -o "$obj"
  $HOST-ar rcs "$PREFIX/hidapi/lib/libhidapi.a" "$obj"
  rm -f "$obj"
  cp "$SRC/hidapi/hidapi/hidapi.h" "$SRC/hidapi/windows/hidapi_winapi.h" "$PREFIX/hidapi/include/hidapi/"
  stamp_write hidapi "$stamp"
}

# --- 7-Zip ----------------------------------------------------------------------------
# The standalone console tool (7za: 7z and zip formats), shipped as 7z.exe.
SEVENZIP_BUNDLE=Alone
build_7zip() {
  fetch 7zip 7zip
  local stamp="7zip $(version_of 7zip) $SEVENZIP_BUNDLE"
  stamp_ok 7zip "$stamp" && return 0
  rm -rf "$PREFIX/7zip" "$SRC/7zip-build"
  cp -a "$SRC/7zip" "$SRC/7zip-build"
  make -s -C "$SRC/7zip-build/CPP/7zip/Bundles/$SEVENZIP_BUNDLE" -f makefile.gcc -j"$JOBS" \
    IS_MINGW=1 MSYSTEM=1 CC="$CC" CXX="$CXX" RC=$HOST-windres > "$PREFIX/7zip-build.log" 2>&1 ||
    { tail -30 "$PREFIX/7zip-build.log" >&2; exit 1; }
  mkdir -p "$PREFIX/7zip"
  cp "$SRC/7zip-build/CPP/7zip/Bundles/$SEVENZIP_BUNDLE/_o/7za.exe" "$PREFIX/7zip/7z.exe"
  rm -rf "$SRC/7zip-build" "$PREFIX/7zip-build.log"
  stamp_write 7zip "$stamp"
}

# windows-toolchain.sh [part ...]: all parts, or only the named ones
# (openssl qt hidapi 7zip), in that order.
main() {
  local parts=("$@")
  [ ${#parts[@]} -eq 0 ] && parts=(openssl qt hidapi 7zip)
  local part
  for part in "${parts[@]}"; do
    case "$part" in
      openssl) timed "OpenSSL" build_openssl ;;
      qt) timed "Qt" build_qt ;;
      hidapi) timed "hidapi" build_hidapi ;;
      7zip) timed "7-Zip" build_7zip ;;
      *) echo "windows-toolchain: unknown part $part (openssl qt hidapi 7zip)" >&2; exit 2 ;;
    esac
  done
  echo "windows-toolchain: ready in $PREFIX"
}
main "$@"
