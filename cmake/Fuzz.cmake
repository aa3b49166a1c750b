# libFuzzer targets, built only with -DVERBATRIX_FUZZ=ON in a clang build (scripts/check makes one
# in build-fuzz/). Every target lands in <build>/fuzz/ and joins `verbatrix_fuzzers`.

option(VERBATRIX_FUZZ "Build the libFuzzer targets of Tests/Fuzz (clang only)" OFF)

if(VERBATRIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VERBATRIX_FUZZ needs clang (libFuzzer); configure with CMAKE_CXX_COMPILER=clang++")
  endif()
  # Every library is instrumented for coverage and the sanitizers; only the fuzzers link the
  # libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(verbatrix_fuzzers)
endif()

# verbatrix_add_fuzzer(<Name>Fuzz <source> <link libraries...>)
# A target whose libraries do not exist (yet) on this branch is skipped with a note, so that a
# fuzzer can land before or after the code it drives.
function(verbatrix_add_fuzzer name source)
  if(NOT VERBATRIX_FUZZ)
    return()
  endif()
  foreach(lib ${ARGN})
    if(NOT TARGET ${lib})
      message(STATUS "Fuzz target ${name} skipped: no library target ${lib}")
      return()
    endif()
  endforeach()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${VERBATRIX_INCLUDE_ROOTS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  verbatrix_warnings(${name})
  add_dependencies(verbatrix_fuzzers ${name})
endfunction()
