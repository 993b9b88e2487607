# Shared build rules: warnings, sanitizers, one static library per source folder,
# one GoogleTest executable per library.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

# lld links in a fraction of the time of GNU ld.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ORVIK_HAVE_LLD)
if(ORVIK_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

set(ORVIK_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

function(orvik_apply_common target)
  target_compile_options(${target} PRIVATE ${ORVIK_WARNINGS})
  if(NOT ORVIK_FULL_DEBUG_INFO)
    # After the build type's -g, so it wins.
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  endif()
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED)
  if(ORVIK_SANITIZE)
    target_compile_options(${target} PUBLIC -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
  if(ORVIK_FUZZ)
    # Coverage for libFuzzer in every library the targets reach; a sanitizer report ends the run
    # (undefined behaviour too), so that the fuzzer keeps the input.
    target_compile_options(${target} PUBLIC -fsanitize=fuzzer-no-link,address,undefined
                           -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# orvik_library(<name> [DEPS libs...] [PCH headers...] [SOURCES extra...])
# Globs the *.cpp files of the calling folder (not of its sub-folders, which are libraries of
# their own) into the static library orvik_<name>. Headers are included as "folder/file.hpp"
# from src/.
function(orvik_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(orvik_${name} STATIC ${srcs} ${ARG_SOURCES})
  target_include_directories(orvik_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(orvik_${name} PUBLIC ${ARG_DEPS})
  orvik_apply_common(orvik_${name})
  if(ARG_PCH)
    target_precompile_headers(orvik_${name} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# The checkout's paths live in one object (tests/support/source_paths.cpp), not in every test
# unit's flags, so that ccache serves a clone in another folder.
function(orvik_test_paths)
  if(TARGET orvik_test_paths)
    return()
  endif()
  add_library(orvik_test_paths STATIC ${CMAKE_SOURCE_DIR}/tests/support/source_paths.cpp)
  target_compile_definitions(orvik_test_paths PRIVATE
    ORVIK_PEERS_DIR="${CMAKE_SOURCE_DIR}/tests/peers"
    ORVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_include_directories(orvik_test_paths PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
  orvik_apply_common(orvik_test_paths)
endfunction()

# Test code is not shipped: it is compiled with -Og (ORVIK_TEST_OPT, after the build type's -O2),
# which takes a quarter to a third less time than -O2 on the coroutine-heavy tests and, unlike
# -O1, does not set off g++ 12's false mismatched-new-delete warning on asio's coroutine frames.
# The libraries under test keep the build type's optimisation, so what is tested is what ships.
set(ORVIK_TEST_OPT -Og CACHE STRING "Optimisation of test code in optimised builds")
function(orvik_test_optimisation target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:${ORVIK_TEST_OPT}>)
endfunction()

option(ORVIK_UNITY_TESTS "Compile the test folders that ask for it in unity units" ON)
set(ORVIK_UNITY_TEST_BYTES 28000 CACHE STRING "Most bytes of test sources in one unity unit")

# Puts the sources of `target` into unity groups of at most `most` files and
# ORVIK_UNITY_TEST_BYTES bytes each, in order; a larger file is a group of its own.
function(orvik_unity_groups target most)
  set(group 0)
  set(files 0)
  set(bytes 0)
  foreach(src IN LISTS ARGN)
    file(SIZE ${src} size)
    math(EXPR with "${bytes} + ${size}")
    if(files GREATER 0 AND (files GREATER_EQUAL most OR with GREATER ORVIK_UNITY_TEST_BYTES))
      math(EXPR group "${group} + 1")
      set(files 0)
      set(with ${size})
    endif()
    set_source_files_properties(${src} PROPERTIES
                                UNITY_GROUP "${target}_${group}")
    math(EXPR files "${files} + 1")
    set(bytes ${with})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# orvik_test(<name> DEPS libs... [PCH headers...] [UNITY most-files-per-unit])
# One GoogleTest executable test_<name> from the *.cpp files of the calling folder.
# Tests run with the folder tests/peers on ORVIK_PEERS so that they can start their peers.
# UNITY n compiles the folder's files up to n to a unit, so the headers, coroutine and fixture
# code they share are parsed, instantiated and compiled once per unit (two heavy test files in
# one unit cost about 60% of the two apart; most of a small test unit is its headers). A unit
# takes the next file (in name order) only while its sources stay within
# ORVIK_UNITY_TEST_BYTES, so that small files share a unit and large ones stay apart, and no
# unit grows slow. Files added later join the units, so names at file scope (in anonymous
# namespaces too) must differ across the folder's files. g++ warns about subobject linkage in
# every file of a unit but the first; test code is not shipped, so the warning is off there.
function(orvik_test name)
  cmake_parse_arguments(ARG "" "UNITY" "DEPS;PCH" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  orvik_test_paths()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} orvik_test_paths GTest::gtest GTest::gmock
                        GTest::gtest_main)
  orvik_apply_common(test_${name})
  orvik_test_optimisation(test_${name})
  if(ARG_UNITY AND ORVIK_UNITY_TESTS)
    list(SORT srcs)
    orvik_unity_groups(test_${name} ${ARG_UNITY} ${srcs})
    target_compile_options(test_${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(ARG_PCH)
    target_precompile_headers(test_${name} PRIVATE ${ARG_PCH})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# orvik_bench(<name> DEPS libs...)
# One Google Benchmark executable bench_<name> from the *.cpp files of the calling folder.
# bench/run.sh runs it, or the folder's run.sh when there is one (side-by-side comparisons).
function(orvik_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(bench_${name} ${srcs})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  orvik_apply_common(bench_${name})
endfunction()
