# The Windows build's runtime beside its programs, as a user's unpacked
# package has it: the Qt, MinGW and OpenSSL DLLs, Qt's plugins and
# tool/7z/7z.exe, copied into the build directory so that the programs and
# the test programs (through WINEPATH) run as they are. packaging/ lays out
# the same files in the Windows zip.
set(BREVANT_WIN_QT ${BREVANT_WIN_PREFIX}/qt)
set(BREVANT_WIN_GCC_DLL_DIR /usr/lib/gcc/x86_64-w64-mingw32/12-posix)
set(BREVANT_WIN_MINGW_DLL_DIR /usr/x86_64-w64-mingw32/lib)
set(BREVANT_WIN_DLLS
  ${BREVANT_WIN_QT}/bin/Qt5Core.dll ${BREVANT_WIN_QT}/bin/Qt5Gui.dll
  ${BREVANT_WIN_QT}/bin/Qt5Widgets.dll ${BREVANT_WIN_QT}/bin/Qt5Network.dll
  ${BREVANT_WIN_QT}/bin/Qt5Concurrent.dll
  ${BREVANT_WIN_GCC_DLL_DIR}/libstdc++-6.dll ${BREVANT_WIN_GCC_DLL_DIR}/libgcc_s_seh-1.dll
  ${BREVANT_WIN_MINGW_DLL_DIR}/libwinpthread-1.dll
  ${BREVANT_WIN_PREFIX}/openssl/bin/libcrypto-3-x64.dll ${BREVANT_WIN_PREFIX}/openssl/bin/libssl-3-x64.dll)
# Only the test programs need Qt Test.
set(BREVANT_WIN_TEST_DLLS ${BREVANT_WIN_QT}/bin/Qt5Test.dll)
set(BREVANT_WIN_PLUGINS
  platforms/qwindows.dll platforms/qminimal.dll
  styles/qwindowsvistastyle.dll)
set(BREVANT_WIN_7Z ${BREVANT_WIN_PREFIX}/7zip/7z.exe)

foreach(f ${BREVANT_WIN_DLLS} ${BREVANT_WIN_TEST_DLLS} ${BREVANT_WIN_7Z})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "${f} is missing: run scripts/windows-toolchain.sh first")
  endif()
endforeach()

set(copy_commands)
foreach(f ${BREVANT_WIN_DLLS} ${BREVANT_WIN_TEST_DLLS})
  list(APPEND copy_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${CMAKE_BINARY_DIR}/)
endforeach()
foreach(p ${BREVANT_WIN_PLUGINS})
  get_filename_component(sub ${p} DIRECTORY)
  list(APPEND copy_commands
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/${sub}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${BREVANT_WIN_QT}/plugins/${p} ${CMAKE_BINARY_DIR}/${sub}/)
endforeach()
add_custom_target(brevant_windows_runtime ALL
  ${copy_commands}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tool/7z
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${BREVANT_WIN_7Z} ${CMAKE_BINARY_DIR}/tool/7z/7z.exe
  VERBATIM)

# Wine runs the test programs (CMAKE_CROSSCOMPILING_EMULATOR) in a prefix of
# the build directory's own, found the DLLs above through WINEPATH, and is
# quiet. The prefix is made once, before any test, so that parallel tests do
# not each start making it.
set(BREVANT_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
string(REPLACE "/" "\\" brevant_win_build_dir "Z:${CMAKE_BINARY_DIR}")
# Qt's offscreen platform needs FreeType, which the Windows Qt leaves out:
# the tests use the real windows platform on the display the test command
# gives Wine (Xvfb), with the plugins beside the programs.
set(BREVANT_WINE_TEST_ENV
  "WINEPREFIX=${BREVANT_WINEPREFIX}" "WINEDEBUG=-all" "WINEPATH=${brevant_win_build_dir}"
  "WINEDLLOVERRIDES=mscoree,mshtml=" "QT_PLUGIN_PATH=${brevant_win_build_dir}" "QT_QPA_PLATFORM=windows")
