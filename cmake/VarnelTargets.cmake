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
  if(NOT VARNEL_BUILD_TESTS OR (VARNEL_TESTS_ONLY AND NOT name IN_LIST VARNEL_TESTS_ONLY))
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

#   varnel_area(<name>
#     DEPS      libraries ...   (public; a name that is not a target yet is skipped)
#     TEST_DEPS libraries ...
#     TEST_LABELS labels ...)
#
# Builds <name> from every *.cc of the folder except *_test.cc and *_main.cc,
# and <name>_tests from every *_test.cc. New files are picked up without
# editing the CMakeLists.txt, so several people can work in one area.
function(varnel_area name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main)\\.cc$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT srcs)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cc)
    file(WRITE ${empty} "// This area has no sources yet.\n")
    set(srcs ${empty})
  endif()
  set(deps)
  foreach(d IN LISTS A_DEPS)
    list(APPEND deps $<TARGET_NAME_IF_EXISTS:${d}>)
  endforeach()
  set(test_deps)
  foreach(d IN LISTS A_TEST_DEPS)
    list(APPEND test_deps $<TARGET_NAME_IF_EXISTS:${d}>)
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${deps} Threads::Threads)
  if(tests AND VARNEL_BUILD_TESTS)
    varnel_test(${name}_tests SOURCES ${tests} DEPS ${name} ${test_deps} varnel_testing_support LABELS ${A_TEST_LABELS})
  endif()
endfunction()
