# The build's libraries are its layers (cmake/layers.txt): foundation,
# runtime, subsystems, program, each linking only the ones below it. A folder
# is a subsystem; a file's layer is the table line with the longest prefix of
# its path. scripts/check-layers.py checks that no include runs upward.
set(VUDI_LAYERS foundation runtime subsystems program)
set(VUDI_LIBRARIES "" CACHE INTERNAL "")

# vudi_layer_of(<out> <path relative to the source tree>)
function(vudi_layer_of out path)
  set(best -1)
  set(found "")
  foreach(entry IN LISTS VUDI_LAYER_TABLE)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 layer)
    list(GET parts 1 prefix)
    string(FIND "${path}" "${prefix}" at)
    string(LENGTH "${prefix}" length)
    if(at EQUAL 0 AND length GREATER best)
      set(best ${length})
      set(found ${layer})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The standard headers most files include, parsed once per library or test
# program instead of once per file: about a third of a file's compile time in
# the sanitizer build.
set(VUDI_COMMON_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring> <deque>
  <functional> <list> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
  <unordered_map> <utility> <vector>)

# vudi_layers(): one static library per layer, vudi_<layer>, from every
# source under sync/ (sync/app/main.cc is the executable's own).
function(vudi_layers)
  set(table_file ${CMAKE_SOURCE_DIR}/cmake/layers.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table_file})
  file(STRINGS ${table_file} lines)
  set(table "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^uses[ \t]")
      continue()
    endif()
    if(NOT line MATCHES "^([a-z]+)[ \t]+([^ \t]+)$")
      message(FATAL_ERROR "cmake/layers.txt: expected '<layer> <path prefix>': ${line}")
    endif()
    list(FIND VUDI_LAYERS ${CMAKE_MATCH_1} known)
    if(known LESS 0)
      message(FATAL_ERROR "cmake/layers.txt: unknown layer ${CMAKE_MATCH_1}")
    endif()
    list(APPEND table "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}")
  endforeach()
  set(VUDI_LAYER_TABLE "${table}")

  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/sync/*.cc ${CMAKE_SOURCE_DIR}/sync/*.cpp ${CMAKE_SOURCE_DIR}/sync/*.c)
  list(REMOVE_ITEM srcs sync/app/main.cc)
  # The desktop mode's GTK side is a library of its own (CMakeLists.txt), so
  # that GTK's headers reach no other code.
  list(FILTER srcs EXCLUDE REGEX "^sync/desktop/gtk/")
  foreach(layer IN LISTS VUDI_LAYERS)
    set(sources_${layer} "")
  endforeach()
  foreach(src IN LISTS srcs)
    vudi_layer_of(layer ${src})
    if(layer STREQUAL "")
      message(FATAL_ERROR "${src} is in no layer of cmake/layers.txt")
    endif()
    list(APPEND sources_${layer} ${CMAKE_SOURCE_DIR}/${src})
  endforeach()

  set(below vudi_deps)
  set(libraries "")
  foreach(layer IN LISTS VUDI_LAYERS)
    add_library(vudi_${layer} STATIC ${sources_${layer}})
    target_include_directories(vudi_${layer} PUBLIC ${CMAKE_SOURCE_DIR})
    target_precompile_headers(vudi_${layer} PRIVATE ${VUDI_COMMON_HEADERS})
    target_link_libraries(vudi_${layer} PUBLIC ${below})
    list(APPEND libraries vudi_${layer})
    if(layer STREQUAL "subsystems")
      # The subsystems register their settings tables and the like with the
      # layers below from static objects, which a plain static link would
      # leave out when nothing names them.
      set(below "$<LINK_LIBRARY:WHOLE_ARCHIVE,vudi_subsystems>")
    else()
      set(below vudi_${layer})
    endif()
  endforeach()
  set(VUDI_LIBRARIES ${libraries} CACHE INTERNAL "")

  # Everything a program of this system links: the top layer and, through
  # it, the ones below.
  add_library(vudi_all INTERFACE)
  target_include_directories(vudi_all INTERFACE ${CMAKE_SOURCE_DIR})
  target_link_libraries(vudi_all INTERFACE vudi_program)
endfunction()

# vudi_test_executable(<target> <folder>...): one GoogleTest program for the
# tests under the given folders, with the common test main. tests/CMakeLists.txt
# registers it with ctest.
function(vudi_test_executable name)
  set(srcs "")
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cc)
    # Programs that the tests start (*_driver.cc) are executables of their own.
    list(FILTER found EXCLUDE REGEX "_driver\\.cc$")
    # The desktop session's tests are a program of their own (tests/CMakeLists.txt).
    list(FILTER found EXCLUDE REGEX "/desktop/gtk/")
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs} ${CMAKE_CURRENT_SOURCE_DIR}/support/test_main.cc)
  target_link_libraries(${name} PRIVATE vudi_all GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE VUDI_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VUDI_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()
