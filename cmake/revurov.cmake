# Helpers shared by every subsystem folder.

# Warnings are errors in our code, with g++ and with clang alike: a false
# positive is written around, or silenced at its line with the reason.
set(REVUROV_WARNINGS -Wall -Wextra -Werror)

# Libraries whose sources compile in batches (see revurov_batches). Not
# here: revurov_app (three of its five sources bring the platform namespace
# into the application's) and revurov_lowlevel_errors (two sources, as
# costly in one batch).
set(REVUROV_BATCHED_LIBRARIES revurov_client revurov_client_dataset_base
  revurov_client_platform revurov_dictionary revurov_engine revurov_fieldmap revurov_index
  revurov_lowlevel_cipher revurov_lowlevel_components revurov_lowlevel_heap
  revurov_lowlevel_objects revurov_lowlevel_streams revurov_lowlevel_strings revurov_lowlevel_sync
  revurov_lowlevel_wide_strings revurov_platform revurov_remoting revurov_server revurov_server_engines
  revurov_storage revurov_transport)
# Sources of those libraries compiled on their own, each with the reason.
set(REVUROV_UNBATCHED_SOURCES
  # has compile options of its own (-fno-plt)
  lowlevel/heap/move_fill.cpp
  # a class of its header holds types of its anonymous namespace, which g++
  # refuses (subobject-linkage) once the source is itself included
  server/blob_link_handler.cpp
  # bring the node helpers (LoadU32, Next, ...) into the library's namespace
  # for every later source of a batch
  index/keyless_bstar_tree.cpp
  index/static_key_bstar_tree.cpp
  index/static_key_bstar_tree_navigation.cpp
  # brings the platform namespace into the library's for every later source
  lowlevel/sync/events.cpp)
# Library sources per batch, as for tests.
set(REVUROV_LIBRARY_BATCH 8)

# revurov_batches(<var> <prefix> <batched> <size> <sources...>)
# Sets <var> to the compile units for <sources> (paths below the source
# folder): with <batched> true, batch files <prefix>_batch<N>.cpp in the
# current build folder of up to <size> sources each, every source listed in
# REVUROV_UNBATCHED_SOURCES or REVUROV_UNBATCHED_TESTS on its own.
# One compile per batch parses the shared headers once. The batch includes
# its sources by their path below the source folder, so that the cache finds
# a batch again in a fresh clone elsewhere (CMake's own unity build writes
# absolute paths). Two sources of a batched target therefore may not define
# the same name at namespace scope, anonymous namespaces included.
function(revurov_batches var prefix batched size)
  set(units "")
  set(batch "")
  set(in_batch 0)
  set(batch_no 0)
  list(LENGTH ARGN last)
  set(i 0)
  foreach(src ${ARGN})
    math(EXPR i "${i} + 1")
    if(NOT batched OR src IN_LIST REVUROV_UNBATCHED_SOURCES OR src IN_LIST REVUROV_UNBATCHED_TESTS)
      list(APPEND units ${PROJECT_SOURCE_DIR}/${src})
    else()
      string(APPEND batch "#include \"${src}\"\n")
      math(EXPR in_batch "${in_batch} + 1")
    endif()
    if(batch AND (i EQUAL last OR in_batch EQUAL size))
      set(out ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_batch${batch_no}.cpp)
      file(CONFIGURE OUTPUT ${out} CONTENT "${batch}" @ONLY)
      list(APPEND units ${out})
      set(batch "")
      set(in_batch 0)
      math(EXPR batch_no "${batch_no} + 1")
    endif()
  endforeach()
  set(${var} ${units} PARENT_SCOPE)
endfunction()

