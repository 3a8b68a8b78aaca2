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
      target_compile_options(${name}_test PRIVATE ${QE_TEST_COMPILE_OPTIONS})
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
  target_compile_options(${name} PRIVATE ${QE_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
