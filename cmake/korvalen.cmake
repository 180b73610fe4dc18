# Helpers shared by every module's CMakeLists.txt.
#
#   korvalen_library(<name> SOURCES ... DEPS ...)   a static library (or INTERFACE when no sources)
#   korvalen_program(<name> SOURCES ... DEPS ...)   an executable that ships
#   korvalen_test(<name> SOURCES ... DEPS ...)      a GoogleTest executable registered with CTest
#   korvalen_test_support(<name> SOURCES ... DEPS ...)
#                                                   fixtures or explicit template instantiations
#                                                   that several tests and benchmarks link
#
# DEPS lists exactly the libraries whose headers the module includes. Libraries and programs are
# recorded in module_graph.txt of the build directory, which the layers_check test reads
# (cmake/check_layers.py: dependencies run one way, no cycles, every include declared).
#
# Headers are included from the repository root: #include "korvalen-core/crypto/x25519.hpp".

# Records a library or program, its directory and its korvalen dependencies for the layer check.
function(korvalen_record_module name)
  korvalen_defer_test_costs()
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(deps "")
  foreach(dep ${ARGN})
    if(dep MATCHES "^korvalen_")
      list(APPEND deps ${dep})
    endif()
  endforeach()
  string(JOIN "," deps ${deps})
  set_property(GLOBAL APPEND PROPERTY KORVALEN_MODULE_GRAPH "${name}\t${dir}\t${deps}")
endfunction()

function(korvalen_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  korvalen_record_module(${name} ${ARG_DEPS})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(KORVALEN_FUZZ AND KORVALEN_SANITIZE)
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(korvalen_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  korvalen_record_module(${name} ${ARG_DEPS})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# Writes module_graph.txt and registers the layer check and its own test; called once, after
# every module directory has been added.
function(korvalen_layers_check)
  get_property(lines GLOBAL PROPERTY KORVALEN_MODULE_GRAPH)
  list(SORT lines)
  string(JOIN "\n" text ${lines})
  file(WRITE ${CMAKE_BINARY_DIR}/module_graph.txt "${text}\n")
  if(NOT KORVALEN_TESTS)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME layers_check
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/check_layers.py ${CMAKE_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR}/module_graph.txt)
  add_test(NAME layers_check_test
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/tests/check_layers_test.py)
endfunction()

# A failing test needs file and line, which line tables give; full debug info of the
# template-heavy test sources costs a quarter of their compile time. The libraries and the
# program keep full debug info, and so does a plain Debug build.
function(korvalen_line_tables_only name)
  if(KORVALEN_SANITIZE)
    target_compile_options(${name} PRIVATE -g1)
  else()
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  endif()
endfunction()

# Sources that several test or benchmark executables share, compiled once into a static library
# that is built only when something links it. Heavy templates go here as explicit
# instantiations, with a header that declares them `extern template` for the tests to include.
function(korvalen_test_support name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  korvalen_line_tables_only(${name})
  # The simulations of whole routers spend their time in this code; under the sanitizers it is
  # optimised (-O1 keeps the reports exact), while the test sources stay at -O0, which compiles
  # the template-heavy ones in half the time.
  if(KORVALEN_SANITIZE)
    target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O1>)
  endif()
endfunction()

# The precompiled header of every test program (cmake/test_pch.hpp), built once and reused: the
# test programs share one set of compile options, which a precompiled header needs. With clang
# (the checking builds) it takes about a quarter off each test source's compile time. g++ reads
# its precompiled header whole, which cost as much as it saved, so it is off there; the g++ build
# also keeps every source honest about its own includes.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(korvalen_test_pch_default ON)
else()
  set(korvalen_test_pch_default OFF)
endif()
option(KORVALEN_TEST_PCH "Precompile the headers that the test sources share" ${korvalen_test_pch_default})
function(korvalen_test_precompiled_header)
  if(NOT KORVALEN_TEST_PCH)
    return()
  endif()
  add_library(korvalen_test_pch STATIC EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
  target_include_directories(korvalen_test_pch PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(korvalen_test_pch PRIVATE GTest::gtest GTest::gmock fmt::fmt)
  korvalen_line_tables_only(korvalen_test_pch)
  target_precompile_headers(korvalen_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/test_pch.hpp)
endfunction()

function(korvalen_test name)
  if(NOT KORVALEN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;SHARDS" "SOURCES;DEPS" ${ARGN})
  korvalen_defer_test_costs()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  korvalen_line_tables_only(${name})
  if(TARGET korvalen_test_pch)
    target_precompile_headers(${name} REUSE_FROM korvalen_test_pch)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A fresh build has no record of test times; tests given a long time-out are the long ones,
  # and starting them first keeps them from running alone at the end.
  if(NOT ARG_SHARDS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_TIMEOUT}
      ENVIRONMENT "KORVALEN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    return()
  endif()
  # SHARDS n: a program whose cases each take long runs as n tests, <name>/0 … <name>/n-1, each
  # with its share of the cases (GoogleTest's sharding), so that CTest runs them side by side.
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${name}/${shard} COMMAND ${name})
    set_tests_properties(${name}/${shard} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_TIMEOUT}
      ENVIRONMENT "KORVALEN_SOURCE_DIR=${CMAKE_SOURCE_DIR};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()

# A fresh clone has no record of test times, and CTest starts tests without a cost last. At the
# end of each module directory, every test given a time-out but no cost gets its time-out as
# cost, so that the long ones (testnets and checks added with add_test, too) start first.
function(korvalen_default_test_costs)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    get_test_property(${test} COST cost)
    get_test_property(${test} TIMEOUT timeout)
    if(NOT cost AND timeout)
      set_tests_properties(${test} PROPERTIES COST ${timeout})
    endif()
  endforeach()
endfunction()

function(korvalen_defer_test_costs)
  get_property(deferred DIRECTORY PROPERTY KORVALEN_TEST_COSTS_DEFERRED)
  if(NOT deferred AND KORVALEN_TESTS)
    set_property(DIRECTORY PROPERTY KORVALEN_TEST_COSTS_DEFERRED TRUE)
    cmake_language(DEFER CALL korvalen_default_test_costs)
  endif()
endfunction()
