# Keeps the layers pointing down: reads every quoted #include under
# ${SOURCE_DIR} (a tree laid out like src/) and fails, naming each offending
# line, when a layer includes one it must not.
#
#   cmake -DSOURCE_DIR=src -P tests/checks/include_direction.cmake
#
# Only the composition root (startup/, main.cpp) may include everything.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "set SOURCE_DIR to the folder that holds the layers")
endif()
file(REAL_PATH "${SOURCE_DIR}" SOURCE_DIR)

# layer -> the layers it may include besides itself
set(allowed_util "")
set(allowed_models "util")
set(allowed_db "util")
set(allowed_metrics "")
set(allowed_jose "util")
# layer -> the layers it must never include
set(denied_repositories "services;handlers;http;middleware;startup")
set(denied_services "handlers;http;middleware;startup")
set(denied_http "handlers;middleware;services;repositories;startup")
set(denied_middleware "handlers;startup")
set(denied_handlers "startup")
set(denied_config "startup")

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
list(SORT sources)
set(violations 0)
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" layer "${source}")
  if(layer STREQUAL source)
    continue()  # main.cpp and other files at the top are the composition root
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
    if(NOT included MATCHES "/")
      continue()  # a file beside the includer
    endif()
    string(REGEX MATCH "^[^/]+" target "${included}")
    if(target STREQUAL layer)
      continue()
    endif()
    set(bad FALSE)
    if(DEFINED allowed_${layer})
      if(NOT target IN_LIST allowed_${layer})
        set(bad TRUE)
      endif()
    elseif(DEFINED denied_${layer})
      if(target IN_LIST denied_${layer})
        set(bad TRUE)
      endif()
    endif()
    if(bad)
      message("${source}: ${layer}/ must not include ${included}")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) point the wrong way")
endif()
list(LENGTH sources checked)
message("include direction: ${checked} files, all pointing down")
