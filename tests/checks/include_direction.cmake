# Keeps the layers pointing down: reads every quoted #include under
# ${SOURCE_DIR} (a tree laid out like src/) and fails, naming each offending
# line, when a layer includes anything its row of the layer table does not
# allow. The table is the one of the README (${LAYER_TABLE}): a row
#
#   | `src/<layer>/` | what it holds | `<layer>/`, `<layer>/<file>`, ... |
#
# allows the folders and single files named in backquotes in its last cell;
# "everything" there allows everything, and a layer without a row is itself a
# violation. Files at the top of the tree (main.cpp) are the composition root.
#
#   cmake -DSOURCE_DIR=src -DLAYER_TABLE=README.md -P tests/checks/include_direction.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT LAYER_TABLE)
  message(FATAL_ERROR "set SOURCE_DIR to the folder that holds the layers and LAYER_TABLE to the README")
endif()
file(REAL_PATH "${SOURCE_DIR}" SOURCE_DIR)

file(STRINGS "${LAYER_TABLE}" rows REGEX "^\\| `src/[a-z_]+/` \\|")
set(layers "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\| `src/([a-z_]+)/` \\|.*" "\\1" layer "${row}")
  string(REGEX REPLACE ".*\\|([^|]*)\\|[ \t]*$" "\\1" cell "${row}")
  list(APPEND layers "${layer}")
  if(cell MATCHES "everything")
    set(everything_${layer} TRUE)
    continue()
  endif()
  set(allowed_${layer} "")
  string(REGEX MATCHALL "`[^`]+`" names "${cell}")
  foreach(name IN LISTS names)
    string(REGEX REPLACE "^`(.*)`$" "\\1" name "${name}")
    string(REGEX REPLACE "/$" "" name "${name}")  # a folder is named with its slash
    list(APPEND allowed_${layer} "${name}")
  endforeach()
endforeach()
if(NOT layers)
  message(FATAL_ERROR "${LAYER_TABLE} has no layer table")
endif()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
list(SORT sources)
set(violations 0)
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" layer "${source}")
  if(layer STREQUAL source)
    continue()  # main.cpp and other files at the top are the composition root
  endif()
  if(NOT layer IN_LIST layers)
    message("${source}: ${layer}/ has no row in the layer table")
    math(EXPR violations "${violations} + 1")
    continue()
  endif()
  if(everything_${layer})
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
    if(NOT included MATCHES "/")
      continue()  # a file beside the includer
    endif()
    string(REGEX MATCH "^[^/]+" target "${included}")
    if(target STREQUAL layer OR target IN_LIST allowed_${layer} OR included IN_LIST allowed_${layer})
      continue()
    endif()
    message("${source}: ${layer}/ must not include ${included}")
    math(EXPR violations "${violations} + 1")
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) point the wrong way")
endif()
list(LENGTH sources checked)
message("include direction: ${checked} files, all pointing down")
