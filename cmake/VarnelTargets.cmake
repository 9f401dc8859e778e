# Helpers that keep every area's CMakeLists.txt to a few lines, and the
# build's side of the layering: which source trees a library may include.
#
# Layers (the first folder under src/):
#   shared  sees src/shared only;
#   tovrin  sees src/shared and src/tovrin (never src/agent);
#   agent   sees src/shared, src/tovrin and src/agent;
#   main    sees everything under src/.
# Test-only code (test executables, testing/ and <area>/testing/ folders)
# also sees the repository root, for "testing/..." includes; production
# libraries do not, so they cannot include test code.
# scripts/check_layering.sh checks the same rules on the sources.

# The warnings every project target compiles with (-Werror with
# VARNEL_WERROR, as the test command builds).
add_library(varnel_warnings INTERFACE)
target_compile_options(varnel_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Wnon-virtual-dtor
  -Woverloaded-virtual -Wpedantic
  $<$<BOOL:${VARNEL_WERROR}>:-Werror>)
# GCC 12's flow-based checks give false alarms inside libstdc++'s own copies
# once -O2/-O3 inlines them (bounds of a std::array or a short string, an
# engaged std::optional<std::string> taken for uninitialised); they
# stay warnings there rather than failing an optimised -Werror build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(varnel_warnings INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=array-bounds;-Wno-error=restrict;-Wno-error=stringop-overflow;-Wno-error=stringop-overread;-Wno-error=maybe-uninitialized>)
endif()

# In a unity build a .cc file is included by the batch's source, so GCC takes
# a class of that file holding a type of its anonymous namespace for a header
# doing so; in one file's own translation unit the two are one file.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(varnel_warnings INTERFACE -Wno-subobject-linkage)
endif()

set(VARNEL_LAYER_ROOT ${PROJECT_BINARY_DIR}/include_layers)

# The include root of `layer`: a directory of links to the source trees the
# layer may see.
function(varnel_layer_include_root layer out_var)
  if(layer STREQUAL "shared")
    set(visible shared)
  elseif(layer STREQUAL "tovrin")
    set(visible shared tovrin)
  elseif(layer STREQUAL "agent")
    set(visible shared tovrin agent)
  elseif(layer STREQUAL "main")
    set(visible shared tovrin agent main)
  else()
    message(FATAL_ERROR "Unknown layer '${layer}'.")
  endif()
  set(root ${VARNEL_LAYER_ROOT}/${layer})
  file(MAKE_DIRECTORY ${root})
  foreach(tree IN LISTS visible)
    if(NOT EXISTS ${root}/${tree})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${tree} ${root}/${tree} SYMBOLIC)
    endif()
  endforeach()
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# The layer of the current folder, from its path; "testing" for test-only
# folders.
function(varnel_current_layer out_var)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^testing(/|$)" OR rel MATCHES "/testing$")
    set(layer testing)
  elseif(rel MATCHES "^src/([a-z]+)")
    set(layer ${CMAKE_MATCH_1})
  else()
    message(FATAL_ERROR "varnel_area() is for folders under src/ and testing/, not '${rel}'.")
  endif()
  set(${out_var} ${layer} PARENT_SCOPE)
endfunction()

# Test sources are most of what the build compiles: a Debug build compiles
# a test executable's own sources and the test-only libraries (the test
# server, rigs and fakes) without optimisation (a third to half less compile
# time, most under the sanitizers; the libraries they test keep the build's
# level, the test code only drives them). Precompiled headers were measured
# and did not pay; unity builds do (the test command's builds).
function(varnel_test_compile_cost name)
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
endfunction()

# The time scale of the tests' waits (testing/support/test_time_scale.h) on
# CTest's side: a test's time-out is its base in seconds times the build's
# factor (6 under ThreadSanitizer, 3 under AddressSanitizer) times
# VARNEL_TEST_TIME_SCALE as the environment holds it when the build is
# configured (1 when unset or not a number from 1 to 100, as for the tests).
# The TIMEOUT property wins over ctest's --timeout.
function(varnel_test_timeout base out_var)
  set(build 1)
  if(VARNEL_SANITIZE MATCHES "thread")
    set(build 6)
  elseif(VARNEL_SANITIZE MATCHES "address")
    set(build 3)
  endif()
  set(hundredths 100)  # the environment's factor, to two decimals
  if("$ENV{VARNEL_TEST_TIME_SCALE}" MATCHES "^([0-9]+)(\\.([0-9]*))?$")
    set(whole ${CMAKE_MATCH_1})
    string(SUBSTRING "${CMAKE_MATCH_3}00" 0 2 fraction)
    math(EXPR value "${whole} * 100 + 1${fraction} - 100")
    if(value GREATER_EQUAL 100 AND value LESS_EQUAL 10000)
      set(hundredths ${value})
    endif()
  endif()
  math(EXPR seconds "(${base} * ${build} * ${hundredths} + 99) / 100")
  set(${out_var} ${seconds} PARENT_SCOPE)
