# vaxo_package([DEPS target...] [TEST_DEPS target...] [PCH header...] [HEAVY file.cpp...]
#              [ALONE file.cpp...] [OPTIONS flag...] [PROGRAM name file.cpp] [NO_UNITY] [NO_UNITY_LIB])
#
# Turns the calling folder src/<path>/ into one package:
#   - a library target vaxo_<path with / as _> from its *.cpp files (an INTERFACE target when it has none),
#     with src/ as the include root, so code includes "platform/text/text.h";
#   - when it has *_test.cpp files, one GoogleTest executable <library>_test registered with CTest.
# Each unit test carries the label unit_<test program> (`ctest -L unit` runs them all, `-L unit_vaxo_tsmem_test`
# one package's).
# DEPS are linked publicly; TEST_DEPS only into the test executable. OPTIONS are compile flags for the
# package's own files (not its tests).
# Precompiled headers: the library and its program reuse vaxo_pch_lib and the tests vaxo_pch_test (see
# pch.cmake); PCH names headers of the package's own to precompile instead, for its library only.
# HEAVY names files that need over a gigabyte to compile: they build in the vaxo_heavy job pool, one at
# a time (see docs/building.md).
# PROGRAM builds an executable `name` from `file.cpp` (left out of the library) linked with the library.
# The test files compile in batches (see VAXO_UNITY_TESTS); NO_UNITY compiles them one by one, for a
# package whose test files share names at file scope. The library's files compile in batches too (see
# VAXO_UNITY_LIBS), all but the HEAVY ones and those named in ALONE (Asio code that costs much memory on its
# own, say); NO_UNITY_LIB compiles them all one by one.

