# Compiler launcher, linker and the warning and sanitizer flags shared by every target.

# Every compile goes through scripts/compile-stats, which logs its CPU time and peak memory for the
# summary that `make build` prints (scripts/slowest-files), and then through ccache when present.
set(VAXO_COMPILE_LAUNCHER ${CMAKE_SOURCE_DIR}/scripts/compile-stats ${CMAKE_BINARY_DIR}/compile-stats.log)
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  list(APPEND VAXO_COMPILE_LAUNCHER ${CCACHE_PROGRAM})
endif()
set(CMAKE_C_COMPILER_LAUNCHER ${VAXO_COMPILE_LAUNCHER})
set(CMAKE_CXX_COMPILER_LAUNCHER ${VAXO_COMPILE_LAUNCHER})
# Debug info names the checkout as ".", so objects are the same in every clone: a clone in another
# folder takes them from the compiler cache and still points the debugger at its own sources.
# (ccache already passes source paths relative to the checkout, so __FILE__ needs no map.)
add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)

# Thin archives: a static library only lists its objects instead of copying them (a test build's
# archives would otherwise copy most of a gigabyte of objects once more); the linker reads the objects
# where they are.
set(CMAKE_C_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# Files that need over a gigabyte to compile go to this pool (vaxo_package's HEAVY), so two of them
# never compile at once on a small machine. Only the Ninja generator honours it.
set_property(GLOBAL APPEND PROPERTY JOB_POOLS vaxo_heavy=1)

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  if(CMAKE_CROSSCOMPILING)
    # A cross g++ looks for <triplet>-ld.mold, which Debian does not ship; mold's own folder offers it as
    # `ld` (mold takes the target from the objects).
    find_path(MOLD_LIBEXEC_DIR ld PATHS /usr/libexec/mold NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(MOLD_LIBEXEC_DIR)
      add_link_options(-B${MOLD_LIBEXEC_DIR})
    endif()
  else()
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# Flags for the project's own code only (third-party headers come in as system includes).
set(VAXO_WARNING_FLAGS -Wall -Wextra -Wno-missing-field-initializers)
if(VAXO_WERROR)
  list(APPEND VAXO_WARNING_FLAGS -Werror)
  # g++ 12's optimiser reports false restrict, free-nonheap-object and maybe-uninitialized warnings inside
  # libstdc++'s own string and variant code at -O2/-O3, and on 32-bit ARM false array-bounds and
  # stringop-overflow warnings in std::string's moves and assignments (fixed in later releases). They stay
  # visible but do not fail the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND VAXO_WARNING_FLAGS -Wno-error=restrict -Wno-error=free-nonheap-object
                                   -Wno-error=maybe-uninitialized -Wno-error=array-bounds
                                   -Wno-error=stringop-overflow)
  endif()
endif()

if(VAXO_SANITIZE)
  # UndefinedBehaviorSanitizer without its null check, which instruments every pointer dereference and
  # member access for what AddressSanitizer's report of a null dereference shows anyway. The alignment
  # check stays: a read of a wider type through a misaligned pointer works on the host and under the ARM
  # emulator, but a board's kernel may fault on it (LDRD, VLDR), so this build is the one place it is
  # caught. Copy such values with memcpy.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=null)
  # The sanitizers' static data (every check site has its source location and type descriptors) takes
  # about 8 million pointer relocations in a position-independent program: 200 MB of relocation records
  # in every test program, and every start of one spent over a second rewriting 230 MB of data pages.
  # Linked at a fixed address, none of that is left to do at run time.
  if(NOT CMAKE_CROSSCOMPILING)
    add_link_options(-no-pie)
  endif()
endif()

# clang (the test build and the fuzzing tree) with g++ 12's standard library:
# - clang 16 compiles what libstdc++ 12's <expected> needs but still announces the older concepts level,
#   which hides std::expected; announcing the level it implements brings it back;
# - Boost 1.74's Asio recognises C++20 coroutines only in g++ (and in clang's older coroutines TS), so it
#   is told that the standard ones are there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L)
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_HAS_STD_COROUTINE)
  # A precompiled header without its build time in it, so the compiler cache can take it.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

# The fuzzing tree: every library gets libFuzzer's coverage instrumentation (the targets link the fuzzer
# itself).
if(VAXO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# 32-bit targets (the ARMv7 boards): 64-bit file offsets and a 64-bit time_t, so files past 2 GiB and times
# after 2038-01-19 work. Why both are safe with bookworm's armhf libraries (built with a 32-bit time_t), and
# which library functions must therefore never be called: cmake/armhf.toolchain.cmake.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()

# g++ notes on ARM that passing some structs by value changed in GCC 7.1: it concerns code built with g++
# before 7.1, of which the system links none (every library comes from the same Debian release).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-psabi>)
endif()