endfunction()

# Base time-outs in seconds: every test, and the tests an area names as slow
# (the kill rounds and the swtpm identity tests). In the normal build on an
# 8-core machine the slowest, the swtpm identity test with the provider,
# takes about 200 s under a load of 20 and 700 s under a load of 44 (with
# VARNEL_TEST_TIME_SCALE=2, a time-out of 1200 s); most of the swtpm tests'
# time is tool runs outside the process, which a sanitizer does not slow.
set(VARNEL_TEST_TIMEOUT_BASE 180)
set(VARNEL_SLOW_TEST_TIMEOUT_BASE 600)

#   varnel_test(<name> SOURCES ... DEPS ... [LABELS ...] [SLOW_TESTS gtest-filter-pattern ...])
# A GoogleTest executable registered with CTest; test code sees the whole
# tree. The tests SLOW_TESTS matches (GoogleTest filter patterns) get the
# slow base time-out.
function(varnel_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;SLOW_TESTS" ${ARGN})
  if(NOT VARNEL_BUILD_TESTS OR (VARNEL_TESTS_ONLY AND NOT name IN_LIST VARNEL_TESTS_ONLY))
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock_main varnel_warnings)
  varnel_test_compile_cost(${name})
  set(props)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  varnel_test_timeout(${VARNEL_TEST_TIMEOUT_BASE} timeout)
  if(A_SLOW_TESTS STREQUAL "*")
    varnel_test_timeout(${VARNEL_SLOW_TEST_TIMEOUT_BASE} timeout)
  endif()
  if(NOT A_SLOW_TESTS OR A_SLOW_TESTS STREQUAL "*")
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES TIMEOUT ${timeout} ${props})
    return()
  endif()
  list(JOIN A_SLOW_TESTS ":" slow)
  varnel_test_timeout(${VARNEL_SLOW_TEST_TIMEOUT_BASE} slow_timeout)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TEST_FILTER "-${slow}"
    PROPERTIES TIMEOUT ${timeout} ${props})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TEST_FILTER "${slow}"
    PROPERTIES TIMEOUT ${slow_timeout} ${props})
endfunction()

#   varnel_area(<name>
#     DEPS      libraries ...   (public)
#     TEST_DEPS libraries ...
#     TEST_LABELS labels ...
#     SLOW_TESTS  GoogleTest filter patterns ...)
#
# Builds <name> from every *.cc of the folder except *_test.cc and *_main.cc
# (a folder of headers only gives an interface library), and <name>_tests
# from every *_test.cc. New files are picked up without editing the
# CMakeLists.txt, so several people can work in one area. A misspelt
# dependency fails the generation step.
function(varnel_area name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;TEST_LABELS;SLOW_TESTS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main)\\.cc$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  varnel_current_layer(layer)
  if(layer STREQUAL "testing")
    set(include_dirs ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  else()
    varnel_layer_include_root(${layer} include_dirs)
  endif()
  # A unity build (CMAKE_UNITY_BUILD, as the test command builds) compiles a
  # folder's files in batches; a file that defines a macro before its
  # includes needs its own translation unit for the macro to take effect.
  if(CMAKE_UNITY_BUILD)
    foreach(src IN LISTS srcs tests)
      file(STRINGS ${src} early_defines LIMIT_COUNT 1 REGEX "^#(define|include) ")
      if(early_defines MATCHES "^#define")
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${include_dirs})
    target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE varnel_warnings)
    if(layer STREQUAL "testing")
      varnel_test_compile_cost(${name})  # the test server and rigs, like the tests
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${include_dirs})
    target_link_libraries(${name} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
  if(tests AND VARNEL_BUILD_TESTS)
    varnel_test(${name}_tests SOURCES ${tests} DEPS ${name} ${A_TEST_DEPS} varnel_testing_support
                LABELS ${A_TEST_LABELS} SLOW_TESTS ${A_SLOW_TESTS})
  endif()
endfunction()
