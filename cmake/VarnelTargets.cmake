# Helpers that keep every area's CMakeLists.txt to a few lines.
#
#   varnel_library(<name>
#     SOURCES a.cc b.cc
#     DEPS    other_library ...           (public link dependencies)
#     TESTS   a_test.cc b_test.cc          (optional: builds <name>_tests)
#     TEST_DEPS varnel_testing_support ... (optional)
#     TEST_LABELS slow ...)                (optional ctest labels)

function(varnel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  if(A_TESTS AND VARNEL_BUILD_TESTS)
    varnel_test(${name}_tests SOURCES ${A_TESTS} DEPS ${name} ${A_TEST_DEPS} LABELS ${A_TEST_LABELS})
  endif()
endfunction()

function(varnel_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT VARNEL_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock_main)
  set(props TIMEOUT 180)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()
