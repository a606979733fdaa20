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
  <unordered_map> <utility> <vector>
  # Each included by about a hundred batches (the worker pool's and the
  # databases' <future>, the tests' files and folders), where they cost
  # more than every other standard header together.
  <filesystem> <fstream> <future>
  # The byte buffer: included by nearly every batch, and its vector of a
  # custom allocator is instantiated in each.
  ${CMAKE_SOURCE_DIR}/sync/util/byte_vector.h
  # std::string's members, compiled once in the foundation library instead
  # of in every batch that calls them.
  ${CMAKE_SOURCE_DIR}/sync/util/string/std_string_instance.h)

# Unity builds: a library or test program compiles its files in batches, one
# compiler run a batch, so that the headers its files share are parsed, and
# the templates they all use instantiated, once a batch instead of once a
# file. A batch holds files of one subsystem's folder only, in sorted order,
# so a file added to a subsystem regroups that subsystem alone, and a new
# file needs nothing here. Two files of one batch must not define the same file-local
# name (a helper in an anonymous namespace, a static function, a macro left
# defined): give them distinct names. A file that must compile alone opts out
# in VUDI_UNITY_ALONE below, or in its own CMake file with
#   set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# -DVUDI_UNITY_BUILD=OFF compiles every file alone (to find such a clash, or
# for one-file rebuilds while working on a file).
option(VUDI_UNITY_BUILD "Compile the libraries and test programs in batches of files" ON)
# Files compiled alone: a file with a set of file-local names that another
# file of its subsystem shares (record keys of another numbering; the network
# layer's Socket beside the uTP tests' own; the file-manager link, whose
# string joins GCC 12's optimiser takes for overflows once its neighbours'
# code is inlined beside them, its bugs 105329 and 105651), and, for a
# folder (a path ending in "/"), every file under it: the subsystems still
# being built, whose new files would otherwise regroup their neighbours, the
# and the management agent, whose files each name their own trace category
# alike. The transfer jobs' program tests use a fixture of an anonymous
# namespace from tests outside it, which GCC flags (-Wsubobject-linkage) in
# any file a batch includes.
set(VUDI_UNITY_ALONE
  sync/fs/sync_file_entry_record.cc tests/utp/utp3_udp_manager_test.cc
  sync/desktop/file_manager_link.cc sync/jobs/ sync/management/ sync/web/ tests/jobs/ tests/web/
  tests/program/transfer_job_program_test.cc)
# Files batched only among themselves, by the start of their path: each
# takes a namespace of test helpers whole (`using namespace`) that another
# file's helpers of the same names would make ambiguous.
set(VUDI_UNITY_APART tests/utp/utp1_ tests/utp/utp2_ tests/utp/utp3_)
# Files that cost more than a batch's compile time alone, so batched alone:
# the core manager's own file includes most of the tree, and the optimiser
# and code generator spend as long on it as on two batches of its
# neighbours. In a batch it made the build's slowest compiler run (three
# times the next), which a build on many processors waits for at its end;
# alone it costs the processor time of one more parse of its headers.
list(APPEND VUDI_UNITY_APART sync/app/sync_manager.cc)
# Sixteen files a batch: about 3 % less processor time than eight in the
# sanitizer build, as each header is parsed half as often. (A new name for
# the setting, so that a build folder configured before takes the new size.)
set(VUDI_UNITY_BATCH_FILES 16 CACHE STRING "Files a unity batch holds at most")

# vudi_unity(<target>): compiles the target's C++ files, as it holds them
# now, in unity batches of at most VUDI_UNITY_BATCH_FILES files of one
# subsystem, its files dealt out evenly among its batches.
function(vudi_unity target)
  if(NOT VUDI_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(folders "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cc|cpp)$")
      continue()
    endif()
    get_filename_component(src "${src}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} "${src}")
    set(alone FALSE)
    foreach(entry IN LISTS VUDI_UNITY_ALONE)
      string(FIND "${relative}" "${entry}" at)
      if(relative STREQUAL entry OR (entry MATCHES "/$" AND at EQUAL 0))
        set(alone TRUE)
      endif()
    endforeach()
    # A fuzz target's replay test includes the target's own file, whose
    # entry function and helpers every such test would define once more.
    if(NOT alone AND relative MATCHES "^tests/")
      file(STRINGS "${src}" fuzz_includes REGEX "^#include \"fuzz/.*\\.cc\"")
      if(fuzz_includes)
        set(alone TRUE)
      endif()
    endif()
    if(alone)
      continue()
    endif()
    # The subsystem's folder: sync/<name> or tests/<name>.
    string(REGEX MATCH "^[^/]+/[^/]+/" folder "${relative}")
    foreach(entry IN LISTS VUDI_UNITY_APART)
      string(FIND "${relative}" "${entry}" at)
      if(at EQUAL 0)
        set(folder "${entry}")
      endif()
    endforeach()
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED files_${key})
      list(APPEND folders ${key})
      set(files_${key} "")
    endif()
    list(APPEND files_${key} "${src}")
  endforeach()
  foreach(key IN LISTS folders)
    set(files ${files_${key}})
    list(SORT files)
    list(LENGTH files count)
    math(EXPR batches "(${count} + ${VUDI_UNITY_BATCH_FILES} - 1) / ${VUDI_UNITY_BATCH_FILES}")
    set(index 0)
    foreach(src IN LISTS files)
      math(EXPR batch "${index} * ${batches} / ${count}")
      set_source_files_properties("${src}" TARGET_DIRECTORY ${target}
        PROPERTIES UNITY_GROUP "${key}_${batch}")
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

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
    vudi_unity(vudi_${layer})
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

# VUDI_BUSY_TEST_PROCESSORS: the ctest PROCESSORS of an entry that keeps a
# processor busy (a unit-test shard, a fuzz run). The test command gives
# ctest one slot a processor where there are more than four, and configures
# under the same processor count (nproc, which a taskset narrows): there such
# an entry takes two slots, so that the release step's build and the program
# tests, whose waits the programs' own timers bound, keep processors beside
# it. On four or fewer the test command gives two slots a processor, and a
# busy entry takes one: measured on their own, the unit-test shards keep
# about half a processor busy and the program shards a fifth, so two busy
# slots an entry left the processors idle about half of the test step (the
# slots, not the processors, were what the step waited for), while the fuzz
# runs last seconds each.
execute_process(COMMAND nproc OUTPUT_VARIABLE VUDI_TEST_CORES OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE nproc_status)
if(NOT nproc_status EQUAL 0 OR NOT VUDI_TEST_CORES MATCHES "^[0-9]+$")
  cmake_host_system_information(RESULT VUDI_TEST_CORES QUERY NUMBER_OF_LOGICAL_CORES)
endif()
if(VUDI_TEST_CORES LESS_EQUAL 4)
  set(VUDI_BUSY_TEST_PROCESSORS 1)
else()
  set(VUDI_BUSY_TEST_PROCESSORS 2)
endif()
