# vaxo_package([DEPS target...] [TEST_DEPS target...] [PCH header...] [HEAVY file.cpp...]
#              [OPTIONS flag...] [PROGRAM name file.cpp] [NO_UNITY])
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
# a time (see the build notes in README.md).
# PROGRAM builds an executable `name` from `file.cpp` (left out of the library) linked with the library.
# The test files compile in batches (see VAXO_UNITY_TESTS); NO_UNITY compiles them one by one, for a
# package whose test files share names at file scope.
function(vaxo_package)
  cmake_parse_arguments(PKG "NO_UNITY" "" "DEPS;TEST_DEPS;PCH;HEAVY;OPTIONS;PROGRAM" ${ARGN})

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
      list(SORT tests)
      set(test_sources)
      set(batch_text "")
      set(in_batch 0)
      set(batch 0)
      list(GET tests -1 last)
      foreach(t IN LISTS tests)
        file(RELATIVE_PATH t_rel ${CMAKE_SOURCE_DIR}/src ${t})
        string(APPEND batch_text "#include \"${t_rel}\"\n")
        math(EXPR in_batch "${in_batch} + 1")
        if(in_batch EQUAL 8 OR t STREQUAL last)
          set(batch_file ${CMAKE_CURRENT_BINARY_DIR}/test_batch_${batch}.cpp)
          file(CONFIGURE OUTPUT ${batch_file} CONTENT "${batch_text}")
          list(APPEND test_sources ${batch_file})
          set(batch_text "")
          set(in_batch 0)
          math(EXPR batch "${batch} + 1")
        endif()
      endforeach()
      set_source_files_properties(${tests} PROPERTIES HEADER_FILE_ONLY ON)
      list(APPEND test_sources ${tests})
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
