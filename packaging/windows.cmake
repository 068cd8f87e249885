# The Windows package: a zip a user unpacks and runs, laid out as the program
# expects beside itself, and an installer made from the same tree by Debian's
# makensis. One command makes both:
#   cmake --build <windows build dir> --target windows_package
# Layout:
#   BrevantSE_Headset_Upgrade.exe, brevantse-upgrade.exe   the programs
#   Qt5*.dll, libstdc++/libgcc/libwinpthread, libssl/libcrypto   their DLLs
#   platforms/qwindows.dll, styles/qwindowsvistastyle.dll   Qt's plugins
#   tool/7z/7z.exe       the archive tool that unpacks downloaded packages
#   Font/                the four font files the windows load by name
#   settings/azM3NDAuaW5p   the default settings (Base64 of the INI text)
set(BREVANT_WIN_PACKAGE_NAME BrevantSE_Headset_Upgrade-${PROJECT_VERSION}-win64)
set(stage_root ${CMAKE_BINARY_DIR}/windows-package)
set(stage ${stage_root}/BrevantSE_Headset_Upgrade)
set(BREVANT_WIN_ZIP ${CMAKE_BINARY_DIR}/${BREVANT_WIN_PACKAGE_NAME}.zip)
set(BREVANT_WIN_INSTALLER ${CMAKE_BINARY_DIR}/${BREVANT_WIN_PACKAGE_NAME}-setup.exe)

# The named fonts are not free to hand out; the files carry a free font
# with Chinese, Latin and Cyrillic glyphs (WenQuanYi Micro Hei, Apache 2.0
# or GPLv3 with font exception) under the names the program loads.
set(BREVANT_WIN_FONT /usr/share/fonts/truetype/wqy/wqy-microhei.ttc)
set(BREVANT_WIN_FONT_NAMES
  "PingFang SC Medium.ttf" "PingFang SC Bold.otf" "PingFang SC Regular.ttf" "Alibaba-PuHuiTi-Regular.ttf")
if(NOT EXISTS ${BREVANT_WIN_FONT})
  message(FATAL_ERROR "${BREVANT_WIN_FONT} is missing (Debian package fonts-wqy-microhei)")
endif()

# Default settings, stored like the program's own settings file.
configure_file(settings.ini.in ${CMAKE_CURRENT_BINARY_DIR}/settings.ini @ONLY)
find_program(BREVANT_BASE64 base64 REQUIRED)
set(settings_encoded ${CMAKE_CURRENT_BINARY_DIR}/settings/azM3NDAuaW5p)
add_custom_command(OUTPUT ${settings_encoded}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/settings
  COMMAND ${BREVANT_BASE64} -w 0 ${CMAKE_CURRENT_BINARY_DIR}/settings.ini > ${settings_encoded}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/settings.ini VERBATIM)

set(files_to_stage)
macro(stage_file src dest_dir dest_name)
  list(APPEND copy_commands
    COMMAND ${CMAKE_COMMAND} -E make_directory "${stage}/${dest_dir}"
    COMMAND ${CMAKE_COMMAND} -E copy "${src}" "${stage}/${dest_dir}/${dest_name}")
  if("${dest_dir}" STREQUAL ".")
    list(APPEND files_to_stage "${dest_name}")
  else()
    list(APPEND files_to_stage "${dest_dir}/${dest_name}")
  endif()
endmacro()

set(copy_commands COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage_root})
stage_file($<TARGET_FILE:BrevantSE_Headset_Upgrade> . BrevantSE_Headset_Upgrade.exe)
stage_file($<TARGET_FILE:brevantse-upgrade> . brevantse-upgrade.exe)
foreach(dll ${BREVANT_WIN_DLLS})
  get_filename_component(name ${dll} NAME)
  stage_file(${dll} . ${name})
endforeach()
foreach(plugin platforms/qwindows.dll styles/qwindowsvistastyle.dll)
  get_filename_component(sub ${plugin} DIRECTORY)
  get_filename_component(name ${plugin} NAME)
  stage_file(${BREVANT_WIN_QT}/plugins/${plugin} ${sub} ${name})
endforeach()
stage_file(${BREVANT_WIN_7Z} tool/7z 7z.exe)
foreach(font ${BREVANT_WIN_FONT_NAMES})
  stage_file(${BREVANT_WIN_FONT} Font "${font}")
endforeach()
stage_file(${settings_encoded} settings azM3NDAuaW5p)

# The uninstaller removes exactly the files the installer put there, except
# the settings, which the user may have changed.
set(BREVANT_WIN_UNINSTALL_FILES "")
foreach(f ${files_to_stage})
  if(NOT f MATCHES "^settings/")
    string(REPLACE "/" "\\" f_win "${f}")
    string(APPEND BREVANT_WIN_UNINSTALL_FILES "  Delete \"$INSTDIR\\${f_win}\"\n")
  endif()
endforeach()
string(REPLACE "/" "\\" BREVANT_WIN_STAGE "${stage}")
set(BREVANT_WIN_ICON ${PROJECT_BINARY_DIR}/resources/windows/AppIcon.ico)
configure_file(windows.nsi.in ${CMAKE_CURRENT_BINARY_DIR}/windows.nsi @ONLY)

find_program(BREVANT_MAKENSIS makensis)
set(installer_commands)
if(BREVANT_MAKENSIS)
  set(installer_commands COMMAND ${BREVANT_MAKENSIS} -V2 ${CMAKE_CURRENT_BINARY_DIR}/windows.nsi)
else()
  message(WARNING "makensis not found (Debian package nsis): windows_package makes the zip only")
endif()

add_custom_target(windows_package
  ${copy_commands}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${BREVANT_WIN_ZIP}
  COMMAND ${CMAKE_COMMAND} -E chdir ${stage_root}
          ${CMAKE_COMMAND} -E tar cf ${BREVANT_WIN_ZIP} --format=zip BrevantSE_Headset_Upgrade
  ${installer_commands}
  DEPENDS BrevantSE_Headset_Upgrade brevantse-upgrade ${settings_encoded} ${BREVANT_WIN_ICON}
  COMMENT "Windows package: ${BREVANT_WIN_ZIP}"
  VERBATIM)
