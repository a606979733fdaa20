set(VUDI_LIBRARIES "" CACHE INTERNAL "")

# vudi_library(<target> <folder>): a static library of every .cc/.cpp/.c under
# the folder (sub-folders included). New files are picked up at build time.
function(vudi_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${dir}/*.cc ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC vudi_deps)
    set(VUDI_LIBRARIES ${VUDI_LIBRARIES} ${name} CACHE INTERNAL "")
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE vudi_deps)
  endif()
endfunction()

# The subsystems call each other in both directions (the logger formats, the
# formatter asserts), so everything links as one rescanned group.
function(vudi_link_group name)
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
  if(VUDI_LIBRARIES)
    string(REPLACE ";" "," libs "${VUDI_LIBRARIES}")
    target_link_libraries(${name} INTERFACE "$<LINK_GROUP:RESCAN,${libs}>" vudi_deps)
  else()
    target_link_libraries(${name} INTERFACE vudi_deps)
  endif()
endfunction()

# vudi_test_executable(<target> <folder>...): one GoogleTest program for the
# tests under the given folders, registered test by test with ctest.
function(vudi_test_executable name)
  set(srcs "")
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cc)
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  # One shared main, built once: it makes a failed soft assertion fail the
  # running test.
  if(NOT TARGET vudi_test_main)
    add_library(vudi_test_main OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/test_main.cc)
    target_link_libraries(vudi_test_main PRIVATE vudi_all GTest::gtest GTest::gmock)
    target_include_directories(vudi_test_main PRIVATE ${CMAKE_SOURCE_DIR})
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE vudi_test_main vudi_all GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE VUDI_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VUDI_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
