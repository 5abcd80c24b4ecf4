# Helpers shared by every component's CMakeLists.txt.

# Adds a component folder when it has been started.
function(qx_add_component dir)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# Adds every child folder of the current folder that has a CMakeLists.txt, so
# that tools and benchmarks can be added without editing a shared list.
function(qx_add_children)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(child IN LISTS _children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# qx_add_gtest(<name> LABEL unit|process SOURCES ... LIBS ... [NEEDS <targets>...]
#              [ONE_PROCESS [TIMEOUT <seconds>]])
# Builds one GoogleTest program and registers its cases with CTest (with
# ONE_PROCESS, the whole program as one test, for cases that share an
# expensive fixture set up once per process). Process
# tests find the built programs through QX_BIN_DIR and the source tree
# through QX_SOURCE_DIR; NEEDS makes the programs they start build first.
# Every test program links qx_test_support (support/testing/TempDir.hpp).
function(qx_add_gtest name)
  if(NOT QX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ONE_PROCESS" "LABEL;TIMEOUT" "SOURCES;LIBS;NEEDS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} qx_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QX_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    QX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QX_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  if(T_NEEDS)
    add_dependencies(${name} ${T_NEEDS})
  endif()
  if(T_ONE_PROCESS)
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 300)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 120)
endfunction()

# qx_add_bench(<name> SOURCES ... LIBS ...)
function(qx_add_bench name)
  if(NOT QX_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
endfunction()
