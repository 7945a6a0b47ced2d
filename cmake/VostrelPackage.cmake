# VOSTREL_TEST_PACKAGES: when not empty, only the packages named in it (as vostrel_package's NAME,
# e.g. "base;client_store;tests_messaging_e2e") get their test binaries. The sanitizer builds
# use it to build and run the tests of the threaded packages only. The target vostrel_tests
# builds every test binary of the build (with what they need, and nothing else).
set(VOSTREL_TEST_PACKAGES "" CACHE STRING "Packages whose tests are built (empty: all)")
# VOSTREL_TEST_COMPILE_OPTIONS: compile options added to the test binaries only (the ci preset
# builds them at -O1 -g1, which halves what they cost to compile; the libraries keep the build
# type's flags).
set(VOSTREL_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options of the test binaries")
if(NOT TARGET vostrel_tests)
  add_custom_target(vostrel_tests)
endif()

# vostrel_wants_tests(<name> <out-var>): whether the package <name> builds its tests here.
function(vostrel_wants_tests name out)
  if(VOSTREL_FUZZ OR (VOSTREL_TEST_PACKAGES AND NOT name IN_LIST VOSTREL_TEST_PACKAGES))
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# vostrel_test(<target>): registers a test binary made with add_executable: it links the shared
# test kit (vostrel::base_testing), joins vostrel_tests and its tests are discovered for ctest.
function(vostrel_test target)
  target_link_libraries(${target} PRIVATE vostrel::base_testing)
  target_compile_options(${target} PRIVATE ${VOSTREL_TEST_COMPILE_OPTIONS})
  target_compile_definitions(${target} PRIVATE VOSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(vostrel_tests ${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# vostrel_package(NAME <target-suffix> SOURCES ... DEPS ... [PRIVATE_DEPS ...] [TESTS ...] [TEST_DEPS ...])
#
# One static library per package directory: client/store -> vostrel_client_store, with the alias
# vostrel::client_store. TESTS lists the *_test.cc files of the package's one test binary.
function(vostrel_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(lib vostrel_${P_NAME})
  add_library(${lib} STATIC ${P_SOURCES})
  add_library(vostrel::${P_NAME} ALIAS ${lib})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${lib} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  vostrel_wants_tests(${P_NAME} wanted)
  if(P_TESTS AND wanted)
    set(test ${lib}_test)
    add_executable(${test} ${P_TESTS})
    target_link_libraries(${test} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    vostrel_test(${test})
  endif()
endfunction()

# vostrel_fuzz(NAME <name> SOURCES ... DEPS ...): a libFuzzer target fuzz_<name>, built only in
# the fuzz preset (clang). Seeds may be put in fuzz/seeds/<name>/.
function(vostrel_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT VOSTREL_FUZZ)
    return()
  endif()
  set(t fuzz_${F_NAME})
  add_executable(${t} ${F_SOURCES})
  target_link_libraries(${t} PRIVATE ${F_DEPS})
  # Every sanitizer report ends the run with a failure: a finding that only printed a line and
  # let the target go on would pass the fuzz step.
  target_compile_options(${t} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(${t} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_all ${t})
endfunction()

# vostrel_bench(NAME <name> SOURCES ... DEPS ...): a Google Benchmark program bench_<name>.
function(vostrel_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(VOSTREL_FUZZ OR NOT benchmark_FOUND)
    return()
  endif()
  set(t bench_${B_NAME})
  add_executable(${t} ${B_SOURCES})
  target_link_libraries(${t} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_compile_definitions(${t} PRIVATE VOSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
