# CMake toolchain file for the Windows build: Debian's MinGW-w64 cross
# compilers (POSIX-threads flavour) and the Qt, hidapi and OpenSSL that
# scripts/windows-toolchain.sh builds into BREVANT_WIN_PREFIX (default
# ~/.cache/brevantse-win64). Test programs run through Wine.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BREVANT_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BREVANT_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BREVANT_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${BREVANT_WIN_HOST}-windres)

if(NOT BREVANT_WIN_PREFIX)
  if(DEFINED ENV{BREVANT_WIN_PREFIX})
    set(BREVANT_WIN_PREFIX $ENV{BREVANT_WIN_PREFIX})
  else()
    set(BREVANT_WIN_PREFIX $ENV{HOME}/.cache/brevantse-win64)
  endif()
endif()
set(BREVANT_WIN_PREFIX ${BREVANT_WIN_PREFIX} CACHE PATH "Where scripts/windows-toolchain.sh installed the Windows libraries")
# Try-compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BREVANT_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${BREVANT_WIN_HOST} ${BREVANT_WIN_PREFIX}/qt ${BREVANT_WIN_PREFIX}/hidapi
    ${BREVANT_WIN_PREFIX}/openssl)
set(CMAKE_PREFIX_PATH ${BREVANT_WIN_PREFIX}/qt)
# Host programs (rsvg-convert, lrelease, moc through Qt's own paths) come
# from this machine; libraries and headers only from the Windows roots.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(BREVANT_WINE NAMES wine wine64)
if(BREVANT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BREVANT_WINE})
endif()

# -O2 as the Linux builds use: GCC 12's -O3 warns falsely on std::vector
# inserts (-Warray-bounds) and the program gains nothing from it.
set(CMAKE_C_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