# revurov_static(<target> <dir> [PARTS subfolders...] [DEPS targets...])
# One static library from every .cpp of <dir> and of the subfolders named
# under PARTS (not of any other subfolder).
function(revurov_static target dir)
  cmake_parse_arguments(A "" "" "PARTS;DEPS" ${ARGN})
  set(globs ${dir}/*.cpp)
  foreach(part ${A_PARTS})
    list(APPEND globs ${dir}/${part}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${globs})
  if(srcs)
    list(SORT srcs)
    if(target IN_LIST REVUROV_BATCHED_LIBRARIES)
      set(batched TRUE)
    else()
      set(batched FALSE)
    endif()
    revurov_batches(srcs ${target} ${batched} ${REVUROV_LIBRARY_BATCH} ${srcs})
  else()
    # A folder whose code has not been written yet still links.
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${REVUROV_WARNINGS})
  target_link_libraries(${target} PUBLIC ${A_DEPS})
  if(REVUROV_SYSTEM_HEAP)
    target_compile_definitions(${target} PUBLIC REVUROV_SYSTEM_HEAP=1)
  endif()
endfunction()

# revurov_library(<name> [PARTS subfolders...] [DEPS targets...]
#                 [AREA <a> [DEPS targets...]]... [TEST_DEPS targets...])
# A subsystem folder: target revurov_<name> from the folder's own .cpp files
# and those of its PARTS, subfolders that only sort its files and build with
# it into one library.
# A folder split into areas names them, lowest first, each with the
# libraries it needs (an earlier area by its short name): AREA <a> is the
# subfolder <a>/, built as revurov_<name>_<a>, and revurov_<name> links every
# area. Tests of the folder live in tests/<name>/ and are built into one
# binary test_<name>.
function(revurov_library name)
  set(own_deps "")
  set(test_deps "")
  set(areas "")
  set(parts "")
  set(mode own)
  foreach(arg ${ARGN})
    if(arg STREQUAL "PARTS")
      set(mode part)
    elseif(arg STREQUAL "AREA")
      set(mode area_name)
    elseif(arg STREQUAL "DEPS")
      # The libraries of the folder itself, or of the area just named.
      if(mode STREQUAL "part")
        set(mode own)
      endif()
    elseif(arg STREQUAL "TEST_DEPS")
      set(mode test)
    elseif(mode STREQUAL "area_name")
      set(area ${arg})
      list(APPEND areas ${area})
      set(${area}_deps "")
      set(mode area)
    elseif(mode STREQUAL "test")
      list(APPEND test_deps ${arg})
    elseif(mode STREQUAL "part")
      list(APPEND parts ${arg})
    elseif(mode STREQUAL "own")
      list(APPEND own_deps ${arg})
    elseif(arg IN_LIST areas)
      list(APPEND ${area}_deps revurov_${name}_${arg})
    else()
      list(APPEND ${area}_deps ${arg})
    endif()
  endforeach()
  set(area_targets "")
  foreach(area ${areas})
    revurov_static(revurov_${name}_${area} ${CMAKE_CURRENT_SOURCE_DIR}/${area} DEPS ${${area}_deps})
    list(APPEND area_targets revurov_${name}_${area})
  endforeach()
  revurov_static(revurov_${name} ${CMAKE_CURRENT_SOURCE_DIR} PARTS ${parts} DEPS ${own_deps} ${area_targets})
  # The folder's libraries, for settings that apply to all of them.
  set(REVUROV_${name}_TARGETS revurov_${name} ${area_targets} PARENT_SCOPE)
  if(REVUROV_BUILD_TESTS)
    revurov_tests(${name} revurov_${name} ${test_deps})
  endif()
endfunction()

# Test sources compile in batches (see revurov_batches); these on their
# own, each with the reason.
set(REVUROV_UNBATCHED_TESTS
  # takes the modules' build folder as a definition of its own
  tests/lowlevel/memory_manager_binding_test.cpp)
# Test sources per batch: about two thirds of the CPU saved at eight, while
# the larger folders still give every core a batch.
set(REVUROV_TEST_BATCH 8)

# revurov_tests(<name> libs...): test_<name> from tests/<name>/*.cpp; a
# subfolder's name (a/b) gives test_a_b.
function(revurov_tests folder)
  set(dir ${PROJECT_SOURCE_DIR}/tests/${folder})
  file(GLOB tsrcs CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${dir}/*.cpp)
  if(NOT tsrcs)
    return()
  endif()
  list(SORT tsrcs)
  string(REPLACE "/" "_" name ${folder})
  revurov_batches(units test_${name} TRUE ${REVUROV_TEST_BATCH} ${tsrcs})
  add_executable(test_${name} ${units})
  target_compile_options(test_${name} PRIVATE ${REVUROV_WARNINGS})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARGN} revurov_test_main GTest::gtest GTest::gmock Threads::Threads)
  # Parsing GoogleTest costs about 2 s CPU in every compile; building its
  # precompiled header costs about three such parses, so a binary of a few
  # compiles does without.
  list(LENGTH units count)
  if(count GREATER 4)
    target_precompile_headers(test_${name} PRIVATE <gtest/gtest.h>)
  endif()
  # Registered when ctest starts, one test per suite (see gtest_suites.cmake).
  # No time limit of its own: the run's --timeout bounds each test, longer
  # for the full-size heavy runs.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(REVUROV_TEST_TARGET \"test_${name}\")
set(REVUROV_TEST_EXE \"$<TARGET_FILE:test_${name}>\")
set(REVUROV_TEST_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
