# cmake -DSRC_DIR=<src> -DREADME=<README.md> [-DROOT_DIR=<repo>] -P check_layers.cmake
#
# The README's layout table lists the folders of src/ from the lowest layer
# up. Code in a folder includes headers of its own folder and of the folders
# listed before it, never of one listed after it: a lower layer that knew a
# higher one (discovery asking the window layer, the command line including
# the window folder) would tie them together again. Fails naming every such
# include, and every folder of src/ the table does not list.
if(NOT SRC_DIR OR NOT README)
  message(FATAL_ERROR "usage: cmake -DSRC_DIR=<src> -DREADME=<README.md> -P check_layers.cmake")
endif()

file(STRINGS ${README} rows REGEX "^\\| `src/[A-Za-z0-9_]+` \\|")
set(order)
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\| `src/([A-Za-z0-9_]+)` \\|.*" "\\1" folder "${row}")
  list(APPEND order ${folder})
endforeach()
list(LENGTH order count)
if(count LESS 2)
  message(FATAL_ERROR "no layout table of src/ folders found in ${README}")
endif()

set(problems)
file(GLOB folders LIST_DIRECTORIES true RELATIVE ${SRC_DIR} ${SRC_DIR}/*)
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${SRC_DIR}/${folder})
    continue()
  endif()
  list(FIND order ${folder} own_rank)
  if(own_rank LESS 0)
    list(APPEND problems "src/${folder} is not in the README's layout table")
    continue()
  endif()
  file(GLOB_RECURSE sources ${SRC_DIR}/${folder}/*.h ${SRC_DIR}/${folder}/*.cpp ${SRC_DIR}/${folder}/*.c)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z0-9_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/([^\"]*)\".*" "\\1;\\2" parts "${line}")
      list(GET parts 0 target)
      list(GET parts 1 header)
      list(FIND order ${target} target_rank)
      if(target_rank GREATER own_rank)
        file(RELATIVE_PATH where ${SRC_DIR} ${source})
        list(APPEND problems "src/${where} includes ${target}/${header}: ${target} is a higher layer than ${folder}")
      endif()
    endforeach()
  endforeach()
endforeach()

# What plays a unit speaks the wire from the protocol's description, through
# tools/wirecodec, never through the program's own framing or checksums: a
# fault there would be copied by the simulator and pass every test. Such
# files include no header of src/ except the hidapi table the simulated
# 2.4 GHz device plugs into.
set(unit_players tools/unitsim tools/hidsim tools/wirecodec tests/wire tests/support/simunit.h
    tests/support/simunit.cpp)
set(allowed_product_headers hid/hidapi_table.h)
if(ROOT_DIR)
  foreach(player IN LISTS unit_players)
    if(IS_DIRECTORY ${ROOT_DIR}/${player})
      file(GLOB_RECURSE sources ${ROOT_DIR}/${player}/*.h ${ROOT_DIR}/${player}/*.cpp)
    elseif(EXISTS ${ROOT_DIR}/${player})
      set(sources ${ROOT_DIR}/${player})
    else()
      list(APPEND problems "${player} (a unit player) is missing")
      continue()
    endif()
    foreach(source IN LISTS sources)
      file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z0-9_]+/")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([A-Za-z0-9_]+/[^\"]*)\".*" "\\1" header "${line}")
        string(REGEX REPLACE "/.*" "" folder "${header}")
        list(FIND order ${folder} rank)
        list(FIND allowed_product_headers ${header} allowed)
        if(rank GREATER_EQUAL 0 AND allowed LESS 0)
          file(RELATIVE_PATH where ${ROOT_DIR} ${source})
          list(APPEND problems "${where} plays a unit but includes the program's ${header}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endif()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "layer order (lowest first: ${order}) broken:\n  ${text}")
endif()
list(JOIN order " < " chain)
message(STATUS "layers kept: ${chain}")