# vaxo_unity_batches(OUT PREFIX SIZE EVEN files...): writes batch files PREFIX_<n>.cpp into the current
# binary folder, each including up to SIZE of the files by their path under src/, and sets OUT to the
# batch files. The batch files read the same in every clone, so a clone in another folder takes their
# objects from the compiler cache (CMake's own unity files name absolute paths). EVEN spreads the files
# evenly over the fewest batches (9 files in batches of at most 8 make 5 and 4, not 8 and 1); otherwise
# the batches fill in order. A batch of one file compiles that file itself. The files go into the target
# too, as HEADER_FILE_ONLY, so they stay in the project's file lists.
function(vaxo_unity_batches out prefix size even)
  set(files ${ARGN})
  list(SORT files)
  list(LENGTH files count)
  math(EXPR batches "(${count} + ${size} - 1) / ${size}")
  set(result)
  set(batch_text "")
  set(batch_files)
  set(batch 0)
  set(index 0)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH f_rel ${CMAKE_SOURCE_DIR}/src ${f})
    string(APPEND batch_text "#include \"${f_rel}\"\n")
    list(APPEND batch_files ${f})
    math(EXPR index "${index} + 1")
    list(LENGTH batch_files in_batch)
    if(even)
      # The batch this file belongs to ends where the next file would fall into the next one.
      math(EXPR next_batch "${index} * ${batches} / ${count}")
      set(ends OFF)
      if(NOT next_batch EQUAL batch OR index EQUAL count)
        set(ends ON)
      endif()
    else()
      set(ends OFF)
      if(in_batch EQUAL size OR index EQUAL count)
        set(ends ON)
      endif()
    endif()
    if(ends)
      if(in_batch EQUAL 1)
        list(APPEND result ${batch_files})
      else()
        set(batch_file ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_${batch}.cpp)
        file(CONFIGURE OUTPUT ${batch_file} CONTENT "${batch_text}")
        list(APPEND result ${batch_file})
        set_source_files_properties(${batch_files} PROPERTIES HEADER_FILE_ONLY ON)
        list(APPEND result ${batch_files})
      endif()
      set(batch_text "")
      set(batch_files)
      math(EXPR batch "${batch} + 1")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(vaxo_package)
  cmake_parse_arguments(PKG "NO_UNITY;NO_UNITY_LIB" "" "DEPS;TEST_DEPS;PCH;HEAVY;ALONE;OPTIONS;PROGRAM" ${ARGN})

  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "vaxo_${rel}")

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(PKG_PROGRAM)
    list(GET PKG_PROGRAM 0 program_name)
    list(GET PKG_PROGRAM 1 program_file)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${program_file})
  endif()
  if(PKG_HEAVY)
    list(TRANSFORM PKG_HEAVY PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    list(REMOVE_ITEM sources ${PKG_HEAVY})
  endif()

  if(sources OR PKG_HEAVY)
    if(VAXO_UNITY_LIBS AND NOT PKG_NO_UNITY_LIB)
      set(alone ${PKG_ALONE})
      list(TRANSFORM alone PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
      set(batched ${sources})
      if(alone)
        list(REMOVE_ITEM batched ${alone})
      endif()
      vaxo_unity_batches(sources lib_batch ${VAXO_UNITY_LIB_BATCH} ON ${batched})
      list(APPEND sources ${alone})
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # g++ warns when a class outside the main file has a member of a type in an anonymous namespace
        # (Document::Impl deriving from a file-local type, say): in a batch every file is outside it.
        set(batch_files ${sources})
        list(FILTER batch_files INCLUDE REGEX "/lib_batch_[0-9]+\\.cpp$")
        set_source_files_properties(${batch_files} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
      endif()
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${VAXO_WARNING_FLAGS} ${PKG_OPTIONS})
    # fmt comes with the shared precompiled header, so every library compiles with its flags.
    target_link_libraries(${name} PUBLIC ${PKG_DEPS} Threads::Threads PRIVATE fmt::fmt)
    set(pch_owner ${name})
    if(PKG_HEAVY)
      add_library(${name}_heavy OBJECT ${PKG_HEAVY})
      target_include_directories(${name}_heavy PRIVATE ${CMAKE_SOURCE_DIR}/src)
      target_compile_options(${name}_heavy PRIVATE ${VAXO_WARNING_FLAGS} ${PKG_OPTIONS})
      target_link_libraries(${name}_heavy PRIVATE ${PKG_DEPS} Threads::Threads fmt::fmt)
      set_property(TARGET ${name}_heavy PROPERTY JOB_POOL_COMPILE vaxo_heavy)
      target_sources(${name} PRIVATE $<TARGET_OBJECTS:${name}_heavy>)
      # The package's own precompiled header is heavy too: it builds with the heavy files.
      set(pch_owner ${name}_heavy)
    endif()
    if(PKG_PCH)
      target_precompile_headers(${pch_owner} PRIVATE ${PKG_PCH})
      if(NOT pch_owner STREQUAL name)
        target_precompile_headers(${name} REUSE_FROM ${pch_owner})
      endif()
    else()
      target_precompile_headers(${name} REUSE_FROM vaxo_pch_lib)
      if(PKG_HEAVY)
        target_precompile_headers(${name}_heavy REUSE_FROM vaxo_pch_lib)
      endif()
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${PKG_DEPS} Threads::Threads)
  endif()
  set(VAXO_PACKAGE_TARGET ${name} PARENT_SCOPE)

  if(PKG_PROGRAM)
    add_executable(${program_name} ${CMAKE_CURRENT_SOURCE_DIR}/${program_file})
    target_compile_options(${program_name} PRIVATE ${VAXO_WARNING_FLAGS})
    target_link_libraries(${program_name} PRIVATE ${name} fmt::fmt)
    target_precompile_headers(${program_name} REUSE_FROM vaxo_pch_lib)
  endif()

  if(tests AND VAXO_TESTS)
    # Test files compile in batches of eight (a unity build): most of a test file's cost is what every test
    # file of the package shares, so a batch costs little more than one file. The batch files include the
    # test files by their path under src/, so they read the same in every clone and a clone in another
    # folder takes their objects from the compiler cache (CMake's own unity files name absolute paths).
    set(test_sources ${tests})
    list(LENGTH tests test_count)
    if(VAXO_UNITY_TESTS AND NOT PKG_NO_UNITY AND test_count GREATER 1)
      vaxo_unity_batches(test_sources test_batch 8 OFF ${tests})
    endif()
    add_executable(${name}_test ${test_sources})
    target_compile_options(${name}_test PRIVATE ${VAXO_WARNING_FLAGS})
    target_link_libraries(${name}_test PRIVATE ${name} ${PKG_TEST_DEPS} fmt::fmt
                                               GTest::gmock GTest::gtest_main)
    target_precompile_headers(${name}_test REUSE_FROM vaxo_pch_test)
    # One test per test program, which runs all of the program's cases in one process: a sanitizer
    # build's start-up costs about a third of a CPU-second, which a test per case paid a thousand times
    # (and ten times that under emulation). `bin/<name>_test --gtest_filter=...` runs single cases.
    add_test(NAME ${name}_test COMMAND ${name}_test WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name}_test PROPERTIES LABELS unit_${name}_test TIMEOUT 900)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      # Tests that start their own program again (in a network namespace, say) start it the same way.
      list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
      set_tests_properties(${name}_test PROPERTIES ENVIRONMENT "VAXO_TEST_EMULATOR=${emulator}")
    endif()
  endif()
endfunction()
