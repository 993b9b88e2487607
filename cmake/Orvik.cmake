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

# Each function and object in a section of its own, so that a program keeps only the code it
# can reach and loads only the shared libraries that code calls: a unit holds several files, so
# a tool that needs one function of it would otherwise carry the whole unit and every library
# those files use (the redaction benchmark loaded libcurl and its TLS and Kerberos libraries,
# 8 MB of its 12 MB at start).
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections -Wl,--as-needed)

set(ORVIK_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

function(orvik_apply_common target)
  target_compile_options(${target} PRIVATE ${ORVIK_WARNINGS})
  if(NOT ORVIK_FULL_DEBUG_INFO)
    # After the build type's -g, so it wins.
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  endif()
  # Asio's non-template functions are compiled once (orvik_asio), not in every unit that includes
  # its headers; the precompiled headers bring Asio to every library, so every target links it.
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED
                             BOOST_ASIO_SEPARATE_COMPILATION)
  if(NOT target STREQUAL "orvik_asio")
    target_link_libraries(${target} PUBLIC orvik_asio)
  endif()
  # -pthread everywhere, not only where a dependency's flags bring it: it defines _REENTRANT.
  target_compile_options(${target} PUBLIC -pthread)
  target_link_libraries(${target} PUBLIC Threads::Threads fmt::fmt)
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

add_library(orvik_asio STATIC ${CMAKE_SOURCE_DIR}/src/base/async/asio_impl.cpp)
target_link_libraries(orvik_asio PRIVATE Boost::headers)
orvik_apply_common(orvik_asio)

# Precompiled headers: the standard and third-party headers that most units include, parsed once
# for the libraries (optimised as shipped) and once for the test suites (ORVIK_TEST_OPT, with
# GoogleTest), each in a target of its own whose header every library or suite reuses. A header
# the precompiled one does not use changes nothing. g++ refuses a precompiled header built with
# other macros (-pthread's _REENTRANT, FMT_SHARED), so every target gets the same ones from
# orvik_apply_common. Clang (the fuzz build) compiles without them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(ORVIK_PCH_DEFAULT ON)
else()
  set(ORVIK_PCH_DEFAULT OFF)
endif()
option(ORVIK_PCH "Precompiled common headers (g++)" ${ORVIK_PCH_DEFAULT})
set(ORVIK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <exception> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <system_error>
  <thread> <tuple> <type_traits> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp>)
