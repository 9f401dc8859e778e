# Sanitizer and fuzzing instrumentation for the whole build.
#
#   -DVARNEL_SANITIZE=address,undefined   AddressSanitizer + UBSan (clang or GCC)
#   -DVARNEL_SANITIZE=thread              ThreadSanitizer
#   -DVARNEL_FUZZ=ON                      libFuzzer coverage on every object
#                                         (clang), fuzz/ builds <name>_fuzzer
#
# Any report fails the program (no recovery), so a ctest run under a
# sanitizer is green only when nothing was reported.
if(VARNEL_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VARNEL_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++).")
endif()

if(VARNEL_SANITIZE)
  add_compile_options(-fsanitize=${VARNEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VARNEL_SANITIZE})
  if(VARNEL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that ThreadSanitizer cannot model the fences inside Asio.
    add_compile_options(-Wno-tsan)
  endif()
endif()
if(VARNEL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# clang 14 cannot compile some coroutines with the function-type check of
# UBSan; the files that hold them opt out of that one check.
function(varnel_no_function_sanitizer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND VARNEL_SANITIZE MATCHES "undefined")
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                                PROPERTIES COMPILE_OPTIONS "-fno-sanitize=function")
  endif()
endfunction()
