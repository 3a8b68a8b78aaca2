# qe_test_sources(TARGET)
# Compile settings of a test or benchmark executable's own sources (not of
# the engine libraries it links): QE_TEST_COMPILE_OPTIONS; no fuzzer coverage
# instrumentation (only the fuzz targets run under libFuzzer, and the
# counters make a test object a third larger and slower to build); and, with
# QE_TEST_UNITY_BATCH above 1, unity batches of that many sources, so that
# the headers every test file includes (GoogleTest, the engine's) are parsed
# and their inline code compiled once a batch instead of once a file. A
# source that cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION.
function(qe_test_sources target)
  target_compile_options(${target} PRIVATE ${QE_TEST_COMPILE_OPTIONS})
  if(QE_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  if(QE_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${QE_TEST_UNITY_BATCH})
  endif()
endfunction()

# qe_test_unity_skip(SOURCE...)
# Test or benchmark sources (relative to the current folder) that compile
# alone instead of in a unity batch: names they define at file scope (helpers
# in an anonymous namespace, constants, fixtures) are also defined by another
# file of the same executable.
function(qe_test_unity_skip)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# qe_add_subsystem(NAME [DEPS lib...] [TEST_DEPS lib...])
# One static library per engine folder: every .cpp under src/<NAME>/ (and its
# back-end sub-folders) goes into the library; every .cpp under src/test/ goes
# into one GoogleTest executable "<NAME>_test", registered with ctest one
# entry per test suite (cmake/QeTestSuites.cmake).
function(qe_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/${name}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/src/${name}/*.c)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads ${CMAKE_DL_LIBS})
  string(TOUPPER ${name} domain)
  target_compile_definitions(${name} PRIVATE QE_LOG_DOMAIN="${domain}")

  if(QE_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/test/*.cpp)
    if(tests)
      add_executable(${name}_test ${tests})
      qe_test_sources(${name}_test)
      target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS}
                            qe_gtest_main)
      target_include_directories(${name}_test PRIVATE ${CMAKE_SOURCE_DIR}/engine/testsupport)
      # Tests look exported functions up with dlsym, as native extensions do.
      set_target_properties(${name}_test PROPERTIES ENABLE_EXPORTS ON)
      qe_add_test_suites(${name}_test
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/src/test
        ENVIRONMENT "QE_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}")
    endif()
  endif()
endfunction()

# qe_add_fuzzer(NAME SOURCES src... LIBS lib...)
# A libFuzzer target; scripts/fuzz.sh runs every one listed in targets.txt,
# seeded from fuzz/corpus/<NAME>/.
function(qe_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY QE_FUZZ_TARGETS ${name})
endfunction()

# qe_add_benchmark(NAME SOURCES src... LIBS lib...)
function(qe_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qe_test_sources(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
