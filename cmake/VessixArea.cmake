# One static library per source area. Sources are globbed so that new files only
# need to be added to their folder.
#
#   vx_area(<target> [DEPS <targets...>] [EXTRA_SOURCES <files...>])
#
# Headers are included from the repository root ("lib/support/strbuf.h").
#
# Every target defined after this file is a unity build: the .cpp files of one
# folder are compiled a batch at a time as one translation unit, which halves
# the build (the headers of a batch are parsed once). So no two .cpp files of
# one folder may define file-local things (static functions, names in an
# anonymous namespace, macros) with the same name; a .cpp file #undefs the
# macros it defines. A source that needs its own compile options is left out of
# its batch by CMake itself; SKIP_UNITY_BUILD_INCLUSION leaves out any other.
# VESSIX_UNITY=OFF builds file by file (to find a missing include, say).
option(VESSIX_UNITY "Compile each folder's sources a batch at a time (unity build)" ON)
# Sources per unity batch (README, "Build time"): larger batches cost less CPU
# in all but leave too few units to keep two cores busy, and a change
# recompiles the whole batch. Every folder also builds as one batch (0).
set(VESSIX_UNITY_BATCH 32 CACHE STRING "Sources per unity batch")
set(CMAKE_UNITY_BUILD ${VESSIX_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VESSIX_UNITY_BATCH})

function(vx_area target)
  cmake_parse_arguments(A "" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(APPEND srcs ${A_EXTRA_SOURCES})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${A_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
endfunction()

# One GoogleTest executable per area, from every *.cpp of the calling folder.
#
#   vx_test(<area> LIBS <targets...>)
#
# Tests are registered with CTest one by one and labelled with the area; the
# CTest name is the test's own name (a parameterized test's comes from its
# name generator, never from the bytes of its parameter). A suite whose name
# ends in "ChildEntry" holds the entry points of child processes that tests
# start from this executable: those are not registered as tests.
#
# With VESSIX_TEST_SHARDS=N the executable is registered as N entries instead,
# each running every N-th test in one process (GoogleTest's sharding): every
# test still runs, without a process start per test. The sanitizer pass of
# tools/test.sh uses it, where starting an instrumented process costs half a
# second.
#
# The test framework's headers are precompiled once for all executables (one
# header of about 100 MB per build instead of one per executable): the tests
# are all compiled with the same options as that header, -fPIC included, which
# the Qt libraries ask of their users and a precompiled header must match. The
# tests' own code is compiled without optimisation (the code under test keeps
# the build's level): it compiles in about half the time and runs the same.
function(vx_test_pch)
  if(TARGET vx_test_pch)
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/vx_test_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Holds the test framework's precompiled headers.\n")
  endif()
  add_library(vx_test_pch OBJECT ${src})
  target_link_libraries(vx_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_compile_options(vx_test_pch PRIVATE -O0 -fPIC -U_FORTIFY_SOURCE)
  target_precompile_headers(vx_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

function(vx_test area)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target test_${area})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE VX_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  target_compile_options(${target} PRIVATE -O0 -fPIC -U_FORTIFY_SOURCE)
  vx_test_pch()
  target_precompile_headers(${target} REUSE_FROM vx_test_pch)
  if(VESSIX_TEST_SHARDS GREATER 0)
    math(EXPR last "${VESSIX_TEST_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${target}.shard${i} COMMAND ${target} --gtest_filter=-*ChildEntry.*)
      set_tests_properties(${target}.shard${i} PROPERTIES
        LABELS ${area} TIMEOUT 1200
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${VESSIX_TEST_SHARDS};GTEST_SHARD_INDEX=${i};GTEST_BRIEF=1")
    endforeach()
  else()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      NO_PRETTY_VALUES
      NO_PRETTY_TYPES
      TEST_FILTER "-*ChildEntry.*"
      PROPERTIES LABELS ${area} TIMEOUT 300)
  endif()
  # tools/test.sh builds only the executables of the label it is asked for.
  set_property(GLOBAL APPEND PROPERTY VX_TEST_TARGETS "${area}=${target}")
endfunction()

# Writes <build>/test-targets.txt: one "label=target" line per test executable.
function(vx_write_test_targets)
  get_property(pairs GLOBAL PROPERTY VX_TEST_TARGETS)
  list(JOIN pairs "\n" text)
  file(WRITE ${PROJECT_BINARY_DIR}/test-targets.txt "${text}\n")
endfunction()

# One Google Benchmark executable per area.
function(vx_bench area)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(bench_${area} ${srcs})
  target_link_libraries(bench_${area} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  # Benchmarks are not part of the CI builds, and each file keeps its own
  # fixtures under short names: they are compiled file by file.
  set_target_properties(bench_${area} PROPERTIES UNITY_BUILD OFF)
endfunction()