set(ORVIK_PCH_TEST_HEADERS ${ORVIK_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# orvik_pch_provider(<target> <headers...>): an empty library that builds the header.
function(orvik_pch_provider target)
  set(source ${CMAKE_BINARY_DIR}/${target}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Builds the precompiled header of ${target}.\n")
  endif()
  add_library(${target} STATIC ${source})
  orvik_apply_common(${target})
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json Boost::headers)
  target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()

if(ORVIK_PCH)
  orvik_pch_provider(orvik_pch_src ${ORVIK_PCH_HEADERS})
endif()

# Libraries compile a few of their files to one unit (a unity build): the headers, templates
# and inline functions that the files share are then parsed, instantiated and compiled once per
# unit instead of once per file, which takes about 40% off a library's compile time. A unit is
# the files' text one after another (cmake/unity_unit.cmake), not a file that includes them, so
# that g++ takes every function in it for the unit's own and keeps warning about headers only
# (-Wsubobject-linkage); diagnostics name the unit, whose comments say where each file starts.
# Files of one library share a unit, so names at file scope (in anonymous namespaces too) and
# macros must differ across a library's files; a build with -DORVIK_UNITY_FILES=1000
# -DORVIK_UNITY_BYTES=100000000 compiles each library as one unit and so shows every clash.
option(ORVIK_UNITY "Compile each library's files a few to a unit" ON)
set(ORVIK_UNITY_FILES 6 CACHE STRING "Most source files in one unit of a library")
set(ORVIK_UNITY_BYTES 48000 CACHE STRING "Most bytes of source in one unit of a library")

# orvik_unity_units(<out> <target> <sources...>): the units that compile `sources`, in order:
# up to ORVIK_UNITY_FILES files while they stay within ORVIK_UNITY_BYTES; a larger file, and a
# file marked SKIP_UNITY_BUILD_INCLUSION, compiles alone.
function(orvik_unity_units out target)
  set(units)
  set(group)
  set(bytes 0)
  set(index 0)
  set(script ${CMAKE_SOURCE_DIR}/cmake/unity_unit.cmake)
  macro(close_group)
    list(LENGTH group count)
    if(count EQUAL 1)
      list(APPEND units ${group})
    elseif(count GREATER 1)
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_unit_${index}.cpp)
      math(EXPR index "${index} + 1")
      list(JOIN group "|" joined)
      add_custom_command(OUTPUT ${unit}
        COMMAND ${CMAKE_COMMAND} -DOUTPUT=${unit} -DINPUTS=${joined}
                -DRELATIVE_TO=${CMAKE_SOURCE_DIR} -P ${script}
        DEPENDS ${group} ${script} VERBATIM)
      list(APPEND units ${unit})
    endif()
    set(group)
    set(bytes 0)
  endmacro()
  foreach(src IN LISTS ARGN)
    get_source_file_property(alone ${src} SKIP_UNITY_BUILD_INCLUSION)
    file(SIZE ${src} size)
    math(EXPR with "${bytes} + ${size}")
    list(LENGTH group count)
    if(alone OR size GREATER ORVIK_UNITY_BYTES)
      close_group()
      list(APPEND units ${src})
      continue()
    endif()
    if(count GREATER_EQUAL ORVIK_UNITY_FILES OR with GREATER ORVIK_UNITY_BYTES)
      close_group()
      set(with ${size})
    endif()
    list(APPEND group ${src})
    set(bytes ${with})
  endforeach()
  close_group()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# orvik_library(<name> [DEPS libs...] [SOURCES extra...] [ALONE files...] [WITHOUT_PCH files...]
#               [UNITY_FILES n])
# Globs the *.cpp files of the calling folder (not of its sub-folders, which are libraries of
# their own) into the static library orvik_<name>. Headers are included as "folder/file.hpp"
# from src/. Sources in the build folder (generated ones) compile alone.
# ALONE names files of the folder that compile as units of their own: those whose headers
# define macros that would change the files after them (Xlib's None, Bool, Status, ...), and
# those heavy enough to make any unit they join slow.
# WITHOUT_PCH names files of the folder that compile alone and without the precompiled header:
# with it, g++ 12's inliner takes other paths in a few files and reports std::string copies out
# of bounds that cannot happen (-Warray-bounds, -Wstringop-overflow); without it those files
# compile exactly as before, every warning on.
# UNITY_FILES n puts at most n files in a unit of this library (ORVIK_UNITY_FILES elsewhere): for
# a library whose files each pull in heavy headers, so that no unit grows slow.
function(orvik_library name)
  cmake_parse_arguments(ARG "" "UNITY_FILES" "DEPS;SOURCES;ALONE;WITHOUT_PCH" ${ARGN})
  if(ARG_UNITY_FILES)
    set(ORVIK_UNITY_FILES ${ARG_UNITY_FILES})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(generated)
  foreach(src IN LISTS ARG_SOURCES)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${src} NORMALIZE in_build)
    if(in_build)
      list(APPEND generated ${src})
    else()
      list(APPEND srcs ${src})
    endif()
  endforeach()
  list(SORT srcs)
  set(plain)
  foreach(file IN LISTS ARG_WITHOUT_PCH)
    list(APPEND plain ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  if(plain)
    set_source_files_properties(${plain} PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                                SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  foreach(file IN LISTS ARG_ALONE)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${file} PROPERTIES
                                SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  if(ORVIK_UNITY)
    orvik_unity_units(units orvik_${name} ${srcs})
    # The units are written by a target of their own, which waits for nothing: written for the
    # library itself, they would wait until every library it links is built.
    set(written)
    foreach(unit IN LISTS units)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${unit} NORMALIZE in_build)
      if(in_build)
        list(APPEND written ${unit})
      endif()
    endforeach()
    add_custom_target(orvik_${name}_units DEPENDS ${written})
  else()
    set(units ${srcs})
  endif()
  add_library(orvik_${name} STATIC ${units} ${generated})
  if(TARGET orvik_${name}_units)
    add_dependencies(orvik_${name} orvik_${name}_units)
  endif()
  target_include_directories(orvik_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(orvik_${name} PUBLIC ${ARG_DEPS})
  orvik_apply_common(orvik_${name})
  if(ORVIK_PCH)
    target_precompile_headers(orvik_${name} REUSE_FROM orvik_pch_src)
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
# Nor does test code keep line tables (3-5% of a suite unit's time): a failing check names its own
# file and line, and the libraries' frames keep theirs. ORVIK_FULL_DEBUG_INFO keeps full -g.
function(orvik_test_optimisation target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:${ORVIK_TEST_OPT}>)
  if(NOT ORVIK_FULL_DEBUG_INFO)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g0>)
  endif()
endfunction()

option(ORVIK_UNITY_TESTS "Compile the test folders that ask for it in unity units" ON)
set(ORVIK_UNITY_TEST_BYTES 56000 CACHE STRING "Most bytes of test sources in one unity unit")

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

if(ORVIK_PCH AND ORVIK_TESTS)
  orvik_pch_provider(orvik_pch_test ${ORVIK_PCH_TEST_HEADERS})
  target_link_libraries(orvik_pch_test PRIVATE GTest::gtest GTest::gmock)
  orvik_test_optimisation(orvik_pch_test)
endif()

# orvik_test(<name> DEPS libs... [UNITY most-files-per-unit])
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
  cmake_parse_arguments(ARG "" "UNITY" "DEPS" ${ARGN})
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
  if(ORVIK_PCH)
    target_precompile_headers(test_${name} REUSE_FROM orvik_pch_test)
  endif()
  # Named by their cases' own names (each parameterised suite has a name generator), never by
  # the printed value, which for a struct is its bytes, pointers included.
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endfunction()

# orvik_bench(<name> DEPS libs...)
# One Google Benchmark executable bench_<name> from the *.cpp files of the calling folder.
# bench/run.sh runs it, or the folder's run.sh when there is one (side-by-side comparisons).
function(orvik_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(bench_${name} ${srcs} ${CMAKE_SOURCE_DIR}/bench/allocator_start.cpp)
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} orvik_base benchmark::benchmark)
  orvik_apply_common(bench_${name})
endfunction()
